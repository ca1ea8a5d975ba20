// Queues: enqueue, presentation, power holding, manual retrieval, find,
// cancellation and purge. Any IRQL <= DISPATCH_LEVEL; purge PASSIVE_LEVEL.
#include "queue.h"

#include <algorithm>

#include "control/machine.h"
#include "control/process.h"
#include "callercontext.h"
#include "control/verifier.h"
#include "device.h"
#include "fileobject.h"

namespace wdfsim {

namespace {

// Decides whether a driver's handler may be called on the spot. dispatch() posts itself to the
// machine otherwise, so a driver that releases a request under its own spin lock does not get the
// next request's handler run inside that lock.
bool canPresentHere() {
    return kmachine::currentIrql() == PASSIVE_LEVEL && kmachine::spinLocksHeld() == 0;
}

}  // namespace

// PowerManaged has three values, and only an explicit WdfFalse opts out: WdfUseDefault gives a
// power-managed queue.
Queue::Queue(Device* device_, const WDF_IO_QUEUE_CONFIG& config_)
    : Object(ObjectType::Queue, !config_.DefaultQueue),
      device(device_),
      config(config_),
      powerManaged(config_.PowerManaged != WdfFalse) {}

// Only accepting_ and deletion refuse a request; a stopped or power-held queue still takes it and
// lets it wait. The forwarded flag does no more than choose the status of a refusal.
NTSTATUS Queue::enqueue(Request& request, bool forwarded) {
    {
        std::lock_guard g(frameworkLock());
        if (!accepting_ || deleted()) return forwarded ? STATUS_WDF_BUSY : STATUS_INVALID_DEVICE_STATE;
        // This reference belongs to waiting_. Whoever takes the request out of that list must drop
        // it, after the last use that depends on it.
        request.reference();
        reference();  // the request's queue pointer keeps the queue's memory
        request.queue = this;
        request.state = Request::State::Queued;
        waiting_.push_back(&request);
    }
    // A handler may run, and even complete the request, before this call returns, so a caller that
    // needs the request afterwards must hold a reference of its own.
    dispatch();
    return STATUS_SUCCESS;
}

void Queue::dispatch() {
    // Requests in a manual queue stay in waiting_ until retrieveNext() or retrieveFound() takes
    // them, or until they are cancelled.
    if (config.DispatchType == WdfIoQueueDispatchManual) return;
    if (!canPresentHere()) {
        // Keeps the queue's memory until the posted event has run. If the queue is deleted in
        // between, the deleted() test in the loop below ends that run without presenting anything.
        reference();
        kmachine::Machine::current().post(
            kmachine::Machine::current().now(), PASSIVE_LEVEL, "wdf.queue.dispatch",
            [](void* q) {
                Queue* queue = static_cast<Queue*>(q);
                queue->dispatch();
                queue->dereference();
            },
            this);
        return;
    }
    // Each pass tests everything again because the lock is dropped around the handler, which may
    // stop the queue, release its request or cause others to arrive.
    for (;;) {
        Request* next = nullptr;
        {
            std::lock_guard g(frameworkLock());
            if (!dispatching_ || powerHeld_ || waiting_.empty() || deleted()) return;
            ULONG limit = config.DispatchType == WdfIoQueueDispatchSequential
                              ? 1
                              : config.Settings.Parallel.NumberOfPresentedRequests;
            // A limit of 0 means no limit. A sequential queue has limit 1: if the handler keeps
            // its request, the next pass finds one owned and returns, and driverReleased() resumes
            // the presenting later. With a limit of 4, a fifth request waits until one of the four
            // is released.
            if (limit != 0 && owned_.size() >= limit) return;
            next = waiting_.front();
            waiting_.pop_front();
            // Done under the same lock as the pop, so no other holder of the lock sees the request
            // in neither list.
            took(*next);
        }
        // The driver owns it now; the framework keeps no reference while it runs, so a request
        // completed from elsewhere during the callback (cancelled in a queue it was forwarded to)
        // is freed at once, as it would be without the framework.
        next->dereference();
        present(*next);
    }
}

// Calls the handler for the request's type, else EvtIoDefault, else fails the request. The handler
// may complete and free the request, so nothing here touches it once a handler has returned.
void Queue::present(Request& request) {
    kmachine::ProcessScope scope(presentationProcess(request));
    WDFQUEUE q = wdfHandle();
    WDFREQUEST r = request.wdfHandle();
    switch (request.type) {
        case WdfRequestTypeDeviceControl:
            if (config.EvtIoDeviceControl != nullptr) {
                kmachine::ReturnLevelCheck check("EvtIoDeviceControl");
                config.EvtIoDeviceControl(q, r, request.outputLength, request.inputLength,
                                          request.ioControlCode);
                return;
            }
            break;
        case WdfRequestTypeDeviceControlInternal:
            if (config.EvtIoInternalDeviceControl != nullptr) {
                kmachine::ReturnLevelCheck check("EvtIoInternalDeviceControl");
                config.EvtIoInternalDeviceControl(q, r, request.outputLength, request.inputLength,
                                                  request.ioControlCode);
                return;
            }
            break;
        case WdfRequestTypeRead:
            if (config.EvtIoRead != nullptr) {
                kmachine::ReturnLevelCheck check("EvtIoRead");
                // A read carries its length as the output size, because the data goes to the
                // sender; a write below passes the input size.
                config.EvtIoRead(q, r, request.outputLength);
                return;
            }
            break;
        case WdfRequestTypeWrite:
            if (config.EvtIoWrite != nullptr) {
                kmachine::ReturnLevelCheck check("EvtIoWrite");
                config.EvtIoWrite(q, r, request.inputLength);
                return;
            }
            break;
        default:
            break;
    }
    // Reached by types without a case above and by those whose own handler is null.
    if (config.EvtIoDefault != nullptr) {
        kmachine::ReturnLevelCheck check("EvtIoDefault");
        config.EvtIoDefault(q, r);
        return;
    }
    // No handler for this type: the framework fails it.
    completeIoRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0, "queue without a handler");
}

