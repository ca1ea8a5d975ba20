// The framework's object model behind every WDF handle: type, parent and
// children, typed contexts, references and deletion. Any IRQL <= DISPATCH_LEVEL.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/framework.h"
#include "control/internalmutex.h"
#include "control/machine.h"
#include "control/verifier.h"
#include "ntddk.h"
#include "wdf.h"

namespace wdfsim {

enum class ObjectType {
    Driver,
    Device,
    Queue,
    Request,
    Memory,
    Timer,
    WorkItem,
    SpinLock,
    Key,
    FileObject,
    IoTarget,  // every I/O target, the USB target device and pipes included
    UsbInterface,
    Other,
};
const char* objectTypeName(ObjectType type);

// Calls a driver's callback. The callback must return at the IRQL it was called at, holding the
// spin locks it was called with (and no other): a breach is reported naming the callback, and
// the level is restored.
template <class Callback, class... Args>
decltype(auto) callDriver(const char* name, Callback callback, Args&&... args) {
    kmachine::ReturnLevelCheck check(name);
    return callback(std::forward<Args>(args)...);
}

// One lock for the framework's own bookkeeping (object trees, queues, target
// lists). Never held while a driver callback runs or while anything waits. The machine's thread
// enters it alone while no other thread uses the framework (control/internalmutex.h).
extern kmachine::InternalMutex g_frameworkLock;  // constant-initialised: usable from any static
inline kmachine::InternalMutex& frameworkLock() {
    return g_frameworkLock;
}

// A framework object. A handle is the object's address; Object::from checks it
// against the verifier's record of live objects before every use.
//
// Lifetime: the object holds one reference for its existence (dropped when it
// is deleted) plus one per WdfObjectReference. Deleting it deletes its children
// first (newest first), runs onDelete, the cleanup callback, and detaches it
// from its parent; the memory goes when the last reference does, after the
// destroy callback. A framework-owned object (a presented request, a default
// queue, the driver) refuses WdfObjectDelete from the driver.
class Object {  // NOLINT(cppcoreguidelines-virtual-class-destructor): protected on purpose
  public:
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    [[nodiscard]] ObjectType type() const { return type_; }
    [[nodiscard]] WDFOBJECT handle() const { return const_cast<Object*>(this); }
    template <class H>
    [[nodiscard]] H handleAs() const {
        return reinterpret_cast<H>(const_cast<Object*>(this));
    }

    // The live object of a handle, or null (reported: an unknown, deleted or
    // null handle is the driver's bug). place names the DDI in the report.
    static Object* from(WDFOBJECT handle, const char* place) {
        if (handle != nullptr) {
            const kmachine::Verifier* v = kmachine::activeVerifier();
            if (v == nullptr || v->objectLive(handle)) return static_cast<Object*>(handle);
        }
        return fromChecked(handle, place);
    }
    // The same, also requiring the given type.
    template <class T>
    static T* as(WDFOBJECT handle, ObjectType type, const char* place) {
        Object* o = from(handle, place);
        if (o == nullptr) return nullptr;
        if (o->type_ != type) {
            reportWrongType(o, type, place);
            return nullptr;
        }
        return static_cast<T*>(o);
    }

    // Second construction step, before the handle is handed out: puts the object
    // below attributes->ParentObject (or defaultParent when none is named; null
    // leaves it without a parent) and allocates its typed context, zeroed.
    // Fails with STATUS_INVALID_PARAMETER for a bad parent or a malformed
    // attribute block; the caller then discards the object with discard().
    [[nodiscard]] NTSTATUS attach(const WDF_OBJECT_ATTRIBUTES* attributes, Object* defaultParent,
                                  const char* place);
    // Frees an object whose attach failed or that was never published.
    void discard();

    [[nodiscard]] Object* parent() const { return parent_; }
    // Parent chain walk: the nearest ancestor (or this) of the given type.
    [[nodiscard]] Object* ancestor(ObjectType type) const;
    // Execution level and synchronisation scope, inherited through the parents.
    [[nodiscard]] WDF_EXECUTION_LEVEL executionLevel() const;
    [[nodiscard]] WDF_SYNCHRONIZATION_SCOPE synchronizationScope() const;

