// Request DDIs: completion, buffers, parameters, create/reuse/send, forward.
// Any IRQL <= DISPATCH_LEVEL.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "callercontext.h"
#include "control/explorer.h"
#include "control/machine.h"
#include "control/verifier.h"
#include "device.h"
#include "driver.h"
#include "fileobject.h"
#include "iotarget.h"
#include "memory.h"
#include "queue.h"
#include "request.h"

namespace wdfsim {

// Completion runs in two phases. Under frameworkLock the request is checked, marked Completed and
// detached from its queue; then, with the lock released, the completion callback, the queue and
// finally the object's own deletion follow. A refused completion changes nothing.
void completeIoRequest(Request& request, NTSTATUS status, ULONG_PTR information, const char* place) {
    Queue* queue = nullptr;
    {
        std::lock_guard g(frameworkLock());
        if (request.origin() != Request::Origin::Io) {
            kmachine::verify(kmachine::Rule::InvalidParameter, place,
                             describe(request) + " was created by the driver: delete it, do not complete it");
            return;
        }
        // Tested before the general ownership check so that a second completion gets its own
        // message instead of the queued or sent one.
        if (request.state == Request::State::Completed) {
            kmachine::verify(kmachine::Rule::InvalidParameter, place, describe(request) + " completed twice");
            return;
        }
        if (request.state != Request::State::Owned) {
            kmachine::verify(
                kmachine::Rule::InvalidParameter, place,
                describe(request) + " completed while the driver does not own it (queued or sent)");
            return;
        }
        // Too large a count is reported and then clamped, so the sender is not told of bytes
        // beyond its buffer: with outputLength 16 and information 20, 16 is recorded.
        if (information > request.outputLength && request.type == WdfRequestTypeDeviceControl) {
            kmachine::verify(kmachine::Rule::InvalidParameter, place,
                             describe(request) + " completed with more bytes than its output buffer holds");
            information = request.outputLength;
        }
        // The state changes in the same locked section that tested it, so of two threads racing to
        // complete one request, one finds Owned and the other finds Completed.
        request.state = Request::State::Completed;
        request.status = status;
        request.information = information;
        // The pointer is moved out and cleared here, leaving this function to release the queue
        // below. It is null for a request that has no queue.
        queue = request.queue;
        request.queue = nullptr;
    }
    // Runs after status and information are final, and before the queue learns that the request
    // has left the driver.
    if (request.onIoCompleted != nullptr) request.onIoCompleted(request, request.onIoCompletedContext);
    if (queue != nullptr) {
        // The queue is still used by driverReleased, so its reference may be dropped only
        // afterwards.
        queue->driverReleased(request);
        queue->dereference();
    }
    // Must stay last: unless someone holds a reference, the request may be gone after this call.
    request.deleteByFramework();
}

}  // namespace wdfsim

using namespace wdfsim;

VOID WdfRequestComplete(WDFREQUEST Request_, NTSTATUS Status) {
    // The schedule point comes before the handle lookup, so the lookup sees whatever other threads
    // did at that point.
    if (kmachine::activeExplorer() != nullptr) kmachine::schedulePoint(kmachine::Point::RequestComplete);
    // A completed request still referenced is reported by completeIoRequest, as completed twice.
    wdfsim::Request* r = wdfsim::Request::fromReferenced(Request_, "WdfRequestComplete");
    if (r == nullptr) return;
    ULONG_PTR information;
    {
        std::lock_guard g(frameworkLock());
        // Uses the count stored by WdfRequestSetInformation, or 0 if none was set. It is copied
        // out because completeIoRequest takes frameworkLock itself.
        information = r->information;
    }
    completeIoRequest(*r, Status, information, "WdfRequestComplete");
}

// The count passed here replaces one stored earlier with WdfRequestSetInformation.
VOID WdfRequestCompleteWithInformation(WDFREQUEST Request_, NTSTATUS Status, ULONG_PTR Information) {
    if (kmachine::activeExplorer() != nullptr) kmachine::schedulePoint(kmachine::Point::RequestComplete);
    wdfsim::Request* r = wdfsim::Request::fromReferenced(Request_, "WdfRequestCompleteWithInformation");
    if (r != nullptr) completeIoRequest(*r, Status, Information, "WdfRequestCompleteWithInformation");
}