// The caller holds the framework lock and has already removed the request from waiting_. owned_
// takes no reference, so the request must leave through driverReleased() or a requeue before its
// memory goes.
void Queue::took(Request& request) {
    request.state = Request::State::Owned;
    request.stopAcknowledged = false;
    owned_.push_back(&request);
}

// The counterpart of took(): removes the request from owned_, then lets whatever waited for that
// go on, namely a pending stop callback, a synchronous purge and the next presentation. A request
// that is not in owned_ is tolerated.
void Queue::driverReleased(Request& request) {
    PFN_WDF_IO_QUEUE_STATE stopped = nullptr;
    WDFCONTEXT stoppedContext = nullptr;
    {
        std::lock_guard g(frameworkLock());
        auto it = std::find(owned_.begin(), owned_.end(), &request);
        if (it != owned_.end()) owned_.erase(it);
        // acknowledged_ counts a part of owned_ and must shrink with it. With one acknowledged
        // request released and the count left at 1, unacknowledged() would compute 0 - 1, wrap
        // around, and powerIdle() would stay false.
        if (request.stopAcknowledged && acknowledged_ > 0) acknowledged_--;
        request.stopAcknowledged = false;
        if (owned_.empty() && stopComplete_ != nullptr) {
            // Taken and cleared under the lock so that one stop() gets one callback; it is called
            // after the lock is released, since the driver may call back into the queue.
            stopped = stopComplete_;
            stoppedContext = stopContext_;
            stopComplete_ = nullptr;
        }
    }
    if (stopped != nullptr) stopped(wdfHandle(), stoppedContext);
    kmachine::Machine::current().wakeWaiters();
    dispatch();
}

// Does not lift a power hold: requests that waited while the queue was stopped are presented at
// once only if powerHeld_ is clear, otherwise by powerResume().
void Queue::start() {
    {
        std::lock_guard g(frameworkLock());
        accepting_ = true;
        dispatching_ = true;
    }
    dispatch();
}

// Ends presentation but goes on accepting requests. The callback runs here when the driver owns
// nothing, else from the driverReleased() call that empties owned_.
void Queue::stop(PFN_WDF_IO_QUEUE_STATE stopComplete, WDFCONTEXT context) {
    bool now;
    {
        std::lock_guard g(frameworkLock());
        dispatching_ = false;
        now = owned_.empty();
        if (!now) {
            stopComplete_ = stopComplete;
            stopContext_ = context;
        }
    }
    if (now && stopComplete != nullptr) stopComplete(wdfHandle(), context);
}

