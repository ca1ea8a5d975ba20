// Object manager stand-in: reference counts and handle counts of kernel objects, the type check
// behind ObReferenceObjectByHandle, and detection of references dropped once too often.
#include "control/object.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "control/machine.h"
#include "control/process.h"
#include "control/verifier.h"
#include "spinmutex.h"

namespace kmachine {
namespace {

// Counts kept for one object body. A retired record stays in the map with its type, so a later use
// of the address can be told apart from one that was never an object.
struct Record {
    POBJECT_TYPE type = nullptr;
    LONG_PTR references = 0;
    LONG_PTR handles = 0;
    bool retired = false;
};

// Objects by body address, open-addressed (objects are only ever added; the table is emptied at a
// machine's teardown), at most half full.
class ObjectMap {
  public:
    // Probes linearly from the home slot until it meets the body or a free slot. The loop ends
    // because the table is at most half full, so a free slot exists. Null is answered first, since
    // a null body marks a free slot.
    Record* find(const void* body) {
        if (body == nullptr) return hasNull_ ? &null_ : nullptr;
        if (slots_.empty()) return nullptr;
        for (size_t i = home(body);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].body == body) return &slots_[i].record;
            if (slots_[i].body == nullptr) return nullptr;
        }
    }
    // Returns the existing record unchanged if the body is already known, so the caller must
    // overwrite stale contents. The reference is valid until a later insert grows the table and
    // moves the records.
    Record& insert(const void* body) {
        if (Record* r = find(body)) return *r;
        if (body == nullptr) {
            hasNull_ = true;
            return null_;
        }
        // Growing before probing keeps the table at most half full: with 32 bodies in 64 slots, 2
        // * 33 = 66 exceeds 64 and the table doubles to 128. An empty table grows here too, as
        // home() needs a nonzero size.
        if (2 * (used_ + 1) > slots_.size()) grow();
        size_t i = home(body);
        while (slots_[i].body != nullptr) i = (i + 1) & (slots_.size() - 1);
        slots_[i].body = body;
        ++used_;
        return slots_[i].record;
    }
    template <class F>
    void forEach(F&& f) const {
        if (hasNull_) f(nullptr, null_);
        for (const Slot& s : slots_)
            if (s.body != nullptr) f(s.body, s.record);
    }
    void clear() {
        slots_.clear();
        used_ = 0;
        hasNull_ = false;
    }

  private:
    struct Slot {
        const void* body = nullptr;
        Record record;
    };
    // The mask replaces a modulo and works only for a power-of-two size. Multiplying and taking
    // the upper half spreads addresses whose low bits are equal through alignment.
    size_t home(const void* body) const {
        return size_t((uint64_t(reinterpret_cast<uintptr_t>(body)) * 0x9E3779B97F4A7C15ull) >> 32) &
               (slots_.size() - 1);
    }
    void grow() {
        std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2));
        // Swapped before the reinsertion because home() masks with the new size; each body must be
        // placed afresh.
        old.swap(slots_);
        for (const Slot& s : old) {
            if (s.body == nullptr) continue;
            size_t i = home(s.body);
            while (slots_[i].body != nullptr) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }
    std::vector<Slot> slots_;  // a power of two in size
    size_t used_ = 0;
    bool hasNull_ = false;  // the null address, which marks a free slot, kept apart
    Record null_;
};

struct Registry {
    SpinMutex lock;
    ObjectMap objects;  // guarded by lock
    size_t live = 0;    // records not retired; guarded by lock
};

Registry& registry() {
    // Allocated once and not destroyed, so calls during static destruction still find it. Its
    // address is also the key under which the service is attached to a machine.
    static Registry* r = new Registry;
    return *r;
}

std::string describe(const void* body, POBJECT_TYPE type) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", body);
    return std::string(type && type->name ? type->name : "object") + " object at " + address;
}

// Objects belong to the machine they were created on; its teardown reports references still held.
void attachToMachine(Registry& r) {
    Machine* m = Machine::currentOrNull();
    if (!m || m->serviceAttached(&r)) return;
    m->attachService(&r, {}, [] {
        Registry& reg = registry();
        std::vector<std::string> leaked;
        {
            std::lock_guard g(reg.lock);
            reg.objects.forEach([&](const void* body, const Record& rec) {
                if (!rec.retired)
                    leaked.push_back(describe(body, rec.type) + " with " + std::to_string(rec.references) +
                                     " reference(s)");
            });
            reg.objects.clear();
            reg.live = 0;
        }
        for (const std::string& s : leaked) verify(Rule::ReferenceLeak, "machine teardown", s);
    });
}

}  // namespace

// Starts the object with one reference, which belongs to the creator, and no handles. An address
// may be registered again after its memory is reused; the old record is then replaced whole.
void createObject(void* body, POBJECT_TYPE type) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    attachToMachine(r);
    const Record* before = r.objects.find(body);
    // A record that is still live is already in the count, so only a new or retired address adds
    // to it.
    if (before == nullptr || before->retired) ++r.live;
    r.objects.insert(body) = Record{type, 1, 0, false};
}

