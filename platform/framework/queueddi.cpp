// Queue DDIs. Any IRQL <= DISPATCH_LEVEL; purge PASSIVE_LEVEL.
#include "control/verifier.h"
#include "device.h"
#include "queue.h"

using namespace wdfsim;

// Builds the queue in stages: validate the config, refuse a second default queue, create the
// object, register it with the device, and only then match it to the device's power state. The
// caller's handle is written last, so a failure leaves it null.
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device_, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue_) {
    const char* place = "WdfIoQueueCreate";
    if (Queue_ != nullptr) *Queue_ = nullptr;
    wdfsim::Device* d = wdfsim::Device::from(Device_, place);
    // Size must equal the structure's size exactly, so a zeroed or uninitialised config is refused
    // before its other fields are read.
    if (d == nullptr || Config == nullptr || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG))
        return STATUS_INVALID_PARAMETER;
    if (Config->DispatchType <= WdfIoQueueDispatchInvalid || Config->DispatchType >= WdfIoQueueDispatchMax)
        return STATUS_INVALID_PARAMETER;
    // A manual queue hands out requests only through the retrieve DDIs, so a request handler here
    // could not be reached. EvtIoStop and the other callbacks that are not request handlers are
    // not tested and stay allowed.
    if (Config->DispatchType == WdfIoQueueDispatchManual &&
        (Config->EvtIoDefault || Config->EvtIoDeviceControl || Config->EvtIoRead || Config->EvtIoWrite ||
         Config->EvtIoInternalDeviceControl)) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, "a manual queue takes no request handlers");
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard g(frameworkLock());
        if (Config->DefaultQueue && d->defaultQueue != nullptr) return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status;
    wdfsim::Queue* q =
        createObject<wdfsim::Queue>(&status, "wdf.queue.create", QueueAttributes, d, place, d, *Config);
    if (q == nullptr) return status;
    bool held;
    {
        // Registration and the power check share one locked section, so the state read in held is
        // the one in force when the queue joined d->queues.
        std::lock_guard g(frameworkLock());
        if (Config->DefaultQueue) d->defaultQueue = q;
        d->queues.push_back(q);
        held = d->power != DevicePower::Working;
    }
    // A queue created outside D0 was not in the list when the device powered down, and powerHeld_
    // starts false. Without this call a power-managed queue would present requests while the
    // device is not working. The false argument asks for holding, not purging.
    if (held) q->powerStop(false);
    if (Queue_ != nullptr) *Queue_ = q->wdfHandle();
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue_) {
    wdfsim::Queue* q = wdfsim::Queue::from(Queue_, "WdfIoQueueGetDevice");
    return q != nullptr ? q->device->wdfHandle() : nullptr;
}

VOID WdfIoQueueStart(WDFQUEUE Queue_) {
    wdfsim::Queue* q = wdfsim::Queue::from(Queue_, "WdfIoQueueStart");
    if (q != nullptr) q->start();
}

// Returns without waiting for the driver's requests; StopComplete reports that moment. With a bad
// queue handle StopComplete is not called.
VOID WdfIoQueueStop(WDFQUEUE Queue_, PFN_WDF_IO_QUEUE_STATE StopComplete, WDFCONTEXT Context) {
    wdfsim::Queue* q = wdfsim::Queue::from(Queue_, "WdfIoQueueStop");
    if (q == nullptr) return;
    q->stop(StopComplete, Context);
}

// With a bad handle the result has no state flag set and neither count is written, so callers
// should initialise both.
WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE Queue_, PULONG QueueRequests, PULONG DriverRequests) {
    wdfsim::Queue* q = wdfsim::Queue::from(Queue_, "WdfIoQueueGetState");
    if (q == nullptr) return static_cast<WDF_IO_QUEUE_STATE>(0);
    return q->state(QueueRequests, DriverRequests);
}

// Waits for the requests the driver owns, so a caller that still holds one from this queue and
// completes it only afterwards would wait for itself.
VOID WdfIoQueuePurgeSynchronously(WDFQUEUE Queue_) {
    wdfsim::Queue* q = wdfsim::Queue::from(Queue_, "WdfIoQueuePurgeSynchronously");
    if (q != nullptr) q->purgeSynchronously();
}

// Looks without taking: the found request stays in the queue, and WdfIoQueueRetrieveFoundRequest
// must claim it in a second step. A null FoundRequest leaves previous null; otherwise it names the
// request found before.
NTSTATUS WdfIoQueueFindRequest(WDFQUEUE Queue_, WDFREQUEST FoundRequest, WDFFILEOBJECT FileObject,
                               PWDF_REQUEST_PARAMETERS Parameters, WDFREQUEST* OutRequest) {
    const char* place = "WdfIoQueueFindRequest";
    if (OutRequest != nullptr) *OutRequest = nullptr;
    wdfsim::Queue* q = wdfsim::Queue::from(Queue_, place);
    if (q == nullptr || OutRequest == nullptr) return STATUS_INVALID_PARAMETER;
    wdfsim::Request* previous = nullptr;
    if (FoundRequest != nullptr) {
        // Uses fromReferenced because the earlier request may have been cancelled and completed
        // while the driver kept its reference; from() would report that as misuse.
        previous = wdfsim::Request::fromReferenced(FoundRequest, place);
        if (previous == nullptr) return STATUS_INVALID_PARAMETER;
    }
    wdfsim::Request* found = nullptr;
    NTSTATUS status = q->find(previous, FileObject, Parameters, &found);
    if (NT_SUCCESS(status)) *OutRequest = found->wdfHandle();
    return status;
}

// Second half of the find sequence. The request may have left the queue since it was found, so
// success must be checked; on failure OutRequest stays null.
NTSTATUS WdfIoQueueRetrieveFoundRequest(WDFQUEUE Queue_, WDFREQUEST FoundRequest, WDFREQUEST* OutRequest) {
    const char* place = "WdfIoQueueRetrieveFoundRequest";
    if (OutRequest != nullptr) *OutRequest = nullptr;
    wdfsim::Queue* q = wdfsim::Queue::from(Queue_, place);
    wdfsim::Request* found = wdfsim::Request::fromReferenced(FoundRequest, place);
    if (q == nullptr || found == nullptr || OutRequest == nullptr) return STATUS_INVALID_PARAMETER;
    wdfsim::Request* r = nullptr;
    NTSTATUS status = q->retrieveFound(found, &r);
    if (NT_SUCCESS(status)) *OutRequest = r->wdfHandle();
    return status;
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE Queue_, WDFREQUEST* OutRequest) {
    const char* place = "WdfIoQueueRetrieveNextRequest";
    if (OutRequest != nullptr) *OutRequest = nullptr;
    wdfsim::Queue* q = wdfsim::Queue::from(Queue_, place);
    if (q == nullptr || OutRequest == nullptr) return STATUS_INVALID_PARAMETER;
    wdfsim::Request* r = nullptr;
    NTSTATUS status = q->retrieveNext(&r);
    // r is set only on success. From here the request belongs to the driver, which must complete
    // it, forward it or requeue it.
    if (NT_SUCCESS(status)) *OutRequest = r->wdfHandle();
    return status;
}