void Queue::powerResume() {
    std::vector<Request*> resumed;
    const PFN_WDF_IO_QUEUE_IO_RESUME resume = config.EvtIoResume;  // set once, at the queue's creation
    {
        std::lock_guard g(frameworkLock());
        if (!powerManaged) return;
        powerHeld_ = false;
        for (Request* r : owned_)
            if (r->stopAcknowledged) {
                r->stopAcknowledged = false;
                if (resume != nullptr) {
                    // The callbacks run after the lock is dropped, and one of them may complete
                    // another request on the list; the reference keeps that one's memory valid.
                    r->reference();
                    resumed.push_back(r);
                }
            }
        // The loop has cleared every flag this count stood for, so both go back to zero together.
        acknowledged_ = 0;
    }
    for (Request* r : resumed) {
        kmachine::ReturnLevelCheck check("EvtIoResume");
        if (resume != nullptr) resume(wdfHandle(), r->wdfHandle());  // listed only when set
        r->dereference();
    }
    dispatch();
}

// Holds a power-managed queue, cancels the waiting requests on a purge, and tells the driver of
// each owned request it has not yet acknowledged. It does not wait for the driver; powerIdle()
// tells when that is done.
void Queue::powerStop(bool purge) {
    std::deque<Request*> victims;
    std::vector<Request*> told;
    {
        std::lock_guard g(frameworkLock());
        if (powerManaged) powerHeld_ = true;
        if (purge) {
            accepting_ = false;
            victims.swap(waiting_);
            for (Request* r : victims) r->cancelled = true;
        }
        if (config.EvtIoStop != nullptr)
            for (Request* r : owned_)
                if (!r->stopAcknowledged) {
                    r->reference();
                    told.push_back(r);
                }
    }
    for (Request* r : victims) {
        cancelled(*r);
        r->dereference();
    }
    const ULONG action = purge ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
    for (Request* r : told) {
        bool stillOwned;
        {
            // An earlier EvtIoStop call may have completed, requeued or forwarded this request, so
            // its ownership is checked again just before its own call.
            std::lock_guard g(frameworkLock());
            stillOwned =
                r->queue == this && (r->state == Request::State::Owned || r->state == Request::State::Sent);
        }
        if (stillOwned) {
            kmachine::ProcessScope scope(r->process);
            kmachine::ReturnLevelCheck check("EvtIoStop");
            config.EvtIoStop(wdfHandle(), r->wdfHandle(), action);
        }
        r->dereference();
    }
}

// The caller holds the framework lock. With three owned requests of which one is acknowledged the
// result is 2.
ULONG Queue::unacknowledged() const {
    return static_cast<ULONG>(owned_.size()) - acknowledged_;
}

// True also while the driver still owns requests, provided it has acknowledged the stop for each
// of them.
bool Queue::powerIdle() const {
    std::lock_guard g(frameworkLock());
    return unacknowledged() == 0;
}

// With requeue the request goes back to waiting_ and is presented anew later; without it the
// driver keeps the request, which merely stops counting against powerIdle().
void Queue::acknowledgeStop(Request& request, bool requeue) {
    {
        std::lock_guard g(frameworkLock());
        // Refusing a second acknowledgement keeps acknowledged_ from counting one request twice.
        if (request.queue != this || request.state != Request::State::Owned || request.stopAcknowledged) {
            kmachine::verify(kmachine::Rule::InvalidParameter, "WdfRequestStopAcknowledge",
                             describe(request) + " is not a request the driver owns from a stopping queue");
            return;
        }
        if (requeue) {
            auto it = std::find(owned_.begin(), owned_.end(), &request);
            if (it != owned_.end()) owned_.erase(it);
            request.reference();  // the queue's, while it waits
            request.state = Request::State::Queued;
            // At the front, because it was presented before those that still wait.
            waiting_.push_front(&request);
        } else {
            request.stopAcknowledged = true;
            acknowledged_++;
        }
    }
    // Either way unacknowledged() has dropped by one, which a waiter on powerIdle() must look at
    // again.
    kmachine::Machine::current().wakeWaiters();
    if (requeue) dispatch();
}

