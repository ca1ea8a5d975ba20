// EvtIoInCallerContext, WdfDeviceEnqueueRequest and the process a presented request runs in.
#include "callercontext.h"

#include "control/machine.h"
#include "control/process.h"
#include "control/verifier.h"
#include "device.h"
#include "fileobject.h"
#include "queue.h"

namespace wdfsim {

namespace {

// The request whose sender's I/O call the thread is in.
thread_local Request* t_submitting = nullptr;

}  // namespace

// Saves the thread's current marker as well as setting its own, so scopes nest: if a callback for
// request A sends request B on the same thread, B's scope ends by putting A back.
SenderThread::SenderThread(Request& request) : previous_(t_submitting) {
    t_submitting = &request;
}

SenderThread::~SenderThread() {
    t_submitting = previous_;
}

// Clears the marker only when it names this request, so a call from another thread, or while a
// different request is being submitted, changes nothing.
void leaveSenderContext(const Request& request) {
    if (t_submitting == &request) t_submitting = nullptr;
}

kmachine::Process* presentationProcess(const Request& request) {
    return t_submitting == &request ? request.process : nullptr;
}

bool deliverInCallerContext(Device& device, Request& request) {
    PFN_WDF_IO_IN_CALLER_CONTEXT callback = device.settings.ioInCallerContext;
    if (callback == nullptr) return false;
    {
        // Both fields must be set before the callback runs, because WdfDeviceEnqueueRequest
        // accepts the request only in this state and may be called from inside it.
        std::lock_guard g(frameworkLock());
        request.state = Request::State::Owned;
        request.inCallerContext = true;
    }
    kmachine::ProcessScope scope(presentationProcess(request));
    callDriver("EvtIoInCallerContext", callback, device.wdfHandle(), request.wdfHandle());
    return true;
}

}  // namespace wdfsim

using namespace wdfsim;

NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE Device_, WDFREQUEST Request_) {
    const char* place = "WdfDeviceEnqueueRequest";
    kmachine::requireMaxIrql(DISPATCH_LEVEL, place);
    wdfsim::Device* device = wdfsim::Device::from(Device_, place);
    wdfsim::Request* request = wdfsim::Request::from(Request_, place);
    if (device == nullptr || request == nullptr) return STATUS_INVALID_PARAMETER;
    Queue* queue = nullptr;
    {
        // The check and the clearing of inCallerContext share one lock hold, so a second enqueue
        // of the same request is rejected. The reference keeps the queue alive once the lock is
        // dropped for enqueue.
        std::lock_guard g(frameworkLock());
        if (!request->inCallerContext || request->state != Request::State::Owned ||
            request->file == nullptr || request->file->device != device) {
            kmachine::verify(
                kmachine::Rule::InvalidParameter, place,
                describe(*request) + " is not a request of this device held from EvtIoInCallerContext");
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        queue = device->defaultQueue;
        if (queue == nullptr) return STATUS_INVALID_DEVICE_STATE;
        queue->reference();
        request->inCallerContext = false;
    }
    NTSTATUS status = queue->enqueue(*request, false);
    queue->dereference();
    // A refused request goes back to the driver exactly as it was held before, so it can still be
    // completed or enqueued again. After success the request is not touched here, since the queue
    // has it.
    if (!NT_SUCCESS(status)) {
        std::lock_guard g(frameworkLock());
        request->state = Request::State::Owned;
        request->inCallerContext = true;
    }
    return status;
}
