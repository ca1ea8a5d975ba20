// The kernel's object manager as the machine models it: reference-counted objects with a type, which
// process handles refer to (events, and the framework's file objects). Thread-safe; any IRQL.
#pragma once

#include "ntdef.h"
#include "nt/ke.h"
#include "nt/ob.h"

namespace kmachine {
class Process;
}

// An object type. The procedures are optional.
struct _OBJECT_TYPE {
    const char* name;
    // The last handle to the object (in any process) was closed; process is the closing one.
    void (*closeProcedure)(void* object, kmachine::Process& process);
    // The last reference went; the body may be freed here. Without one the body is left alone.
    void (*deleteProcedure)(void* object);
};

namespace kmachine {

// Registers body as an object of type holding one reference, its creator's.
void createObject(void* body, POBJECT_TYPE type);
// Adds a reference. A retired object is reported (use after last reference) and not revived.
// Returns the new count, or 0 when body is no object.
LONG_PTR referenceObject(void* body, const char* place);
// Drops a reference; the last one runs the type's delete procedure and retires the object.
// Dropping one more than was taken is reported. Returns the new count.
LONG_PTR dereferenceObject(void* body, const char* place);
// Reports use after last reference for a retired object; true when body is a live object or no
// object at all (embedded kernel objects are not registered).
bool checkObjectAlive(const void* body, const char* place);
// References held now, or -1 when body is no (live) object.
[[nodiscard]] LONG_PTR objectReferences(const void* body);
[[nodiscard]] POBJECT_TYPE objectTypeOf(const void* body);
// Objects registered and not yet retired (their last reference not dropped), of every type.
[[nodiscard]] size_t liveObjectCount();

// Handle counting, used by the process handle tables.
void objectHandleOpened(void* body);
void objectHandleClosed(void* body, Process& process);

}  // namespace kmachine

namespace kmachine {
// An event object (type *ExEventObjectType) for an application's CreateEvent: one reference, the
// creator's. Its memory outlives the last reference until the machine goes, so that a use after the
// last reference is reported instead of touching freed memory.
PKEVENT createEventObject(EVENT_TYPE type, bool signaled);
}  // namespace kmachine