// Called without the lock, while the caller still holds the reference waiting_ had. Both ways pass
// through took(), so the request counts as owned until it is released and a synchronous purge
// waits for it too.
void Queue::cancelled(Request& request) {
    // The request has left waiting_; it is the driver's (EvtIoCanceledOnQueue)
    // or the framework completes it.
    if (config.EvtIoCanceledOnQueue != nullptr) {
        {
            std::lock_guard g(frameworkLock());
            took(request);
        }
        kmachine::ProcessScope scope(request.process);
        kmachine::ReturnLevelCheck check("EvtIoCanceledOnQueue");
        config.EvtIoCanceledOnQueue(wdfHandle(), request.wdfHandle());
    } else {
        {
            std::lock_guard g(frameworkLock());
            took(request);
        }
        completeIoRequest(request, STATUS_CANCELLED, 0, "request cancelled in its queue");
    }
}

// False means the request is not waiting here, for instance because the driver already has it.
// Search and removal share one lock hold, so dispatch() and a cancel cannot both take the same
// request.
bool Queue::cancelWaiting(Request& request) {
    {
        std::lock_guard g(frameworkLock());
        auto it = std::find(waiting_.begin(), waiting_.end(), &request);
        if (it == waiting_.end()) return false;
        waiting_.erase(it);
        request.cancelled = true;
    }
    cancelled(request);
    request.dereference();
    return true;
}

void Queue::cancelFile(FileObject* file) {
    // One request per lock hold, searching from the start each time: the cancel callback runs
    // unlocked and may change waiting_, which would invalidate a kept iterator.
    for (;;) {
        Request* victim = nullptr;
        {
            std::lock_guard g(frameworkLock());
            auto it = std::find_if(waiting_.begin(), waiting_.end(),
                                   [file](Request* r) { return r->file == file; });
            if (it == waiting_.end()) return;
            victim = *it;
            waiting_.erase(it);
            victim->cancelled = true;
        }
        cancelled(*victim);
        victim->dereference();
    }
}

// Closes the queue, cancels what waits, then blocks until the driver has released everything it
// owns, including requests just handed to EvtIoCanceledOnQueue. start() opens the queue again.
void Queue::purgeSynchronously() {
    std::deque<Request*> victims;
    {
        std::lock_guard g(frameworkLock());
        accepting_ = false;
        dispatching_ = false;
        victims.swap(waiting_);
    }
    for (Request* r : victims) {
        cancelled(*r);
        r->dereference();
    }
    if (!kmachine::requireIrql(PASSIVE_LEVEL, "WdfIoQueuePurgeSynchronously")) return;
    kmachine::Machine::current().waitUntil(
        [this] {
            std::lock_guard g(frameworkLock());
            return owned_.empty();
        },
        std::nullopt, "WdfIoQueuePurgeSynchronously");
}

// Unlike purgeSynchronously() this neither waits for owned requests nor clears dispatching_.
void Queue::purgeForRemoval() {
    std::deque<Request*> victims;
    {
        std::lock_guard g(frameworkLock());
        accepting_ = false;
        victims.swap(waiting_);
    }
    for (Request* r : victims) {
        {
            std::lock_guard g(frameworkLock());
            r->cancelled = true;
        }
        cancelled(*r);
        r->dereference();
    }
}

// The flags are independent and combine. A running queue with nothing waiting and one request at
// the driver reports accept, dispatch and no-requests, but not driver-no-requests. A power hold
// removes the dispatch flag even though dispatching_ stays set.
WDF_IO_QUEUE_STATE Queue::state(ULONG* queued, ULONG* driverOwned) const {
    std::lock_guard g(frameworkLock());
    int s = 0;
    if (accepting_) s |= WdfIoQueueAcceptRequests;
    if (dispatching_ && !powerHeld_) s |= WdfIoQueueDispatchRequests;
    if (waiting_.empty()) s |= WdfIoQueueNoRequests;
    if (owned_.empty()) s |= WdfIoQueueDriverNoRequests;
    if (powerHeld_) s |= WdfIoQueuePnpHeld;
    if (queued != nullptr) *queued = static_cast<ULONG>(waiting_.size());
    if (driverOwned != nullptr) *driverOwned = static_cast<ULONG>(owned_.size());
    return static_cast<WDF_IO_QUEUE_STATE>(s);
}

