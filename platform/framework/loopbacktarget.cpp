// The loopback I/O target of tests (control/framework.h): refuses a send, completes it at once or
// after its delay on the machine with the result it was given, or holds it until finishHeld.
// Any IRQL <= DISPATCH_LEVEL.
#include <algorithm>
#include <cstdio>

#include "control/framework.h"
#include "control/machine.h"
#include "control/verifier.h"
#include "device.h"
#include "iotarget.h"
#include "request.h"

namespace wdfsim {

// Picks one of four outcomes in fixed order: a failing refuse status goes straight back with no
// completion, then atOnce, then hold, and last the delayed completion. The three accepting paths
// return STATUS_PENDING, even when the request has already completed inline, so the result travels
// through the completion and not the return value.
NTSTATUS LoopbackTarget::deliver(Request& request) {
    if (!NT_SUCCESS(refuse)) return refuse;
    if (atOnce) {
        size_t length;
        {
            std::lock_guard g(frameworkLock());
            length = request.format.length;
        }
        completeAtOnce(request, result, NT_SUCCESS(result) ? length : 0);
        return STATUS_PENDING;
    }
    if (hold) {
        std::lock_guard g(frameworkLock());
        pending.push_back(&request);
        return STATUS_PENDING;
    }
    size_t length;
    {
        std::lock_guard g(frameworkLock());
        length = request.format.length;
    }
    NTSTATUS status = result;
    uint64_t sequence;
    {
        std::lock_guard g(frameworkLock());
        // The sequence tells this send from a later one of the same request. If the callback was
        // posted under sequence 5 and the request is now out under 6, the callback leaves it alone
        // and just drops its reference.
        sequence = request.sendSequence;
    }
    request.reference();  // the delayed completion below may outlive a cancelled send
    kmachine::Machine::current().postAfter(
        delay, DISPATCH_LEVEL, "loopback target", [this, &request, status, length, sequence] {
            bool stillHere;
            {
                std::lock_guard g(frameworkLock());
                stillHere = request.sentTo == this && !request.targetCompleted &&
                            request.sendSequence == sequence && request.state == Request::State::Sent;
            }
            if (stillHere) complete(request, status, NT_SUCCESS(status) ? length : 0);
            request.dereference();
        });
    return STATUS_PENDING;
}

// A held request is taken off pending first, so a later finishHeld can't complete it again. A
// delayed one isn't in the list; its posted callback checks the request's state when it fires.
void LoopbackTarget::cancel(Request& request) {
    {
        std::lock_guard g(frameworkLock());
        auto it = std::find(pending.begin(), pending.end(), &request);
        if (it != pending.end()) pending.erase(it);
    }
    complete(request, STATUS_CANCELLED, 0);
}

void LoopbackTarget::finishHeld(NTSTATUS status) {
    std::vector<Request*> list;
    {
        std::lock_guard g(frameworkLock());
        // Swapping the list out lets the completions run without the framework lock; a request
        // held meanwhile lands in the emptied pending and waits for the next call.
        list.swap(pending);
    }
    for (Request* r : list) complete(*r, status, 0);
}

NTSTATUS createLoopbackTarget(WDFDEVICE device, WDFIOTARGET* target, Loopback** object) {
    Device* d = Device::from(device, "createLoopbackTarget");
    if (d == nullptr || target == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS status;
    LoopbackTarget* t = createObject<LoopbackTarget>(&status, nullptr, nullptr, d, "createLoopbackTarget", d);
    if (t == nullptr) return status;
    *target = t->wdfHandle();
    if (object != nullptr) *object = t;
    return STATUS_SUCCESS;
}

void formatForLoopback(WDFREQUEST request, size_t length) {
    Request* r = Request::from(request, "formatForLoopback");
    if (r != nullptr) r->format.length = length;
}

}  // namespace wdfsim