// Only stores the value. For a device control request, the comparison with the output length
// happens at completion.
VOID WdfRequestSetInformation(WDFREQUEST Request_, ULONG_PTR Information) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestSetInformation");
    if (r == nullptr) return;
    std::lock_guard g(frameworkLock());
    r->information = Information;
}

ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request_) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestGetInformation");
    if (r == nullptr) return 0;
    std::lock_guard g(frameworkLock());
    return r->information;
}

// After WdfRequestSend returns FALSE for a bad target or bad options, the reason is read here. A
// bad request handle gives STATUS_INVALID_PARAMETER, which can also be a stored status.
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request_) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestGetStatus");
    if (r == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard g(frameworkLock());
    return r->status;
}

// Common path of the buffer and memory DDIs. Both outputs are cleared first, so a failure leaves a
// null buffer and zero length. The pointer refers to the request's own storage and must not be
// used after completion.
static NTSTATUS retrieveBuffer(WDFREQUEST Request_, size_t minimum, PVOID* Buffer, size_t* Length, bool input,
                               const char* place) {
    if (Buffer != nullptr) *Buffer = nullptr;
    if (Length != nullptr) *Length = 0;
    wdfsim::Request* r = wdfsim::Request::from(Request_, place);
    if (r == nullptr || Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard g(frameworkLock());
    // Only a presented request the driver currently owns qualifies. One that is back in a queue is
    // refused, as is one the driver created.
    if (r->origin() != wdfsim::Request::Origin::Io || r->state != wdfsim::Request::State::Owned) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         describe(*r) + " is not a request the driver owns");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (r->type != WdfRequestTypeDeviceControl && r->type != WdfRequestTypeDeviceControlInternal)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Buffered I/O: both directions share the system buffer; each is as long
    // as the application said.
    size_t length = input ? r->inputLength : r->outputLength;
    // An empty buffer fails even for a minimum of 0. With inputLength 4, a minimum of 8 fails and
    // a minimum of 4 succeeds with Length 4.
    if (length == 0 || length < minimum) return STATUS_BUFFER_TOO_SMALL;
    *Buffer = r->systemBuffer.data();
    if (Length != nullptr) *Length = length;
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request_, size_t MinimumRequiredSize, PVOID* Buffer,
                                       size_t* Length) {
    return retrieveBuffer(Request_, MinimumRequiredSize, Buffer, Length, true,
                          "WdfRequestRetrieveInputBuffer");
}

// Output shares its storage with the input, so writing here overwrites input bytes; a driver must
// read or copy what it needs first.
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request_, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length) {
    return retrieveBuffer(Request_, MinimumRequiredSize, Buffer, Length, false,
                          "WdfRequestRetrieveOutputBuffer");
}

// Wraps the buffer that retrieveBuffer finds in a new memory object, so the same ownership and
// type rules apply. Each successful call creates another object.
static NTSTATUS retrieveMemory(WDFREQUEST Request_, WDFMEMORY* Memory, bool input, const char* place) {
    if (Memory != nullptr) *Memory = nullptr;
    PVOID buffer = nullptr;
    size_t length = 0;
    // A minimum of 1 accepts a buffer of any length except zero, which retrieveBuffer refuses
    // anyway.
    NTSTATUS status = retrieveBuffer(Request_, 1, &buffer, &length, input, place);
    if (!NT_SUCCESS(status)) return status;
    wdfsim::Request* r = wdfsim::Request::from(Request_, place);
    NTSTATUS s;
    wdfsim::Memory* m =
        createObject<wdfsim::Memory>(&s, nullptr, nullptr, r, place, buffer, length, false, 0);
    if (m == nullptr) return s;
    *Memory = m->wdfHandle();
    return STATUS_SUCCESS;
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request_, WDFMEMORY* Memory) {
    return retrieveMemory(Request_, Memory, true, "WdfRequestRetrieveInputMemory");
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request_, WDFMEMORY* Memory) {
    return retrieveMemory(Request_, Memory, false, "WdfRequestRetrieveOutputMemory");
}

// On a bad handle Parameters is left untouched, since the call returns before initialising it.
VOID WdfRequestGetParameters(WDFREQUEST Request_, PWDF_REQUEST_PARAMETERS Parameters) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestGetParameters");
    if (r == nullptr || Parameters == nullptr) return;
    std::lock_guard g(frameworkLock());
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    Parameters->Type = r->type;
    // The DeviceIoControl member is filled whatever the type is, so callers should look at Type
    // before trusting these fields.
    Parameters->Parameters.DeviceIoControl.IoControlCode = r->ioControlCode;
    Parameters->Parameters.DeviceIoControl.InputBufferLength = r->inputLength;
    Parameters->Parameters.DeviceIoControl.OutputBufferLength = r->outputLength;
}

