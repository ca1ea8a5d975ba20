// The generic I/O target DDIs, for USB pipes, the USB target device and every other target:
// start, stop with its sent-I/O action, state and owning device. IRQL as declared.
#include "device.h"
#include "iotarget.h"

using wdfsim::IoTarget;

NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget) {
    auto* target = IoTarget::from(IoTarget, "WdfIoTargetStart");
    return target == nullptr ? STATUS_INVALID_PARAMETER : target->start();
}

VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action) {
    auto* target = IoTarget::from(IoTarget, "WdfIoTargetStop");
    if (target != nullptr) target->stop(Action);
}

WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget) {
    auto* target = IoTarget::from(IoTarget, "WdfIoTargetGetState");
    return target == nullptr ? WdfIoTargetStateUndefined : target->state();
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget) {
    auto* target = IoTarget::from(IoTarget, "WdfIoTargetGetDevice");
    return target == nullptr || target->device() == nullptr ? nullptr : target->device()->wdfHandle();
}
