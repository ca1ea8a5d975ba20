// Framework object model: attach, contexts, references, deletion of trees.
// Any IRQL <= DISPATCH_LEVEL; callbacks run without the framework lock.
#include "object.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "control/faults.h"
#include "control/machine.h"
#include "control/verifier.h"

namespace wdfsim {

namespace {

// One counter per ObjectType, indexed by the enumerator, which is why Other has to stay last.
// Relaxed order is enough because the counters guard no other data.
std::atomic<size_t> g_live[static_cast<int>(ObjectType::Other) + 1];

std::string describe(const void* p) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

// Two records match when they are the same, share a non-null UniqueType, or agree in both size and
// name. Two separate records named "Ctx" of 16 bytes match; 16 against 24 bytes doesn't. Neither
// argument may be null.
bool sameType(PCWDF_OBJECT_CONTEXT_TYPE_INFO a, PCWDF_OBJECT_CONTEXT_TYPE_INFO b) {
    if (a == b || (a->UniqueType != nullptr && a->UniqueType == b->UniqueType)) return true;
    return a->ContextSize == b->ContextSize && a->ContextName != nullptr && b->ContextName != nullptr &&
           std::strcmp(a->ContextName, b->ContextName) == 0;
}

}  // namespace

const char* objectTypeName(ObjectType type) {
    switch (type) {
        case ObjectType::Driver:
            return "WDFDRIVER";
        case ObjectType::Device:
            return "WDFDEVICE";
        case ObjectType::Queue:
            return "WDFQUEUE";
        case ObjectType::Request:
            return "WDFREQUEST";
        case ObjectType::Memory:
            return "WDFMEMORY";
        case ObjectType::Timer:
            return "WDFTIMER";
        case ObjectType::WorkItem:
            return "WDFWORKITEM";
        case ObjectType::SpinLock:
            return "WDFSPINLOCK";
        case ObjectType::Key:
            return "WDFKEY";
        case ObjectType::FileObject:
            return "WDFFILEOBJECT";
        case ObjectType::IoTarget:
            return "WDFIOTARGET";
        case ObjectType::UsbInterface:
            return "WDFUSBINTERFACE";
        case ObjectType::Other:
            return "WDFOBJECT";
    }
    return "WDFOBJECT";
}

constinit kmachine::InternalMutex g_frameworkLock;

Object::Object(ObjectType type, bool driverDeletable) : type_(type), driverDeletable_(driverDeletable) {
    g_live[static_cast<int>(type)].fetch_add(1, std::memory_order_relaxed);
}

// Context memory is freed here and not earlier, so the destroy callbacks, which destroy() runs
// before the delete, can still read their contexts.
Object::~Object() {
    for (Context& c : contexts_) std::free(c.memory);
    g_live[static_cast<int>(type_)].fetch_sub(1, std::memory_order_relaxed);
}

// Slow path of from(). Without an active verifier a non-null handle is cast unchecked; with one, a
// retired or unknown handle yields null, so callers must test the result.
Object* Object::fromChecked(WDFOBJECT handle, const char* place) {
    if (handle == nullptr) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, "null framework handle");
        return nullptr;
    }
    kmachine::Verifier* v = kmachine::activeVerifier();
    if (v != nullptr) {
        switch (v->objectState(handle)) {
            case kmachine::Verifier::ObjectState::Live:
                break;
            case kmachine::Verifier::ObjectState::Retired:
                v->checkObject(handle, place);
                return nullptr;
            case kmachine::Verifier::ObjectState::Unknown:
                v->report(kmachine::Rule::InvalidParameter, place,
                          "unknown framework handle " + describe(handle));
                return nullptr;
        }
    }
    return static_cast<Object*>(handle);
}

void Object::reportWrongType(Object* o, ObjectType wanted, const char* place) {
    kmachine::verify(kmachine::Rule::InvalidParameter, place,
                     std::string(objectTypeName(o->type_)) + " " + describe(o) + " passed where a " +
                         objectTypeName(wanted) + " is required");
}

// Everything that can fail comes before the object is linked to its parent. On a failure attached_
// is still false, which tells discard() that there is no parent link or reference to undo.
NTSTATUS Object::attach(const WDF_OBJECT_ATTRIBUTES* attributes, Object* defaultParent, const char* place) {
    Object* parent = defaultParent;
    if (attributes != nullptr) {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
            kmachine::verify(kmachine::Rule::InvalidParameter, place, "WDF_OBJECT_ATTRIBUTES.Size is wrong");
            return STATUS_INFO_LENGTH_MISMATCH;
        }
        if (attributes->ParentObject != nullptr) {
            parent = Object::from(attributes->ParentObject, place);
            if (parent == nullptr || parent->deleted()) return STATUS_INVALID_PARAMETER;
        }
        cleanup_ = attributes->EvtCleanupCallback;
        destroy_ = attributes->EvtDestroyCallback;
        executionLevel_ = attributes->ExecutionLevel;
        synchronizationScope_ = attributes->SynchronizationScope;
        if (attributes->ContextTypeInfo != nullptr) {
            void* unused = nullptr;
            NTSTATUS status = addContext(attributes, &unused);
            if (!NT_SUCCESS(status)) return status;
        }
    }
    {
        std::lock_guard g(frameworkLock());
        // The parent is tested again under the lock because its deletion may have begun since the
        // first test. runDelete() reads children_ under this lock after deleted_ is set, so a new
        // child either sees the flag here or is found by that loop.
        if (parent != nullptr && parent->deleted()) return STATUS_DELETE_PENDING;
        parent_ = parent;
        if (parent != nullptr) {
            parent->children_.push_back(this);
            parent->reference();  // a child's memory never outlives its parent's
        }
        attached_ = true;
    }
    if (kmachine::Verifier* v = kmachine::activeVerifier()) v->trackObject(this, objectTypeName(type_));
    return STATUS_SUCCESS;
}

