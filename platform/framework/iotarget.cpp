// I/O target base: send, hold while stopped, exactly-once completion through
// the machine, synchronous sends, start/stop/cancel. Any IRQL <= DISPATCH_LEVEL;
// waiting paths PASSIVE_LEVEL.
#include "iotarget.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "control/faults.h"
#include "control/machine.h"
#include "control/verifier.h"
#include "device.h"

namespace wdfsim {

// Moves a request through one send: prepare checks and marks it, deliver hands it to the concrete
// target, complete records the result, and finishCompletion gives the request back to its sender
// from a posted call. A request sent while the target is stopped waits in held_ until start, and
// one given to the target sits in delivered_ until it has come back. Both lists and the request's
// send state are guarded by frameworkLock. prepare takes a reference on the request and one on the
// target, which finishCompletion or the rollback in deliverRegistered drops. The loopback target
// at the end answers requests itself.
IoTarget::IoTarget(Device* device, Kind kind)
    : Object(ObjectType::IoTarget, true), device_(device), kind_(kind) {}

// Completes the request on the spot. A target that keeps its own list of requests has to take the
// request off it first, as LoopbackTarget::cancel does.
void IoTarget::cancel(Request& request) {
    complete(request, STATUS_CANCELLED, 0);
}

// Validates the send and marks the request as sent in one lock hold. Every refusal returns before
// the request is changed, so its sequence number and earlier results stay as they were, which send
// relies on. held is written only when registerNow is set.
NTSTATUS IoTarget::prepare(Request& request, const char* place, bool synchronous, bool forget,
                           bool registerNow, bool ignoreTargetState, bool* held) {
    if (kmachine::injectFault("wdf.request.send", 0, request.format.length, place))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard g(frameworkLock());
    if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed || deleted())
        return STATUS_INVALID_DEVICE_STATE;
    if (request.state == Request::State::Sent) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, describe(request) + " is already sent");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A request that came from an application can be sent only while the driver owns it. Other
    // requests must be idle.
    bool ownedIo = request.origin() == Request::Origin::Io && request.state == Request::State::Owned;
    if (request.state != Request::State::Idle && !ownedIo) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         describe(request) + " is not the driver's to send (queued or completed)");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (request.deleted()) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, describe(request) + " is deleted");
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A request formatted for a particular target is refused by others; one with no target set may
    // go to any.
    if (request.format.target != nullptr && request.format.target != this)
        return STATUS_INVALID_DEVICE_REQUEST;
    request.state = Request::State::Sent;
    request.sentTo = this;
    request.targetCompleted = false;
    request.cancelRequested = false;
    request.syncDone = false;
    request.heldByTarget = false;
    // Numbers the sends of this request, so that work started for an earlier send can tell that
    // the request has since been sent again.
    request.sendSequence++;
    request.status = STATUS_PENDING;
    request.information = 0;
    WDF_REQUEST_COMPLETION_PARAMS_INIT(&request.completionParams);
    request.completionParams.Type = request.format.type;
    request.synchronous = synchronous;
    request.forget = forget;
    request.reference();  // dropped once the send has come back
    reference();          // the target outlives every send it has taken
    // Done in the same lock hold as marking it sent, so stop or cancelEverything cannot run while
    // the request is in neither list.
    if (registerNow) *held = holdOrRegister(request, ignoreTargetState);
    return STATUS_SUCCESS;
}

// The caller must hold frameworkLock. Held requests stay out of delivered_, so waitIdle does not
// wait for them.
bool IoTarget::holdOrRegister(Request& request, bool ignoreTargetState) {
    if (state_ == WdfIoTargetStopped && !ignoreTargetState) {
        request.heldByTarget = true;
        held_.push_back(&request);
        return true;
    }
    delivered_.push_back(&request);
    return false;
}

NTSTATUS IoTarget::deliverOrHold(Request& request, bool ignoreTargetState) {
    {
        std::lock_guard g(frameworkLock());
        if (holdOrRegister(request, ignoreTargetState)) return STATUS_PENDING;
    }
    return deliverRegistered(request);
}

