// I/O queues: the device's default queue and manual queues the driver fills
// by forwarding. Callbacks run at PASSIVE_LEVEL here; calls are
// PASSIVE_LEVEL..DISPATCH_LEVEL unless noted.
#pragma once

#include "types.h"

typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
    WdfIoQueueDispatchInvalid = 0,
    WdfIoQueueDispatchSequential,
    WdfIoQueueDispatchParallel,
    WdfIoQueueDispatchManual,
    WdfIoQueueDispatchMax,
} WDF_IO_QUEUE_DISPATCH_TYPE;

// Bit set returned by WdfIoQueueGetState.
typedef enum _WDF_IO_QUEUE_STATE {
    WdfIoQueueAcceptRequests = 0x01,    // new requests are taken in
    WdfIoQueueDispatchRequests = 0x02,  // queued requests are delivered (or retrievable)
    WdfIoQueueNoRequests = 0x04,        // nothing waits in the queue
    WdfIoQueueDriverNoRequests = 0x08,  // the driver holds none of the queue's requests
    WdfIoQueuePnpHeld = 0x10,           // held because the device is out of D0
} WDF_IO_QUEUE_STATE;

FORCEINLINE BOOLEAN WDF_IO_QUEUE_IDLE(_In_ WDF_IO_QUEUE_STATE State) {
    return (State & (WdfIoQueueNoRequests | WdfIoQueueDriverNoRequests)) ==
                   (WdfIoQueueNoRequests | WdfIoQueueDriverNoRequests)
               ? TRUE
               : FALSE;
}
FORCEINLINE BOOLEAN WDF_IO_QUEUE_READY(_In_ WDF_IO_QUEUE_STATE State) {
    return (State & (WdfIoQueueAcceptRequests | WdfIoQueueDispatchRequests)) ==
                   (WdfIoQueueAcceptRequests | WdfIoQueueDispatchRequests)
               ? TRUE
               : FALSE;
}
FORCEINLINE BOOLEAN WDF_IO_QUEUE_STOPPED(_In_ WDF_IO_QUEUE_STATE State) {
    return (State & (WdfIoQueueAcceptRequests | WdfIoQueueDispatchRequests)) == WdfIoQueueAcceptRequests &&
                   (State & WdfIoQueueDriverNoRequests)
               ? TRUE
               : FALSE;
}
FORCEINLINE BOOLEAN WDF_IO_QUEUE_PURGED(_In_ WDF_IO_QUEUE_STATE State) {
    return (State & (WdfIoQueueAcceptRequests | WdfIoQueueDispatchRequests)) == 0 &&
                   (State & WdfIoQueueNoRequests) && (State & WdfIoQueueDriverNoRequests)
               ? TRUE
               : FALSE;
}

