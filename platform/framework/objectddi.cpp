// Object-generic DDIs: contexts, references, deletion. Any IRQL <= DISPATCH_LEVEL.
#include "control/verifier.h"
#include "device.h"
#include "object.h"

using namespace wdfsim;

// Each call here turns an opaque handle into an Object through Object::from, passing along a DDI
// name, and then forwards to a method of that object. When no object comes back, nothing is
// touched: the call returns null, STATUS_INVALID_PARAMETER or simply nothing. Deletion is the one
// case that looks further, because the device's place in the tree decides who may delete it.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    Object* o = Object::from(Handle, "WdfObjectGetTypedContextWorker");
    return o != nullptr ? o->context(TypeInfo) : nullptr;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                                  PVOID* Context) {
    Object* o = Object::from(Handle, "WdfObjectAllocateContext");
    // Size must match exactly, so a structure that was zeroed but never initialised is refused
    // before allocateContext sees it.
    if (o == nullptr || ContextAttributes == nullptr ||
        ContextAttributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES))
        return STATUS_INVALID_PARAMETER;
    return o->allocateContext(ContextAttributes, Context);
}

VOID WdfObjectDelete(WDFOBJECT Object_) {
    Object* o = Object::from(Object_, "WdfObjectDelete");
    if (o == nullptr) return;
    // A child device the system was never told about (its WdfFdoAddStaticChild failed) is still
    // its creator's to delete; once added, the framework owns it.
    if (o->type() == ObjectType::Device) {
        auto* d = static_cast<wdfsim::Device*>(o);
        bool unadded;
        {
            std::lock_guard g(wdfsim::frameworkLock());
            // systemAddStaticChild sets node under this same lock, so a null node with childOf set
            // means the child never reached the tree.
            unadded = d->childOf != nullptr && d->node == nullptr;
        }
        if (unadded) {
            d->deleteByFramework();
            return;
        }
    }
    o->deleteByDriver("WdfObjectDelete");
}

VOID WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCSTR File) {
    (void)Tag, (void)Line, (void)File;
    Object* o = Object::from(Handle, "WdfObjectReference");
    if (o != nullptr) o->reference();
}

VOID WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCSTR File) {
    (void)Tag, (void)Line, (void)File;
    Object* o = Object::from(Handle, "WdfObjectDereference");
    if (o != nullptr) o->dereference();
}
