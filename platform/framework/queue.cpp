// Queues: enqueue, presentation, power holding, manual retrieval, find,
// cancellation and purge. Any IRQL <= DISPATCH_LEVEL; purge PASSIVE_LEVEL.
#include "queue.h"

#include <algorithm>

#include "control/machine.h"
#include "control/process.h"
#include "control/verifier.h"
#include "device.h"
#include "fileobject.h"

namespace wdfsim {

namespace {

bool canPresentHere() {
    return kmachine::currentIrql() == PASSIVE_LEVEL && kmachine::spinLocksHeld() == 0;
}

}  // namespace

Queue::Queue(Device* device_, const WDF_IO_QUEUE_CONFIG& config_)
    : Object(ObjectType::Queue, !config_.DefaultQueue),
      device(device_),
      config(config_),
      powerManaged(config_.PowerManaged != WdfFalse) {}

NTSTATUS Queue::enqueue(Request& request, bool /*forwarded*/) {
    {
        std::lock_guard g(frameworkLock());
        if (!accepting_ || deleted()) return STATUS_INVALID_DEVICE_STATE;
        request.reference();
        reference();  // the request's queue pointer keeps the queue's memory
        request.queue = this;
        request.state = Request::State::Queued;
        waiting_.push_back(&request);
    }
    dispatch();
    return STATUS_SUCCESS;
}

void Queue::dispatch() {
    if (config.DispatchType == WdfIoQueueDispatchManual) return;
    if (!canPresentHere()) {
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
    for (;;) {
        Request* next = nullptr;
        {
            std::lock_guard g(frameworkLock());
            if (!dispatching_ || powerHeld_ || waiting_.empty() || deleted()) return;
            ULONG limit = config.DispatchType == WdfIoQueueDispatchSequential
                              ? 1
                              : config.Settings.Parallel.NumberOfPresentedRequests;
            if (limit != 0 && driverOwned_ >= limit) return;
            next = waiting_.front();
            waiting_.pop_front();
            next->state = Request::State::Owned;
            driverOwned_++;
        }
        present(*next);
        next->dereference();
    }
}

void Queue::present(Request& request) {
    kmachine::ProcessScope scope(request.process);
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
    if (config.EvtIoDefault != nullptr) {
        kmachine::ReturnLevelCheck check("EvtIoDefault");
        config.EvtIoDefault(q, r);
        return;
    }
    // No handler for this type: the framework fails it.
    completeIoRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0, "queue without a handler");
}

void Queue::driverReleased() {
    PFN_WDF_IO_QUEUE_STATE stopped = nullptr;
    WDFCONTEXT stoppedContext = nullptr;
    {
        std::lock_guard g(frameworkLock());
        if (driverOwned_ > 0) driverOwned_--;
        if (driverOwned_ == 0 && stopComplete_ != nullptr) {
            stopped = stopComplete_;
            stoppedContext = stopContext_;
            stopComplete_ = nullptr;
        }
    }
    if (stopped != nullptr) stopped(wdfHandle(), stoppedContext);
    kmachine::Machine::current().wakeWaiters();
    dispatch();
}

void Queue::start() {
    {
        std::lock_guard g(frameworkLock());
        accepting_ = true;
        dispatching_ = true;
    }
    dispatch();
}

void Queue::stop(PFN_WDF_IO_QUEUE_STATE stopComplete, WDFCONTEXT context) {
    bool now;
    {
        std::lock_guard g(frameworkLock());
        dispatching_ = false;
        now = driverOwned_ == 0;
        if (!now) {
            stopComplete_ = stopComplete;
            stopContext_ = context;
        }
    }
    if (now && stopComplete != nullptr) stopComplete(wdfHandle(), context);
}

void Queue::setPowerHeld(bool held) {
    {
        std::lock_guard g(frameworkLock());
        if (!powerManaged) return;
        powerHeld_ = held;
    }
    if (!held) dispatch();
}

void Queue::cancelled(Request& request) {
    // The request has left waiting_; it is the driver's (EvtIoCanceledOnQueue)
    // or the framework completes it.
    if (config.EvtIoCanceledOnQueue != nullptr) {
        {
            std::lock_guard g(frameworkLock());
            request.state = Request::State::Owned;
            driverOwned_++;
        }
        kmachine::ProcessScope scope(request.process);
        kmachine::ReturnLevelCheck check("EvtIoCanceledOnQueue");
        config.EvtIoCanceledOnQueue(wdfHandle(), request.wdfHandle());
    } else {
        {
            std::lock_guard g(frameworkLock());
            request.state = Request::State::Owned;
            driverOwned_++;
        }
        completeIoRequest(request, STATUS_CANCELLED, 0, "request cancelled in its queue");
    }
}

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
            return driverOwned_ == 0;
        },
        std::nullopt, "WdfIoQueuePurgeSynchronously");
}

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