typedef VOID EVT_WDF_IO_QUEUE_IO_DEFAULT(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_DEFAULT* PFN_WDF_IO_QUEUE_IO_DEFAULT;
typedef VOID EVT_WDF_IO_QUEUE_IO_READ(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_READ* PFN_WDF_IO_QUEUE_IO_READ;
typedef VOID EVT_WDF_IO_QUEUE_IO_WRITE(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length);
typedef EVT_WDF_IO_QUEUE_IO_WRITE* PFN_WDF_IO_QUEUE_IO_WRITE;
typedef VOID EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                                                _In_ size_t OutputBufferLength, _In_ size_t InputBufferLength,
                                                _In_ ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
typedef VOID EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                                                         _In_ size_t OutputBufferLength,
                                                         _In_ size_t InputBufferLength,
                                                         _In_ ULONG IoControlCode);
typedef EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL* PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL;
typedef VOID EVT_WDF_IO_QUEUE_IO_STOP(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ ULONG ActionFlags);
typedef EVT_WDF_IO_QUEUE_IO_STOP* PFN_WDF_IO_QUEUE_IO_STOP;
typedef VOID EVT_WDF_IO_QUEUE_IO_RESUME(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_RESUME* PFN_WDF_IO_QUEUE_IO_RESUME;
typedef VOID EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request);
typedef EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE* PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE;

typedef struct _WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;  // WdfUseDefault: power-managed for a function driver
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
    PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
    PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
    union {
        struct {
            ULONG NumberOfPresentedRequests;  // (ULONG)-1 = no limit
        } Parallel;
    } Settings;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;

FORCEINLINE VOID WDF_IO_QUEUE_CONFIG_INIT(_Out_ PWDF_IO_QUEUE_CONFIG Config,
                                          _In_ WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    std::memset(Config, 0, sizeof(WDF_IO_QUEUE_CONFIG));
    Config->Size = sizeof(WDF_IO_QUEUE_CONFIG);
    Config->PowerManaged = WdfUseDefault;
    Config->DispatchType = DispatchType;
    if (DispatchType == WdfIoQueueDispatchParallel)
        Config->Settings.Parallel.NumberOfPresentedRequests = (ULONG)-1;
}

FORCEINLINE VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(_Out_ PWDF_IO_QUEUE_CONFIG Config,
                                                        _In_ WDF_IO_QUEUE_DISPATCH_TYPE DispatchType) {
    WDF_IO_QUEUE_CONFIG_INIT(Config, DispatchType);
    Config->DefaultQueue = TRUE;
}

// Creates a queue of Device. PASSIVE_LEVEL..DISPATCH_LEVEL; the default
// queue only before the device starts.
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfIoQueueCreate(_In_ WDFDEVICE Device, _In_ PWDF_IO_QUEUE_CONFIG Config,
                     _In_opt_ PWDF_OBJECT_ATTRIBUTES QueueAttributes, _Out_opt_ WDFQUEUE* Queue);

_IRQL_requires_max_(DISPATCH_LEVEL) WDFDEVICE WdfIoQueueGetDevice(_In_ WDFQUEUE Queue);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfIoQueueStart(_In_ WDFQUEUE Queue);
typedef VOID EVT_WDF_IO_QUEUE_STATE(_In_ WDFQUEUE Queue, _In_ WDFCONTEXT Context);
typedef EVT_WDF_IO_QUEUE_STATE* PFN_WDF_IO_QUEUE_STATE;
// Stops delivering (new requests still queue up); StopComplete runs once the
// driver holds none of the queue's requests.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    WdfIoQueueStop(_In_ WDFQUEUE Queue, _In_opt_ PFN_WDF_IO_QUEUE_STATE StopComplete,
                   _In_opt_ WDFCONTEXT Context);
_IRQL_requires_max_(DISPATCH_LEVEL) WDF_IO_QUEUE_STATE
    WdfIoQueueGetState(_In_ WDFQUEUE Queue, _Out_opt_ PULONG QueueRequests, _Out_opt_ PULONG DriverRequests);
// Refuses new requests, cancels every waiting one and returns when the driver
// holds none of the queue's requests any more. PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL) VOID WdfIoQueuePurgeSynchronously(_In_ WDFQUEUE Queue);

typedef struct _WDF_REQUEST_PARAMETERS WDF_REQUEST_PARAMETERS, *PWDF_REQUEST_PARAMETERS;

// Walks a manual queue: FoundRequest null starts at the oldest request. The
// request returned carries a reference the caller drops with
// WdfObjectDereference. STATUS_NO_MORE_ENTRIES at the end, STATUS_NOT_FOUND
// when FoundRequest has left the queue.
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfIoQueueFindRequest(_In_ WDFQUEUE Queue, _In_opt_ WDFREQUEST FoundRequest,
                          _In_opt_ WDFFILEOBJECT FileObject, _Inout_opt_ PWDF_REQUEST_PARAMETERS Parameters,
                          _Out_ WDFREQUEST* OutRequest);
// Takes a request found by WdfIoQueueFindRequest out of the queue; the driver
// then owns it. STATUS_NOT_FOUND when it has left the queue meanwhile.
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfIoQueueRetrieveFoundRequest(_In_ WDFQUEUE Queue, _In_ WDFREQUEST FoundRequest,
                                   _Out_ WDFREQUEST* OutRequest);
// STATUS_NO_MORE_ENTRIES when empty; STATUS_INVALID_DEVICE_STATE when the queue
// does not dispatch (stopped, purged, or held out of D0).
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfIoQueueRetrieveNextRequest(_In_ WDFQUEUE Queue, _Out_ WDFREQUEST* OutRequest);