size_t liveObjectCount() {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    return r.live;
}

// Returns the new count, or 0 if no reference was taken: silently for an unknown address, with a
// violation for a retired one. Process::referenceByHandle relies on 0 meaning failure.
LONG_PTR referenceObject(void* body, const char* place) {
    Registry& r = registry();
    POBJECT_TYPE type;
    {
        std::lock_guard g(r.lock);
        Record* rec = r.objects.find(body);
        if (rec == nullptr) return 0;
        if (!rec->retired) return ++rec->references;
        type = rec->type;
    }
    verify(Rule::UseAfterLastReference, place, describe(body, type));
    return 0;
}

// Drops one reference and returns what is left. With two references the first call returns 1, the
// second retires the record, runs the delete procedure and returns 0, and a third finds it retired
// and reports a violation.
LONG_PTR dereferenceObject(void* body, const char* place) {
    Registry& r = registry();
    POBJECT_TYPE type = nullptr;
    bool lastReference = false;
    {
        std::lock_guard g(r.lock);
        if (Record* rec = r.objects.find(body)) {
            type = rec->type;
            if (!rec->retired) {
                LONG_PTR left = --rec->references;
                if (left > 0) return left;
                // Set under the lock before the delete procedure runs, so a single caller gets to
                // run it, and a reference attempted meanwhile is refused.
                rec->retired = true;
                --r.live;
                lastReference = true;
            }
        }
    }
    if (lastReference) {
        // Outside the lock: the procedure may free memory or call back in.
        if (type && type->deleteProcedure) type->deleteProcedure(body);
        return 0;
    }
    if (type)
        verify(Rule::UseAfterLastReference, place,
               describe(body, type) + " dereferenced after its last reference");
    else
        verify(Rule::InvalidParameter, place, describe(body, nullptr) + " is no object");
    return 0;
}

// An address without a record passes as alive; only a retired record is reported and gives false.
bool checkObjectAlive(const void* body, const char* place) {
    Registry& r = registry();
    POBJECT_TYPE type;
    {
        std::lock_guard g(r.lock);
        const Record* rec = r.objects.find(body);
        if (rec == nullptr || !rec->retired) return true;
        type = rec->type;
    }
    verify(Rule::UseAfterLastReference, place, describe(body, type));
    return false;
}

// Gives -1 for both unknown and retired objects, which keeps them apart from a real count.
LONG_PTR objectReferences(const void* body) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    const Record* rec = r.objects.find(body);
    return rec == nullptr || rec->retired ? -1 : rec->references;
}

// A retired object still yields its type; null means no record, or one created without a type.
POBJECT_TYPE objectTypeOf(const void* body) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    const Record* rec = r.objects.find(body);
    return rec == nullptr ? nullptr : rec->type;
}

void objectHandleOpened(void* body) {
    Registry& r = registry();
    std::lock_guard g(r.lock);
    if (Record* rec = r.objects.find(body)) ++rec->handles;
}

// Runs the close procedure when the last handle goes, outside the lock so that it may call back
// in. Process::closeHandle calls this before dropping the handle's reference, so the body still
// exists for the procedure.
void objectHandleClosed(void* body, Process& process) {
    Registry& r = registry();
    POBJECT_TYPE type = nullptr;
    {
        std::lock_guard g(r.lock);
        Record* rec = r.objects.find(body);
        if (rec == nullptr || --rec->handles > 0) return;
        type = rec->type;
    }
    if (type && type->closeProcedure) type->closeProcedure(body, process);
}

}  // namespace kmachine

using namespace kmachine;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    requireIrql(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    if (!Object) {
        verify(Rule::InvalidParameter, "ObReferenceObjectByHandle", "null Object");
        return STATUS_INVALID_PARAMETER;
    }
    *Object = nullptr;
    // The current process is per thread, set by ProcessScope; without one there is no handle table
    // to look in.
    Process* p = currentProcess();
    if (!p) {
        // A user-mode handle means something only in its process: a driver that resolves one from
        // a framework thread or a DPC gets whatever the system process has under that value.
        if (AccessMode == UserMode)
            verify(Rule::UserAccessOutsideProcess, "ObReferenceObjectByHandle",
                   "user-mode handle referenced outside any user process's context");
        return STATUS_INVALID_HANDLE;
    }
    ACCESS_MASK granted = 0;
    NTSTATUS status = p->referenceByHandle(Handle, DesiredAccess, ObjectType, AccessMode, Object, &granted);
    // Filled in on success only; after a failure the caller's structure is left untouched.
    if (NT_SUCCESS(status) && HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = granted;
    }
    return status;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
    return referenceObject(Object, "ObfReferenceObject");
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    requireMaxIrql(DISPATCH_LEVEL, "ObfDereferenceObject");
    return dereferenceObject(Object, "ObfDereferenceObject");
}
