// Framework spin locks over the machine's spin lock (IRQL raise, verifier
// ownership and lock-order checks). Any IRQL <= DISPATCH_LEVEL.
#include <string>

#include "control/spinlock.h"
#include "driver.h"
#include "object.h"

namespace wdfsim {

namespace {

std::string lockName(PCSTR file, LONG line) {
    std::string f = file != nullptr ? file : "?";
    size_t slash = f.find_last_of('/');
    if (slash != std::string::npos) f = f.substr(slash + 1);
    return "WDFSPINLOCK@" + f + ":" + std::to_string(line);
}

// Joins a framework handle to a machine spin lock. The lock is a member, so it lives exactly as
// long as the object and must not be held when the object is deleted.
class FrameworkSpinLock final : public Object {
  public:
    explicit FrameworkSpinLock(const std::string& name) : Object(ObjectType::SpinLock, true), lock(name) {}
    static FrameworkSpinLock* from(WDFSPINLOCK h, const char* place) {
        return Object::as<FrameworkSpinLock>(h, ObjectType::SpinLock, place);
    }
    kmachine::SpinLock lock;
};

}  // namespace

}  // namespace wdfsim

using namespace wdfsim;

// The handle is nulled before creation, so a failure leaves the caller with null and the status
// from createObject.
NTSTATUS WdfSpinLockCreateAt(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock, PCSTR File,
                             LONG Line) {
    const char* place = "WdfSpinLockCreate";
    if (SpinLock == nullptr) return STATUS_INVALID_PARAMETER;
    *SpinLock = nullptr;
    NTSTATUS status;
    FrameworkSpinLock* l = createObject<FrameworkSpinLock>(&status, "wdf.spinlock.create", SpinLockAttributes,
                                                           currentDriver(), place, lockName(File, Line));
    if (l == nullptr) return status;
    *SpinLock = l->handleAs<WDFSPINLOCK>();
    return STATUS_SUCCESS;
}

// A handle that does not resolve to a spin lock acquires nothing, and the void return cannot tell
// the caller so.
VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock) {
    FrameworkSpinLock* l = FrameworkSpinLock::from(SpinLock, "WdfSpinLockAcquire");
    if (l != nullptr) l->lock.acquire("WdfSpinLockAcquire");
}

VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock) {
    FrameworkSpinLock* l = FrameworkSpinLock::from(SpinLock, "WdfSpinLockRelease");
    if (l != nullptr) l->lock.release("WdfSpinLockRelease");
}