WDF_IO_QUEUE_STATE Queue::state(ULONG* queued, ULONG* driverOwned) const {
    std::lock_guard g(frameworkLock());
    int s = 0;
    if (accepting_) s |= WdfIoQueueAcceptRequests;
    if (dispatching_ && !powerHeld_) s |= WdfIoQueueDispatchRequests;
    if (waiting_.empty()) s |= WdfIoQueueNoRequests;
    if (driverOwned_ == 0) s |= WdfIoQueueDriverNoRequests;
    if (powerHeld_) s |= WdfIoQueuePnpHeld;
    if (queued != nullptr) *queued = static_cast<ULONG>(waiting_.size());
    if (driverOwned != nullptr) *driverOwned = driverOwned_;
    return static_cast<WDF_IO_QUEUE_STATE>(s);
}

NTSTATUS Queue::retrieveNext(Request** request) {
    *request = nullptr;
    Request* r = nullptr;
    {
        std::lock_guard g(frameworkLock());
        if (!dispatching_ || powerHeld_) return STATUS_INVALID_DEVICE_STATE;
        if (waiting_.empty()) return STATUS_NO_MORE_ENTRIES;
        r = waiting_.front();
        waiting_.pop_front();
        r->state = Request::State::Owned;
        driverOwned_++;
    }
    *request = r;
    r->dereference();  // the queue's reference; the request lives until completed
    return STATUS_SUCCESS;
}

NTSTATUS Queue::find(Request* previous, WDFFILEOBJECT file, PWDF_REQUEST_PARAMETERS parameters,
                     Request** found) {
    *found = nullptr;
    std::lock_guard g(frameworkLock());
    size_t start = 0;
    if (previous != nullptr) {
        auto it = std::find(waiting_.begin(), waiting_.end(), previous);
        if (it == waiting_.end()) return STATUS_NOT_FOUND;
        start = static_cast<size_t>(it - waiting_.begin()) + 1;
    }
    for (size_t i = start; i < waiting_.size(); ++i) {
        Request* r = waiting_[i];
        if (file != nullptr && (r->file == nullptr || r->file->wdfHandle() != file)) continue;
        if (parameters != nullptr) {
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

NTSTATUS Queue::retrieveFound(Request* foundRequest, Request** request) {
    *request = nullptr;
    {
        std::lock_guard g(frameworkLock());
        auto it = std::find(waiting_.begin(), waiting_.end(), foundRequest);
        if (it == waiting_.end()) return STATUS_NOT_FOUND;
        if (!dispatching_ || powerHeld_) return STATUS_INVALID_DEVICE_STATE;
        waiting_.erase(it);
        foundRequest->state = Request::State::Owned;
        driverOwned_++;
    }
    *request = foundRequest;
    foundRequest->dereference();  // the queue's reference
    return STATUS_SUCCESS;
}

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
            r->state = Request::State::Owned;
            driverOwned_++;
        }
        completeIoRequest(*r, STATUS_CANCELLED, 0, "queue deleted");
        r->dereference();
    }
}

}  // namespace wdfsim
