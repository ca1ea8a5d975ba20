// The framework tests' sample driver. Callbacks at the levels the framework
// calls them; no allocation of its own beyond framework objects.
#include "sampledriver.h"

#include "ntddk.h"

#include <cstring>
#include <string>

namespace sample {

// Generates getContext(), which returns the DeviceContext the framework allocates with an object.
// It works for the device because onAdd names this type in the attributes passed to
// WdfDeviceCreate. The framework zeroes the context, so its handles are null and timerRuns is 0
// until onAdd or a callback sets them.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DeviceContext, getContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(RequestContext, getRequestContext)

namespace {

// createInterface and stopCallbacks are read once per device, in onAdd, so they have to be set
// before the device is added. failCallback and acknowledgeStop are read at each callback and can
// change while the device runs.
Knobs g_knobs;
std::vector<std::string> g_log;

// Logs before looking up the failure, so a callback told to fail still appears in the log. The key
// is the whole logged text, arguments included: failing a D0 entry from state 5 takes the key
// "D0Entry(5)", and "D0Entry" alone matches nothing.
NTSTATUS logged(const std::string& name) {
    g_log.push_back(name);
    auto it = g_knobs.failCallback.find(name);
    return it == g_knobs.failCallback.end() ? STATUS_SUCCESS : it->second;
}

std::string narrow(PCUNICODE_STRING s) {
    // Length counts bytes, so a Length of 10 gives 5 characters. A null string or buffer gives an
    // empty result, which onFileCreate takes as an open of the device itself. Each character keeps
    // its low byte, enough for ASCII names.
    std::string out;
    if (s != nullptr && s->Buffer != nullptr)
        for (USHORT i = 0; i < s->Length / sizeof(WCHAR); ++i) out.push_back(static_cast<char>(s->Buffer[i]));
    return out;
}

EVT_WDF_DEVICE_PREPARE_HARDWARE onPrepare;
NTSTATUS onPrepare(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST) {
    return logged("PrepareHardware");
}
EVT_WDF_DEVICE_RELEASE_HARDWARE onRelease;
NTSTATUS onRelease(WDFDEVICE, WDFCMRESLIST) {
    return logged("ReleaseHardware");
}
EVT_WDF_DEVICE_D0_ENTRY onD0Entry;
NTSTATUS onD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
    return logged("D0Entry(" + std::to_string(previous) + ")");
}
EVT_WDF_DEVICE_D0_EXIT onD0Exit;
NTSTATUS onD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
    return logged("D0Exit(" + std::to_string(target) + ")");
}
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT onSmioInit;
NTSTATUS onSmioInit(WDFDEVICE) {
    return logged("SelfManagedIoInit");
}
EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND onSmioSuspend;
NTSTATUS onSmioSuspend(WDFDEVICE) {
    return logged("SelfManagedIoSuspend");
}
EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART onSmioRestart;
NTSTATUS onSmioRestart(WDFDEVICE) {
    return logged("SelfManagedIoRestart");
}
EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH onSmioFlush;
// The framework takes no status from this callback, so a failCallback entry under this name has no
// effect; the same holds for the cleanup and surprise removal callbacks below.
VOID onSmioFlush(WDFDEVICE) {
    (void)logged("SelfManagedIoFlush");
}
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP onSmioCleanup;
VOID onSmioCleanup(WDFDEVICE) {
    (void)logged("SelfManagedIoCleanup");
}

EVT_WDF_DEVICE_SURPRISE_REMOVAL onSurpriseRemoval;
VOID onSurpriseRemoval(WDFDEVICE) {
    (void)logged("SurpriseRemoval");
}

EVT_WDF_DEVICE_FILE_CREATE onFileCreate;
VOID onFileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT file) {
    // An empty name is an open of the device itself and completes with the status from logged(),
    // so the key "FileCreate()" can make it fail. An open with a name is logged too but gets
    // STATUS_OBJECT_NAME_NOT_FOUND whatever the knobs say. The request has to be completed here,
    // or the open would stay outstanding.
    std::string name = narrow(WdfFileObjectGetFileName(file));
    NTSTATUS status = logged("FileCreate(" + name + ")");
    WdfRequestComplete(request, name.empty() ? status : STATUS_OBJECT_NAME_NOT_FOUND);
}
EVT_WDF_FILE_CLEANUP onFileCleanup;
VOID onFileCleanup(WDFFILEOBJECT file) {
    // Written straight to the log, so failCallback is not consulted. The text also records whether
    // the file object still leads to its device at cleanup.
    g_log.push_back(WdfFileObjectGetDevice(file) != nullptr ? "FileCleanup" : "FileCleanup(no device)");
}
EVT_WDF_FILE_CLOSE onFileClose;
VOID onFileClose(WDFFILEOBJECT) {
    g_log.push_back("FileClose");
}