NTSTATUS Queue::retrieveNext(Request** request) {
    *request = nullptr;
    Request* r = nullptr;
    {
        std::lock_guard g(frameworkLock());
        // Tested before emptiness, so a stopped or held queue answers paused even when nothing
        // waits.
        if (!dispatching_ || powerHeld_) return STATUS_WDF_PAUSED;
        if (waiting_.empty()) return STATUS_NO_MORE_ENTRIES;
        r = waiting_.front();
        waiting_.pop_front();
        took(*r);
    }
    *request = r;
    r->dereference();  // the queue's reference; the request lives until completed
    return STATUS_SUCCESS;
}

// Only looks: the request found stays in waiting_ and can still be cancelled, so the driver must
// take it with retrieveFound() and be ready for STATUS_NOT_FOUND.
NTSTATUS Queue::find(Request* previous, WDFFILEOBJECT file, PWDF_REQUEST_PARAMETERS parameters,
                     Request** found) {
    *found = nullptr;
    if (config.DispatchType != WdfIoQueueDispatchManual) {
        kmachine::verify(kmachine::Rule::InvalidParameter, "WdfIoQueueFindRequest",
                         "requests are found only in a manual queue");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::lock_guard g(frameworkLock());
    size_t start = 0;
    if (previous != nullptr) {
        auto it = std::find(waiting_.begin(), waiting_.end(), previous);
        if (it == waiting_.end()) return STATUS_NOT_FOUND;
        // The search goes on behind the previous find: if that one is at index 2, it starts at 3.
        // If it has left the queue its place is lost, and the caller has to begin again with null.
        start = static_cast<size_t>(it - waiting_.begin()) + 1;
    }
    for (size_t i = start; i < waiting_.size(); ++i) {
        Request* r = waiting_[i];
        if (file != nullptr && (r->file == nullptr || r->file->wdfHandle() != file)) continue;
        if (parameters != nullptr) {
            // The structure is filter and result in one. A Type of 0 or WdfRequestTypeNoFormat
            // matches any request, but a match overwrites it, so passing the same structure again
            // searches for that type only.
            if (parameters->Type != WdfRequestTypeNoFormat && parameters->Type != 0 &&
                parameters->Type != r->type)
                continue;
            parameters->Type = r->type;
            parameters->Parameters.DeviceIoControl.IoControlCode = r->ioControlCode;
            parameters->Parameters.DeviceIoControl.InputBufferLength = r->inputLength;
            parameters->Parameters.DeviceIoControl.OutputBufferLength = r->outputLength;
        }
        r->reference();  // the caller drops it with WdfObjectDereference
        *found = r;
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_ENTRIES;
}

// Membership is tested first, so a request that has gone gives STATUS_NOT_FOUND even in a paused
// queue. The reference find() gave the caller is not touched here.
NTSTATUS Queue::retrieveFound(Request* foundRequest, Request** request) {
    *request = nullptr;
    {
        std::lock_guard g(frameworkLock());
        auto it = std::find(waiting_.begin(), waiting_.end(), foundRequest);
        if (it == waiting_.end()) return STATUS_NOT_FOUND;
        if (!dispatching_ || powerHeld_) return STATUS_WDF_PAUSED;
        waiting_.erase(it);
        took(*foundRequest);
    }
    *request = foundRequest;
    foundRequest->dereference();  // the queue's reference
    return STATUS_SUCCESS;
}

// Waiting requests are completed directly, without EvtIoCanceledOnQueue; those the driver owns are
// left to it.
void Queue::onDelete() {
    std::deque<Request*> victims;
    {
        std::lock_guard g(frameworkLock());
        accepting_ = false;
        dispatching_ = false;
        victims.swap(waiting_);
        // A queue deleted before its device (one parented to a file object) must not stay in the
        // device's list, which power changes and cleanups walk after this queue's memory is gone.
        auto& queues = device->queues;
        queues.erase(std::remove(queues.begin(), queues.end(), this), queues.end());
    }
    for (Request* r : victims) {
        {
            std::lock_guard g(frameworkLock());
            took(*r);
        }
        completeIoRequest(*r, STATUS_CANCELLED, 0, "queue deleted");
        r->dereference();
    }
}

}  // namespace wdfsim
