// The generic I/O target DDIs, for USB pipes, the USB target device and every other target:
// start, stop with its sent-I/O action, state and owning device. IRQL as declared.
#include "control/faults.h"
#include "control/machine.h"
#include "control/verifier.h"
#include "device.h"
#include "iotarget.h"

using wdfsim::IoTarget;

NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget) {
    auto* target = IoTarget::from(IoTarget, "WdfIoTargetStart");
    if (target == nullptr) return STATUS_INVALID_PARAMETER;
    // Starting a target may allocate (a pipe's continuous reader resubmits its reads); a failure
    // leaves the target in the state it had.
    if (kmachine::injectFault("wdf.iotarget.start", 0, 0, "WdfIoTargetStart"))
        return STATUS_INSUFFICIENT_RESOURCES;
    return target->start();
}

VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action) {
    auto* target = IoTarget::from(IoTarget, "WdfIoTargetStop");
    if (target == nullptr) return;
    // Cancelling or waiting for sent I/O waits, so only at PASSIVE_LEVEL; above it the stop goes on
    // without the wait.
    if (target->stopAction(Action) != WdfIoTargetLeaveSentIoPending &&
        kmachine::currentIrql() > PASSIVE_LEVEL)
        kmachine::verify(kmachine::Rule::IrqlTooHigh, "WdfIoTargetStop",
                         "a stop that cancels or waits for sent I/O above PASSIVE_LEVEL");
    target->stop(Action);
}

WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget) {
    auto* target = IoTarget::from(IoTarget, "WdfIoTargetGetState");
    return target == nullptr ? WdfIoTargetStateUndefined : target->state();
}

WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget) {
    auto* target = IoTarget::from(IoTarget, "WdfIoTargetGetDevice");
    return target == nullptr || target->device() == nullptr ? nullptr : target->device()->wdfHandle();
}