    // Typed contexts: by type record (same record, or same name and size), or by name.
    [[nodiscard]] void* context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const;
    [[nodiscard]] void* contextByName(std::string_view name) const;
    [[nodiscard]] NTSTATUS addContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context);
    // A context added later (WdfObjectAllocateContext) with its own cleanup and destroy callbacks:
    // they run after the object's own, in the order the contexts were added.
    [[nodiscard]] NTSTATUS allocateContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context);

    void reference() { references_.fetch_add(1, std::memory_order_relaxed); }
    void dereference() {
        const LONG left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left <= 0) lastReferenceGone(left);
    }

    // WdfObjectDelete on behalf of the driver (refused for framework-owned objects).
    void deleteByDriver(const char* place);
    // Deletion by the framework itself (a device going away, a request completed).
    void deleteByFramework();
    [[nodiscard]] bool deleted() const { return deleted_.load(std::memory_order_acquire); }

    // Children, for tests and teardown (snapshot under the framework lock).
    [[nodiscard]] std::vector<Object*> children() const;

  protected:
    Object(ObjectType type, bool driverDeletable);
    // Only the last reference's release destroys an object, through this virtual destructor.
    virtual ~Object();

    // Kind-specific teardown, once, after the children are gone: stop timers,
    // purge queues, cancel sent I/O. Called without the framework lock.
    virtual void onDelete() {}

  private:
    struct Context {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
        void* memory;  // zeroed at creation, freed with the object
    };
    static void reportWrongType(Object* o, ObjectType wanted, const char* place);
    // from() for a handle that is null or not live: reports it, or gives the object of a handle
    // the verifier stopped looking at meanwhile.
    [[gnu::noinline]] static Object* fromChecked(WDFOBJECT handle, const char* place);
    void runDelete();
    // dereference() took the last reference (left 0: destroys) or one too many (reported).
    [[gnu::noinline]] void lastReferenceGone(LONG left);
    void destroy();

    const ObjectType type_;
    const bool driverDeletable_;
    Object* parent_ = nullptr;       // fixed after attach
    std::vector<Object*> children_;  // frameworkLock
    std::vector<Context> contexts_;  // frameworkLock for adds; read lock-free after attach
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
    std::vector<PFN_WDF_OBJECT_CONTEXT_CLEANUP> contextCleanups_;  // frameworkLock
    std::vector<PFN_WDF_OBJECT_CONTEXT_DESTROY> contextDestroys_;  // frameworkLock
    WDF_EXECUTION_LEVEL executionLevel_ = WdfExecutionLevelInheritFromParent;
    WDF_SYNCHRONIZATION_SCOPE synchronizationScope_ = WdfSynchronizationScopeInheritFromParent;
    std::atomic<LONG> references_{1};  // the existence reference plus WdfObjectReference's
    std::atomic<bool> deleted_{false};
    bool attached_ = false;
};

static_assert(static_cast<size_t>(ObjectType::Other) + 1 == kObjectTypeCount);

// Makes an object of type T (derived from Object) and attaches it; null on
// failure with *status set. The framework's "wdf.<what>.create" fault site is
// asked first, so a test can fail any creation.
template <class T, class... Args>
T* createObject(NTSTATUS* status, const char* faultSite, const WDF_OBJECT_ATTRIBUTES* attributes,
                Object* defaultParent, const char* place, Args&&... args);

// Asks the machine's fault injection whether this creation fails (site e.g.
// "wdf.request.create").
[[nodiscard]] bool creationFails(const char* site, const char* place);

template <class T, class... Args>
T* createObject(NTSTATUS* status, const char* faultSite, const WDF_OBJECT_ATTRIBUTES* attributes,
                Object* defaultParent, const char* place, Args&&... args) {
    if (faultSite != nullptr && creationFails(faultSite, place)) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    T* object = new T(std::forward<Args>(args)...);
    *status = object->attach(attributes, defaultParent, place);
    if (!NT_SUCCESS(*status)) {
        object->discard();
        return nullptr;
    }
    return object;
}

}  // namespace wdfsim