// Deletes the object directly, whatever its reference count, and runs neither onDelete nor the
// driver's cleanup and destroy callbacks, even if attach() had already stored them.
void Object::discard() {
    Object* parent = nullptr;
    if (attached_) {
        std::lock_guard g(frameworkLock());
        if (parent_ != nullptr) {
            auto& c = parent_->children_;
            c.erase(std::remove(c.begin(), c.end(), this), c.end());
            parent = parent_;
        }
    }
    if (kmachine::Verifier* v = kmachine::activeVerifier()) v->retireObject(this);
    delete this;
    // Comes last and outside the lock: it may release the parent's final reference, and the
    // parent's destroy callback must not run with the framework lock held.
    if (parent != nullptr) parent->dereference();
}

// The walk needs no lock, since parent_ doesn't change after attach() and each attached object's
// reference keeps its parent's memory in place.
Object* Object::ancestor(ObjectType type) const {
    for (const Object* o = this; o != nullptr; o = o->parent_)
        if (o->type_ == type) return const_cast<Object*>(o);
    return nullptr;
}

// The nearest explicit setting wins, starting with the object itself. An object set to inherit
// below a parent set to passive gets passive; a chain with no explicit setting ends at dispatch
// level.
WDF_EXECUTION_LEVEL Object::executionLevel() const {
    for (const Object* o = this; o != nullptr; o = o->parent_)
        if (o->executionLevel_ != WdfExecutionLevelInheritFromParent &&
            o->executionLevel_ != WdfExecutionLevelInvalid)
            return o->executionLevel_;
    return WdfExecutionLevelDispatch;
}

WDF_SYNCHRONIZATION_SCOPE Object::synchronizationScope() const {
    for (const Object* o = this; o != nullptr; o = o->parent_)
        if (o->synchronizationScope_ != WdfSynchronizationScopeInheritFromParent &&
            o->synchronizationScope_ != WdfSynchronizationScopeInvalid)
            return o->synchronizationScope_;
    return WdfSynchronizationScopeNone;
}

// The pointer stays good after the lock is released: each context has its own allocation, so
// growth of contexts_ moves the entries but not the memory they point to.
void* Object::context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) const {
    if (type == nullptr) return nullptr;
    std::lock_guard g(frameworkLock());
    for (const Context& c : contexts_)
        if (sameType(c.type, type)) return c.memory;
    return nullptr;
}

// Compares the name alone, not the size, so among contexts that share a name but differ in size
// the one added first is returned.
void* Object::contextByName(std::string_view name) const {
    std::lock_guard g(frameworkLock());
    for (const Context& c : contexts_)
        if (c.type->ContextName != nullptr && name == c.type->ContextName) return c.memory;
    return nullptr;
}

NTSTATUS Object::addContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context) {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = attributes->ContextTypeInfo;
    if (type == nullptr) return STATUS_INVALID_PARAMETER;
    if (type->UniqueType != nullptr) type = type->UniqueType;
    // An override can enlarge a context but not shrink it. With a ContextSize of 32, an override
    // of 0 gives 32 bytes, 64 gives 64, and 16 fails with STATUS_INVALID_PARAMETER.
    size_t size = attributes->ContextSizeOverride != 0 ? attributes->ContextSizeOverride : type->ContextSize;
    if (size < type->ContextSize) return STATUS_INVALID_PARAMETER;
    std::lock_guard g(frameworkLock());
    for (const Context& c : contexts_)
        if (sameType(c.type, type)) return STATUS_OBJECT_NAME_INVALID;
    // A context of size zero still gets one byte, so a null result means an allocation failure and
    // the context has an address of its own.
    void* memory = std::calloc(1, size == 0 ? 1 : size);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    contexts_.push_back({type, memory});
    if (context != nullptr) *context = memory;
    return STATUS_SUCCESS;
}