// The request must already be in delivered_. If the target refuses it, no completion will follow,
// so this takes it off the list and undoes what prepare did.
NTSTATUS IoTarget::deliverRegistered(Request& request) {
    NTSTATUS status = deliver(request);
    if (NT_SUCCESS(status)) return status;
    // Not sent: undo as if the send had never happened.
    {
        std::lock_guard g(frameworkLock());
        auto it = std::find(delivered_.begin(), delivered_.end(), &request);
        if (it != delivered_.end()) delivered_.erase(it);
        if (request.targetCompleted) {
            kmachine::verify(kmachine::Rule::InvalidParameter, "IoTarget::deliver",
                             describe(request) + " completed by a target that refused it");
        }
        // An application's request goes back to the driver, which still has to complete it; any
        // other becomes idle and can be sent again.
        request.state =
            request.origin() == Request::Origin::Io ? Request::State::Owned : Request::State::Idle;
        request.sentTo = nullptr;
        request.status = status;
    }
    // These are the two references prepare took.
    request.dereference();
    dereference();
    return status;
}

// TRUE says the request was accepted, not that the I/O succeeded. For a synchronous send it means
// the request reached the target and came back, with its outcome in request.status.
BOOLEAN IoTarget::send(Request& request, const WDF_REQUEST_SEND_OPTIONS* options, const char* place) {
    ULONG flags = options != nullptr ? options->Flags : 0;
    if (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) {
        LONGLONG timeout = (flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) ? options->Timeout : 0;
        uint64_t before;
        {
            std::lock_guard g(frameworkLock());
            before = request.sendSequence;
        }
        (void)sendSynchronously(request, timeout, (flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0,
                                place);
        // Sent means this send reached the target and came back; a refusal
        // leaves targetCompleted false (or the sequence unchanged).
        std::lock_guard g(frameworkLock());
        // Both tests are needed. If the sequence was 7 and prepare refuses, it is still 7, while
        // targetCompleted may be true from an earlier send. If the target refuses, the sequence is
        // 8 but targetCompleted is false, because prepare cleared it.
        return request.sendSequence != before && request.targetCompleted ? TRUE : FALSE;
    }
    const bool forget = (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) != 0;
    const bool ignoreTargetState = (flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
    const bool timed = (flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) && options->Timeout != 0;
    // Without a time-out to arm in between, the request is marked sent and held or counted
    // delivered in one step.
    bool held = false;
    NTSTATUS status = prepare(request, place, false, forget, !timed, ignoreTargetState, &held);
    if (!NT_SUCCESS(status)) {
        std::lock_guard g(frameworkLock());
        request.status = status;
        return FALSE;
    }
    if (!timed) {
        if (held) return TRUE;
        return NT_SUCCESS(deliverRegistered(request)) ? TRUE : FALSE;
    }
    {
        kmachine::Machine& m = kmachine::Machine::current();
        LARGE_INTEGER t;
        t.QuadPart = options->Timeout;
        std::optional<kmachine::Time> deadline = kmachine::deadlineFromTimeout(&t, m.now());
        if (deadline) {
            // The timer's own reference, dropped at the end of runTimeout whether or not it
            // cancels anything.
            request.reference();
            request.timeoutSequence = request.sendSequence;
            // Armed before delivery, because once the target has the request it may complete and
            // be sent again, and the sequence read here would belong to another send.
            m.post(*deadline, DISPATCH_LEVEL, "wdf.request.timeout", &IoTarget::runTimeout, &request);
        }
    }
    status = deliverOrHold(request, ignoreTargetState);
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

// Cancels the send if it is still out. The target is referenced under the lock because cancelSent
// runs outside it, and a completion in between could drop the target's last reference.
void IoTarget::runTimeout(void* context) {
    Request& request = *static_cast<Request*>(context);
    IoTarget* target = nullptr;
    {
        std::lock_guard g(frameworkLock());
        if (request.state == Request::State::Sent && request.sendSequence == request.timeoutSequence &&
            !request.targetCompleted) {
            target = request.sentTo;
            target->reference();
        }
    }
    if (target != nullptr) {
        target->cancelSent(request);
        target->dereference();
    }
    request.dereference();
}

// Blocks until finishCompletion sets syncDone. A request held by a stopped target waits here too,
// until the target starts or the time-out cancels it. A timeout of zero means no limit.
NTSTATUS IoTarget::sendSynchronously(Request& request, LONGLONG timeout, bool ignoreTargetState,
                                     const char* place) {
    bool held = false;
    NTSTATUS status = prepare(request, place, true, false, true, ignoreTargetState, &held);
    if (!NT_SUCCESS(status)) {
        std::lock_guard g(frameworkLock());
        request.status = status;
        return status;
    }
    if (!held) {
        status = deliverRegistered(request);
        if (!NT_SUCCESS(status)) return status;
    }

    kmachine::Machine& m = kmachine::Machine::current();
    std::optional<kmachine::Time> deadline;
    if (timeout != 0) {
        LARGE_INTEGER t;
        t.QuadPart = timeout;
        deadline = kmachine::deadlineFromTimeout(&t, m.now());
    }
    kmachine::WaitResult r = m.waitUntil([&] { return request.syncDone; }, deadline, place);
    if (r == kmachine::WaitResult::TimedOut) {
        cancelSent(request);
        // Cancelling only asks for the request back. The target may still be using it, so the call
        // waits again, now without a deadline.
        r = m.waitUntil([&] { return request.syncDone; }, std::nullopt, place);
        std::lock_guard g(frameworkLock());
        // The status changes only if the request really ended as cancelled. One that finished with
        // success just as the time ran out keeps its success.
        if (request.status == STATUS_CANCELLED) request.status = STATUS_IO_TIMEOUT;
    }
    std::lock_guard g(frameworkLock());
    return r == kmachine::WaitResult::Satisfied ? request.status : STATUS_UNSUCCESSFUL;
}

Request* IoTarget::makeInternalRequest(NTSTATUS* status) {
    return createObject<Request>(status, nullptr, nullptr, nullptr, "internal request",
                                 Request::Origin::Internal, nullptr);
}

// Must be called with frameworkLock held. The first completion of a send wins; a later one is
// reported to the verifier and returns false, so no second completion is posted. The result goes
// into completionParams, and request.status is filled from it in finishCompletion.
bool IoTarget::recordCompletion(Request& request, NTSTATUS status, ULONG_PTR information) {
    if (request.sentTo != this || request.state != Request::State::Sent) {
        kmachine::verify(kmachine::Rule::InvalidParameter, "IoTarget::complete",
                         describe(request) + " is not sent to this target");
        return false;
    }
    if (request.targetCompleted) {
        kmachine::verify(kmachine::Rule::InvalidParameter, "IoTarget::complete",
                         describe(request) + " completed twice by its target");
        return false;
    }
    request.targetCompleted = true;
    request.completionParams.IoStatus.Status = status;
    request.completionParams.IoStatus.Information = information;
    return true;
}

void IoTarget::complete(Request& request, NTSTATUS status, ULONG_PTR information) {
    {
        std::lock_guard g(frameworkLock());
        if (!recordCompletion(request, status, information)) return;
    }
    // Posted instead of called, so the sender's routine does not run on the stack of the target
    // code that completes the request, which may be deliver itself.
    kmachine::Machine::current().post(kmachine::Machine::current().now(), DISPATCH_LEVEL,
                                      "wdf.request.completion", &IoTarget::runCompletion, &request);
}

void IoTarget::complete(Request& request, NTSTATUS status, ULONG_PTR information,
                        PWDF_USB_REQUEST_COMPLETION_PARAMS usb) {
    {
        std::lock_guard g(frameworkLock());
        request.completionParams.Type = WdfRequestTypeUsb;
        request.completionParams.Parameters.Usb.Completion = usb;
        if (!recordCompletion(request, status, information)) return;
    }
    kmachine::Machine::current().post(kmachine::Machine::current().now(), DISPATCH_LEVEL,
                                      "wdf.request.completion", &IoTarget::runCompletion, &request);
}

namespace {
std::atomic<ImmediateCompletion> g_immediate{ImmediateCompletion::Inline};
}  // namespace

void setImmediateCompletion(ImmediateCompletion mode) {
    g_immediate = mode;
}

ImmediateCompletion immediateCompletion() {
    return g_immediate.load();
}

void IoTarget::completeAtOnce(Request& request, NTSTATUS status, ULONG_PTR information,
                              PWDF_USB_REQUEST_COMPLETION_PARAMS usb) {
    if (g_immediate.load() == ImmediateCompletion::Deferred) {
        if (usb != nullptr)
            complete(request, status, information, usb);
        else
            complete(request, status, information);
        return;
    }
    {
        std::lock_guard g(frameworkLock());
        if (usb != nullptr) {
            request.completionParams.Type = WdfRequestTypeUsb;
            request.completionParams.Parameters.Usb.Completion = usb;
        }
        if (!recordCompletion(request, status, information)) return;
    }
    finishCompletion(request);
}

void IoTarget::runCompletion(void* context) {
    Request& request = *static_cast<Request*>(context);
    request.sentTo->finishCompletion(request);
}

// Everything the routine may change is read or reset under the lock first, because the routine
// runs without it and may send the request again. After the routine, the request is only
// dereferenced.
void IoTarget::finishCompletion(Request& request) {
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = nullptr;
    WDFCONTEXT routineContext = nullptr;
    bool synchronous = false;
    {
        std::lock_guard g(frameworkLock());
        auto it = std::find(delivered_.begin(), delivered_.end(), &request);
        if (it != delivered_.end()) delivered_.erase(it);
        request.status = request.completionParams.IoStatus.Status;
        request.information = request.completionParams.IoStatus.Information;
        request.state =
            request.origin() == Request::Origin::Io ? Request::State::Owned : Request::State::Idle;
        request.sentTo = nullptr;  // the routine may send it again, to any target
        synchronous = request.synchronous;
        // A synchronous sender is woken instead of called back, and a send-and-forget request has
        // no one to tell.
        if (!synchronous && !request.forget) {
            routine = request.completionRoutine;
            routineContext = request.completionContext;
        }
    }
    kmachine::Machine& m = kmachine::Machine::current();
    if (synchronous) {
        m.signal([&] { request.syncDone = true; });
    } else if (routine != nullptr) {
        kmachine::ReturnLevelCheck check("EvtRequestCompletionRoutine");
        routine(request.wdfHandle(), wdfHandle(), &request.completionParams, routineContext);
    }
    // Anyone waiting for this target to drain re-checks.
    m.wakeWaiters();
    // Together with the next line this drops prepare's references. The target's goes last, since
    // no member may be touched after it.
    request.dereference();
    dereference();  // may be the target's last reference
}

// Ends a request the target never saw; the caller must have taken it out of held_. Moving it to
// delivered_ first lets it finish like any other, and makes waitIdle wait for it.
void IoTarget::failUndelivered(Request& request, NTSTATUS status) {
    {
        std::lock_guard g(frameworkLock());
        request.heldByTarget = false;
        delivered_.push_back(&request);
    }
    complete(request, status, 0);
}

// Releases the held requests in the order they were sent. They are delivered outside this
// function's lock holds, since deliver belongs to the concrete target and may take the lock
// itself.
NTSTATUS IoTarget::start() {
    std::deque<Request*> held;
    {
        std::lock_guard g(frameworkLock());
        if (state_ == WdfIoTargetDeleted || state_ == WdfIoTargetClosed || deleted())
            return STATUS_INVALID_DEVICE_STATE;
        state_ = WdfIoTargetStarted;
        held.swap(held_);
    }
    for (Request* r : held) {
        {
            std::lock_guard g(frameworkLock());
            r->heldByTarget = false;
            delivered_.push_back(r);
        }
        NTSTATUS status = deliver(*r);
        // The sender was told the request was accepted, so a refusal now comes
        // back through the completion path.
        if (!NT_SUCCESS(status)) {
            bool done;
            {
                std::lock_guard g(frameworkLock());
                done = r->targetCompleted;
            }
            // The target may have completed the request before refusing it, and a second
            // completion would be reported as a violation.
            if (!done) complete(*r, status, 0);
        }
    }
    onStarted();
    return STATUS_SUCCESS;
}

// Gathers the requests under the lock and cancels them after releasing it. cancelRequested is
// shared with cancelSent, so a delivered request is passed to cancel once even when both run.
void IoTarget::cancelEverything() {
    std::deque<Request*> held;
    std::vector<Request*> delivered;
    {
        std::lock_guard g(frameworkLock());
        held.swap(held_);
        for (Request* r : delivered_)
            if (!r->targetCompleted && !r->cancelRequested) {
                r->cancelRequested = true;
                delivered.push_back(r);
            }
    }
    for (Request* r : held) failUndelivered(*r, STATUS_CANCELLED);
    for (Request* r : delivered) cancel(*r);
}

void IoTarget::cancelSentIo(const char* what) {
    std::vector<Request*> delivered;
    {
        std::lock_guard g(frameworkLock());
        for (Request* r : delivered_)
            if (!r->targetCompleted && !r->cancelRequested) {
                r->cancelRequested = true;
                delivered.push_back(r);
            }
    }
    for (Request* r : delivered) cancel(*r);
    waitIdle(what);
}

void IoTarget::waitIdle(const char* what) {
    // Waiting is possible only at PASSIVE_LEVEL. Above it this returns at once, so the caller
    // cannot assume that the target is idle afterwards.
    if (kmachine::currentIrql() != PASSIVE_LEVEL) return;
    kmachine::Machine& m = kmachine::Machine::current();
    m.waitUntil(
        [this] {
            std::lock_guard g(frameworkLock());
            return delivered_.empty();
        },
        std::nullopt, what);
}

void IoTarget::stop(WDF_IO_TARGET_SENT_IO_ACTION action) {
    action = stopAction(action);
    {
        std::lock_guard g(frameworkLock());
        if (state_ != WdfIoTargetStarted && state_ != WdfIoTargetStopped) return;
        state_ = WdfIoTargetStopped;
    }
    onStopping(action);
    if (action == WdfIoTargetCancelSentIo) {
        cancelEverything();
        waitIdle("WdfIoTargetStop(WdfIoTargetCancelSentIo)");
    } else if (action == WdfIoTargetWaitForSentIoToComplete) {
        waitIdle("WdfIoTargetStop(WdfIoTargetWaitForSentIoToComplete)");
    }
    onStopped(action);
}

WDF_IO_TARGET_STATE IoTarget::state() const {
    std::lock_guard g(frameworkLock());
    return state_;
}

size_t IoTarget::outstanding() const {
    std::lock_guard g(frameworkLock());
    return delivered_.size();
}

// Returns true when this call began the cancellation. The request may still complete with another
// status, and its completion arrives later. False means it is not out on this target, has
// completed, or is already being cancelled.
bool IoTarget::cancelSent(Request& request) {
    bool held = false;
    {
        std::lock_guard g(frameworkLock());
        if (request.sentTo != this || request.state != Request::State::Sent || request.targetCompleted ||
            request.cancelRequested)
            return false;
        request.cancelRequested = true;
        auto it = std::find(held_.begin(), held_.end(), &request);
        if (it != held_.end()) {
            held_.erase(it);
            held = true;
        }
    }
    // The target knows nothing of a held request, so it is completed here and not passed to
    // cancel.
    if (held)
        failUndelivered(request, STATUS_CANCELLED);
    else
        cancel(request);
    return true;
}

void IoTarget::onDelete() {
    {
        std::lock_guard g(frameworkLock());
        // Set first, so that prepare refuses new sends while the outstanding ones are cancelled
        // and drained.
        state_ = WdfIoTargetDeleted;
    }
    onStopping(WdfIoTargetCancelSentIo);
    cancelEverything();
    waitIdle("deleting an I/O target");
    onStopped(WdfIoTargetCancelSentIo);
}

}  // namespace wdfsim