// Null means either a bad handle or a request without a file object, so callers must test the
// result.
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request_) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestGetFileObject");
    if (r == nullptr) return nullptr;
    std::lock_guard g(frameworkLock());
    return r->file != nullptr ? r->file->wdfHandle() : nullptr;
}

BOOLEAN WdfRequestIsFrom32BitProcess(WDFREQUEST Request_) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestIsFrom32BitProcess");
    if (r == nullptr) return FALSE;
    std::lock_guard g(frameworkLock());
    return r->from32BitProcess ? TRUE : FALSE;
}

KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST Request_) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestGetRequestorMode");
    if (r == nullptr) return KernelMode;
    std::lock_guard g(frameworkLock());
    return r->requestorMode;
}

// Null also for a request that has no queue, such as one the driver created or one not queued yet.
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request_) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestGetIoQueue");
    if (r == nullptr) return nullptr;
    std::lock_guard g(frameworkLock());
    return r->queue != nullptr ? r->queue->wdfHandle() : nullptr;
}

// Moves a request the driver owns to another queue of the same device. On failure the driver still
// owns it and must complete it or try elsewhere.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST Request_, WDFQUEUE DestinationQueue) {
    const char* place = "WdfRequestForwardToIoQueue";
    wdfsim::Request* r = wdfsim::Request::from(Request_, place);
    wdfsim::Queue* q = wdfsim::Queue::from(DestinationQueue, place);
    if (r == nullptr || q == nullptr) return STATUS_INVALID_PARAMETER;
    // The source queue is remembered now because r->queue may name the destination, or be null
    // after a completion, once enqueue returns.
    wdfsim::Queue* from = nullptr;
    {
        std::lock_guard g(frameworkLock());
        // A presented request with no queue cannot be forwarded: there would be no source queue to
        // release afterwards.
        if (r->origin() != wdfsim::Request::Origin::Io || r->state != wdfsim::Request::State::Owned ||
            r->queue == nullptr)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (r->queue == q || r->queue->device != q->device) {
            kmachine::verify(kmachine::Rule::InvalidParameter, place,
                             describe(*r) + (r->queue == q ? " forwarded to the queue it is in"
                                                           : " forwarded to another device's queue"));
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        from = r->queue;
    }
    // The request stays the driver's until the destination has taken it, which presents it outside
    // its sender's context. The destination may present it at once and the driver complete it
    // there, so it is held until the source queue has let it go.
    wdfsim::leaveSenderContext(*r);
    r->reference();
    NTSTATUS status = q->enqueue(*r, true);
    // The source queue lets go only after the destination accepted. If enqueue refuses, the source
    // keeps both its record of the request and its reference.
    if (NT_SUCCESS(status)) {
        from->driverReleased(*r);
        from->dereference();
    }
    r->dereference();
    // Any success code from enqueue is reported to the driver as plain STATUS_SUCCESS.
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

// Passes the driver's answer to EvtIoStop on to the queue that presented the request. Requeue TRUE
// gives the request back to that queue; FALSE keeps it with the driver across the stop.
VOID WdfRequestStopAcknowledge(WDFREQUEST Request_, BOOLEAN Requeue) {
    const char* place = "WdfRequestStopAcknowledge";
    wdfsim::Request* r = wdfsim::Request::from(Request_, place);
    if (r == nullptr) return;
    wdfsim::Queue* q;
    {
        std::lock_guard g(frameworkLock());
        q = r->queue;
        // The reference is taken under the lock because a completion on another thread could clear
        // r->queue and drop the request's hold on the queue before acknowledgeStop runs.
        if (q != nullptr) q->reference();
    }
    if (q == nullptr) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, describe(*r) + " came from no queue");
        return;
    }
    q->acknowledgeStop(*r, Requeue != FALSE);
    q->dereference();
}

NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget_,
                          WDFREQUEST* Request_) {
    const char* place = "WdfRequestCreate";
    if (Request_ == nullptr) return STATUS_INVALID_PARAMETER;
    *Request_ = nullptr;
    wdfsim::IoTarget* target = nullptr;
    // A null target is allowed and leaves the request without a default target; a handle that is
    // given but invalid is refused.
    if (IoTarget_ != nullptr) {
        target = wdfsim::IoTarget::from(IoTarget_, place);
        if (target == nullptr) return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    // Origin::Driver decides the later rules: WdfRequestReuse accepts this request, while
    // completeIoRequest refuses it because the driver must delete it instead.
    wdfsim::Request* r =
        createObject<wdfsim::Request>(&status, "wdf.request.create", RequestAttributes, currentDriver(),
                                      place, wdfsim::Request::Origin::Driver, target);
    if (r == nullptr) return status;
    *Request_ = r->wdfHandle();
    return STATUS_SUCCESS;
}

// Prepares a driver-created request for another send. The state check and the reset share one
// locked section, so a send cannot slip in between them.
NTSTATUS WdfRequestReuse(WDFREQUEST Request_, PWDF_REQUEST_REUSE_PARAMS ReuseParams) {
    const char* place = "WdfRequestReuse";
    wdfsim::Request* r = wdfsim::Request::from(Request_, place);
    if (r == nullptr || ReuseParams == nullptr || ReuseParams->Size != sizeof(WDF_REQUEST_REUSE_PARAMS))
        return STATUS_INVALID_PARAMETER;
    std::lock_guard g(frameworkLock());
    if (r->origin() == wdfsim::Request::Origin::Io) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         describe(*r) + " was presented by the framework");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Only an idle request may be reset; a target that still has it may need the format and
    // completion data cleared below.
    if (r->state != wdfsim::Request::State::Idle) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, describe(*r) + " is still sent");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The new status comes from the caller, while the byte count, format, completion routine and
    // completion parameters go back to their initial values. The driver must therefore format the
    // request and set its routine again before the next send.
    r->status = ReuseParams->Status;
    r->information = 0;
    r->format = RequestFormat{};
    r->completionRoutine = nullptr;
    r->completionContext = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&r->completionParams);
    return STATUS_SUCCESS;
}

// Replaces any earlier routine and context together under the lock, so a reader holding it cannot
// see a mixed pair. WdfRequestReuse clears both.
VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request_, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestSetCompletionRoutine");
    if (r == nullptr) return;
    std::lock_guard g(frameworkLock());
    r->completionRoutine = CompletionRoutine;
    r->completionContext = CompletionContext;
}

// FALSE means the send failed, and the reason is in the request's status, provided the request
// handle itself was valid.
BOOLEAN WdfRequestSend(WDFREQUEST Request_, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
    if (kmachine::activeExplorer() != nullptr) kmachine::schedulePoint(kmachine::Point::RequestSend);
    constexpr std::string_view place = "WdfRequestSend";
    wdfsim::Request* r = wdfsim::Request::from(Request_, place.data());
    wdfsim::IoTarget* t = wdfsim::IoTarget::from(Target, place.data());
    if (r == nullptr) return FALSE;
    // The request is tested before the target because this failure is recorded in the request,
    // where WdfRequestGetStatus finds it.
    if (t == nullptr) {
        std::lock_guard g(frameworkLock());
        r->status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    // Options may be null. When given, its size must match exactly, otherwise the target is not
    // asked to send.
    if (Options != nullptr && Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
        std::lock_guard g(frameworkLock());
        r->status = STATUS_INFO_LENGTH_MISMATCH;
        return FALSE;
    }
    return t->send(*r, Options, place);
}

// Copies the parameters as they stand now. They are meaningful after a send has completed and
// before WdfRequestReuse resets them.
VOID WdfRequestGetCompletionParams(WDFREQUEST Request_, PWDF_REQUEST_COMPLETION_PARAMS Params) {
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestGetCompletionParams");
    if (r == nullptr || Params == nullptr) return;
    std::lock_guard g(frameworkLock());
    *Params = r->completionParams;
}

// Asks the target to cancel; TRUE reports the target's answer and does not mean the request has
// already come back.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request_) {
    if (kmachine::activeExplorer() != nullptr) kmachine::schedulePoint(kmachine::Point::RequestCancel);
    wdfsim::Request* r = wdfsim::Request::from(Request_, "WdfRequestCancelSentRequest");
    if (r == nullptr) return FALSE;
    wdfsim::IoTarget* t;
    {
        std::lock_guard g(frameworkLock());
        t = r->sentTo;
    }
    // A null target means the request is not sent, so there is nothing to cancel and the result is
    // FALSE.
    return t != nullptr && t->cancelSent(*r) ? TRUE : FALSE;
}