// The callbacks are recorded after the context has been added, so a refused context leaves none
// behind.
NTSTATUS Object::allocateContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context) {
    NTSTATUS status = addContext(attributes, context);
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard g(frameworkLock());
    if (attributes->EvtCleanupCallback != nullptr) contextCleanups_.push_back(attributes->EvtCleanupCallback);
    if (attributes->EvtDestroyCallback != nullptr) contextDestroys_.push_back(attributes->EvtDestroyCallback);
    return STATUS_SUCCESS;
}

// left is the count after the drop: going from 1 to 0 destroys the object, while going from 0 to
// -1 is reported and destroys nothing.
void Object::lastReferenceGone(LONG left) {
    if (left == 0) {
        destroy();
    } else if (left < 0) {
        kmachine::verify(
            kmachine::Rule::UseAfterLastReference, "WdfObjectDereference",
            std::string(objectTypeName(type_)) + " " + describe(this) + " dereferenced too often");
    }
}

void Object::deleteByDriver(const char* place) {
    if (!driverDeletable_) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         std::string("the framework owns ") + objectTypeName(type_) + " " + describe(this));
        return;
    }
    deleteByFramework();
}

void Object::deleteByFramework() {
    // The exchange lets one caller through. A second delete, from another thread or from the
    // object's own cleanup callback, finds true and returns without waiting for the first to
    // finish.
    if (deleted_.exchange(true, std::memory_order_acq_rel)) return;
    runDelete();
}

// Tears down the subtree, then this object: onDelete, its cleanup callback, those of added
// contexts, detachment, and last the existence reference. The caller must already have set
// deleted_, as this method doesn't guard against a second run.
void Object::runDelete() {
    // Children go first, newest first, each with its own subtree.
    for (;;) {
        Object* child = nullptr;
        {
            std::lock_guard g(frameworkLock());
            if (children_.empty()) break;
            // Read afresh on each pass, because the lock is dropped while a child is deleted and
            // the child erases itself from the list. With A, B, C the passes take C, then B, then
            // A, and then find the list empty.
            child = children_.back();
        }
        if (!child->deleted_.exchange(true, std::memory_order_acq_rel)) {
            child->runDelete();
        } else {
            // Already being deleted elsewhere: detach it so this loop ends.
            std::lock_guard g(frameworkLock());
            // The other deletion may have detached the child since the lock was last held, so
            // finding nothing is normal.
            auto it = std::find(children_.begin(), children_.end(), child);
            if (it != children_.end()) children_.erase(it);
        }
    }
    onDelete();
    if (cleanup_ != nullptr) callDriver("EvtCleanupCallback", cleanup_, handle());
    std::vector<PFN_WDF_OBJECT_CONTEXT_CLEANUP> cleanups;
    {
        std::lock_guard g(frameworkLock());
        cleanups.swap(contextCleanups_);
    }
    for (PFN_WDF_OBJECT_CONTEXT_CLEANUP c : cleanups) callDriver("EvtCleanupCallback", c, handle());
    {
        std::lock_guard g(frameworkLock());
        // Leaves the parent's list but keeps parent_ itself, which destroy() still needs to
        // release the parent and which inherited lookups still follow.
        if (parent_ != nullptr) {
            auto& c = parent_->children_;
            c.erase(std::remove(c.begin(), c.end(), this), c.end());
        }
    }
    // May free this object, so no member may be touched afterwards. If a WdfObjectReference or an
    // attached child still holds a reference, the memory stays until that one is dropped.
    dereference();
}

void Object::destroy() {
    if (destroy_ != nullptr) callDriver("EvtDestroyCallback", destroy_, handle());
    for (PFN_WDF_OBJECT_CONTEXT_DESTROY d : contextDestroys_) callDriver("EvtDestroyCallback", d, handle());
    // Copied to a local because the member is gone after delete this.
    Object* parent = attached_ ? parent_ : nullptr;
    if (kmachine::Verifier* v = kmachine::activeVerifier()) v->retireObject(this);
    delete this;
    // Can set off a chain upwards. A deleted parent kept only by this child has a count of 1; this
    // drop makes it 0 and the parent is destroyed in turn.
    if (parent != nullptr) parent->dereference();
}

// The copy takes no references, so a pointer in it is good only as long as something else keeps
// that child in memory.
std::vector<Object*> Object::children() const {
    std::lock_guard g(frameworkLock());
    return children_;
}

void* objectContextByName(WDFOBJECT object, const char* typeName) {
    Object* o = Object::from(object, "objectContextByName");
    return o == nullptr ? nullptr : o->contextByName(typeName);
}

// Counts constructed objects whose destructor hasn't run, including deleted ones that are still
// referenced. The counters are read one by one, so the figures may not belong to a single instant
// while other threads create or free objects.
LiveObjects liveObjects() {
    LiveObjects result;
    for (int i = 0; i <= static_cast<int>(ObjectType::Other); ++i) {
        result.byType[i] = g_live[i].load(std::memory_order_relaxed);
        result.total += result.byType[i];
    }
    return result;
}

bool creationFails(const char* site, const char* place) {
    return kmachine::injectFault(site, 0, 0, place);
}

}  // namespace wdfsim
