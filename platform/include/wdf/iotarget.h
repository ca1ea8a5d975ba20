// Generic I/O target operations (start, stop, state). USB pipes and the USB
// target device are I/O targets too. PASSIVE_LEVEL..DISPATCH_LEVEL unless noted.
#pragma once

#include "types.h"

typedef enum _WDF_IO_TARGET_STATE {
    WdfIoTargetStateUndefined = 0,
    WdfIoTargetStarted,
    WdfIoTargetStopped,
    WdfIoTargetClosedForQueryRemove,
    WdfIoTargetClosed,
    WdfIoTargetDeleted,
} WDF_IO_TARGET_STATE;

typedef enum _WDF_IO_TARGET_SENT_IO_ACTION {
    WdfIoTargetSentIoUndefined = 0,
    WdfIoTargetCancelSentIo,             // cancel what was sent and wait for it to come back
    WdfIoTargetWaitForSentIoToComplete,  // wait for what was sent to come back
    WdfIoTargetLeaveSentIoPending,       // return at once
} WDF_IO_TARGET_SENT_IO_ACTION;

_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS WdfIoTargetStart(_In_ WDFIOTARGET IoTarget);
// Sends are refused while stopped. With Cancel/Wait the call returns once every
// sent request has come back (PASSIVE_LEVEL).
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    WdfIoTargetStop(_In_ WDFIOTARGET IoTarget, _In_ WDF_IO_TARGET_SENT_IO_ACTION Action);
_IRQL_requires_max_(DISPATCH_LEVEL) WDF_IO_TARGET_STATE WdfIoTargetGetState(_In_ WDFIOTARGET IoTarget);
_IRQL_requires_max_(DISPATCH_LEVEL) WDFDEVICE WdfIoTargetGetDevice(_In_ WDFIOTARGET IoTarget);