EVT_WDF_TIMER onTimer;
VOID onTimer(WDFTIMER timer) {
    // The timer's parent is the device, set through owned.ParentObject in onAdd; with another
    // parent this lookup would not find a DeviceContext.
    auto* ctx = getContext(WdfTimerGetParentObject(timer));
    WdfSpinLockAcquire(ctx->lock);
    ctx->timerRuns++;
    WdfSpinLockRelease(ctx->lock);
}

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL onIoctl;
VOID onIoctl(WDFQUEUE queue, WDFREQUEST request, size_t outLength, size_t inLength, ULONG code) {
    // Both the default queue and the relay queue dispatch here, so the context is reached through
    // the queue that delivered the request. The relay case also compares that queue with
    // ctx->relay to tell a first delivery from a forwarded one.
    DeviceContext* ctx = getContext(WdfIoQueueGetDevice(queue));
    PVOID in = nullptr;
    PVOID out = nullptr;
    NTSTATUS status;
    switch (code) {
        case kIoctlEcho: {
            // Copies the shorter of the two lengths: 16 bytes in and 4 out echo 4 bytes and report
            // 4.
            size_t n = inLength < outLength ? inLength : outLength;
            // Handled first because the retrieve calls below fail on a zero-length buffer, while
            // an empty echo is meant to succeed.
            if (n == 0) {
                WdfRequestComplete(request, STATUS_SUCCESS);
                return;
            }
            status = WdfRequestRetrieveInputBuffer(request, n, &in, nullptr);
            if (NT_SUCCESS(status)) status = WdfRequestRetrieveOutputBuffer(request, n, &out, nullptr);
            if (!NT_SUCCESS(status)) {
                WdfRequestComplete(request, status);
                return;
            }
            // With buffered I/O, input and output share one system buffer, so in and out can be
            // the same address; memmove allows that overlap where memcpy does not.
            std::memmove(out, in, n);
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, n);
            return;
        }
        case kIoctlClaim: {
            status = WdfRequestRetrieveInputBuffer(request, sizeof(ULONG), &in, nullptr);
            if (!NT_SUCCESS(status)) {
                WdfRequestComplete(request, status);
                return;
            }
            ULONG claim;
            std::memcpy(&claim, in, sizeof claim);
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, claim);
            return;
        }
        case kIoctlPend:
            // After a successful forward the request belongs to the manual queue, and must not be
            // touched here again. After a failed one it is still the driver's, so it is completed
            // with the error. The manual queue has no canceled-on-queue callback, so the framework
            // itself completes a request cancelled while it waits there.
            status = WdfRequestForwardToIoQueue(request, ctx->pending);
            if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
            return;
        case kIoctlRelease: {
            status = WdfRequestRetrieveInputBuffer(request, sizeof(NTSTATUS), &in, nullptr);
            if (!NT_SUCCESS(status)) {
                WdfRequestComplete(request, status);
                return;
            }
            NTSTATUS result;
            std::memcpy(&result, in, sizeof result);
            WDFREQUEST waiting;
            // An empty queue makes this fail, and that status goes back to the sender of the
            // release. Otherwise the waiting request is completed first, so by the time the
            // release completes, the pended request already has its result.
            status = WdfIoQueueRetrieveNextRequest(ctx->pending, &waiting);
            if (NT_SUCCESS(status)) WdfRequestComplete(waiting, result);
            WdfRequestComplete(request, status);
            return;
        }
        case kIoctlBitness: {
            status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &out, nullptr);
            if (!NT_SUCCESS(status)) {
                WdfRequestComplete(request, status);
                return;
            }
            ULONG bits = WdfRequestIsFrom32BitProcess(request) ? 32 : 64;
            std::memcpy(out, &bits, sizeof bits);
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof bits);
            return;
        }
        case kIoctlTwice:
            WdfRequestComplete(request, STATUS_SUCCESS);
            WdfRequestComplete(request, STATUS_SUCCESS);
            return;
        case kIoctlRelaySignal:
            // The first delivery comes from the default queue and is forwarded; the relay queue
            // then calls onIoctl again with the same request, queue equals ctx->relay, and control
            // falls through to the signalling code. Without this test the second delivery would be
            // forwarded to the queue it came from.
            if (queue != ctx->relay) {
                status = WdfRequestForwardToIoQueue(request, ctx->relay);
                if (!NT_SUCCESS(status)) WdfRequestComplete(request, status);
                return;
            }
            [[fallthrough]];
        case kIoctlSignal: {
            status = WdfRequestRetrieveInputBuffer(request, sizeof(ULONG64), &in, nullptr);
            if (NT_SUCCESS(status)) {
                ULONG64 value;
                // The handle travels as 64 bits whatever the sender's pointer size, so 32-bit and
                // 64-bit senders use the same input layout.
                std::memcpy(&value, in, sizeof value);
                PVOID event = nullptr;
                // UserMode has the handle's granted access checked, and the object type rejects
                // handles to anything but an event. A handle without EVENT_MODIFY_STATE fails
                // here, and its status is what the sender gets.
                status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                                                   EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event,
                                                   nullptr);
                if (NT_SUCCESS(status)) {
                    KeSetEvent(static_cast<PRKEVENT>(event), 0, FALSE);
                    // Balances the reference taken above, which keeps the event alive during
                    // KeSetEvent even if the sender closes its handle meanwhile.
                    ObfDereferenceObject(event);
                }
            }
            WdfRequestComplete(request, status);
            return;
        }
        case kIoctlContext: {
            status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &out, nullptr);
            if (!NT_SUCCESS(status)) {
                WdfRequestComplete(request, status);
                return;
            }
            // The accessor returns null when the request has no RequestContext. The answer is
            // worked out before value is set to 7, so a new, zeroed context reports 1, and a
            // context that came through here before without being zeroed reports 2.
            RequestContext* rc = getRequestContext(request);
            ULONG seen = rc == nullptr ? 0 : rc->value == 0 ? 1 : 2;
            if (rc != nullptr) rc->value = 7;
            std::memcpy(out, &seen, sizeof seen);
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, sizeof seen);
            return;
        }
        case kIoctlKeep:
            ctx->kept = request;
            return;
        case kIoctlUseCompleted: {
            WdfObjectReference(request);
            WdfRequestComplete(request, STATUS_SUCCESS);
            WDF_REQUEST_PARAMETERS parameters;
            WdfRequestGetParameters(request, &parameters);
            WdfObjectDereference(request);
            (void)WdfRequestGetIoQueue(request);
            return;
        }
        default:
            // kIoctlNeedsWrite and kIoctlDirect have no case above, so they end here too if they
            // are delivered.
            WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
            return;
    }
}

EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE onCancelled;
// Runs for requests cancelled while still waiting in the default queue. Registering it makes the
// driver responsible for completing them.
VOID onCancelled(WDFQUEUE, WDFREQUEST request) {
    g_log.push_back("CanceledOnQueue");
    WdfRequestComplete(request, STATUS_CANCELLED);
}

EVT_WDF_IO_QUEUE_IO_STOP onIoStop;
VOID onIoStop(WDFQUEUE, WDFREQUEST request, ULONG flags) {
    g_log.push_back("IoStop(" + std::to_string(flags) + ")");
    // FALSE leaves the request with the driver instead of returning it to the queue. Without the
    // acknowledgement the framework's stop waits until the request is completed.
    if (g_knobs.acknowledgeStop) WdfRequestStopAcknowledge(request, FALSE);
}

EVT_WDF_IO_QUEUE_IO_RESUME onIoResume;
VOID onIoResume(WDFQUEUE, WDFREQUEST) {
    g_log.push_back("IoResume");
}

EVT_WDF_DRIVER_DEVICE_ADD onAdd;
NTSTATUS onAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    // A failure here returns before a device exists. The init settings below must come before
    // WdfDeviceCreate, which consumes init.
    NTSTATUS status = logged("DeviceAdd");
    if (!NT_SUCCESS(status)) return status;
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = onPrepare;
    pnp.EvtDeviceReleaseHardware = onRelease;
    pnp.EvtDeviceD0Entry = onD0Entry;
    pnp.EvtDeviceD0Exit = onD0Exit;
    pnp.EvtDeviceSelfManagedIoInit = onSmioInit;
    pnp.EvtDeviceSelfManagedIoSuspend = onSmioSuspend;
    pnp.EvtDeviceSelfManagedIoRestart = onSmioRestart;
    pnp.EvtDeviceSelfManagedIoFlush = onSmioFlush;
    pnp.EvtDeviceSelfManagedIoCleanup = onSmioCleanup;
    pnp.EvtDeviceSurpriseRemoval = onSurpriseRemoval;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);

    WDF_FILEOBJECT_CONFIG files;
    WDF_FILEOBJECT_CONFIG_INIT(&files, onFileCreate, onFileClose, onFileCleanup);
    WdfDeviceInitSetFileObjectConfig(init, &files, WDF_NO_OBJECT_ATTRIBUTES);
    WdfDeviceInitSetIoType(init, WdfDeviceIoBuffered);
    WDF_OBJECT_ATTRIBUTES requests;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requests, RequestContext);
    // Gives the requests the framework creates for this device a RequestContext, which
    // kIoctlContext looks for.
    WdfDeviceInitSetRequestAttributes(init, &requests);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DeviceContext);
    WDFDEVICE device;
    status = WdfDeviceCreate(&init, &attributes, &device);
    if (!NT_SUCCESS(status)) return status;
    DeviceContext* ctx = getContext(device);

    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = onIoctl;
    queue.EvtIoCanceledOnQueue = onCancelled;
    if (g_knobs.stopCallbacks) {
        queue.EvtIoStop = onIoStop;
        queue.EvtIoResume = onIoResume;
    }
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status)) return status;

    WDF_IO_QUEUE_CONFIG manual;
    // A manual queue has no dispatch callback: requests stay until kIoctlRelease retrieves one or
    // they are cancelled.
    WDF_IO_QUEUE_CONFIG_INIT(&manual, WdfIoQueueDispatchManual);
    status = WdfIoQueueCreate(device, &manual, WDF_NO_OBJECT_ATTRIBUTES, &ctx->pending);
    if (!NT_SUCCESS(status)) return status;

    WDF_IO_QUEUE_CONFIG relay;
    WDF_IO_QUEUE_CONFIG_INIT(&relay, WdfIoQueueDispatchParallel);
    relay.EvtIoDeviceControl = onIoctl;
    status = WdfIoQueueCreate(device, &relay, WDF_NO_OBJECT_ATTRIBUTES, &ctx->relay);
    if (!NT_SUCCESS(status)) return status;

    WDF_OBJECT_ATTRIBUTES owned;
    WDF_OBJECT_ATTRIBUTES_INIT(&owned);
    // Makes the device own the timer and the lock, so both are deleted with it. onTimer relies on
    // the same parent to find the context.
    owned.ParentObject = device;
    WDF_TIMER_CONFIG timer;
    // A period of 10 ms. Creation does not start the timer; it runs after WdfTimerStart is called
    // on ctx->timer.
    WDF_TIMER_CONFIG_INIT_PERIODIC(&timer, onTimer, 10);
    status = WdfTimerCreate(&timer, &owned, &ctx->timer);
    if (!NT_SUCCESS(status)) return status;
    status = WdfSpinLockCreate(&owned, &ctx->lock);
    if (!NT_SUCCESS(status)) return status;

    if (g_knobs.createInterface) status = WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr);
    return status;
}

EVT_WDF_DRIVER_UNLOAD onUnload;
VOID onUnload(WDFDRIVER) {
    g_log.push_back("DriverUnload");
}

}  // namespace

// Returns the live object, so changes through the reference take effect at the next read. reset()
// assigns in place, and references held by a test stay valid.
Knobs& knobs() {
    return g_knobs;
}
std::vector<std::string>& log() {
    return g_log;
}
void reset() {
    g_knobs = Knobs{};
    g_log.clear();
}

DeviceContext* contextOf(WDFDEVICE device) {
    return getContext(device);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, onAdd);
    config.EvtDriverUnload = onUnload;
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

}  // namespace sample
