// Kernel events and waits: KeInitializeEvent, KeSetEvent, KeResetEvent, KeWaitForSingleObject, the
// event object type. Setting and reading run at IRQL <= DISPATCH_LEVEL; waits below it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/machine.h"
#include "control/object.h"
#include "control/spinlock.h"
#include "control/verifier.h"
#include "control/wait.h"
#include "ntddk.h"

namespace kmachine {
namespace {

// Holds event objects whose last reference is gone. It owns their memory until the machine's
// teardown callback, attached in createEventObject, empties the list.
struct Graveyard {
    std::mutex lock;
    std::vector<std::unique_ptr<KEVENT>> events;  // guarded by lock
};

Graveyard& graveyard() {
    // Allocated once and not destroyed at exit. Its address also serves as the key under which the
    // teardown callback is attached.
    static Graveyard* g = new Graveyard;
    return *g;
}

// Marks the type of an event object whose last reference went; the memory stays until the machine
// goes, so the mark shows a later use without a look-up on every KeSetEvent.
constexpr UCHAR kRetiredEvent = 0xDE;

// Runs through dereferenceObject when the last reference goes. Freeing the body here would leave
// validEvent reading released memory, so ownership moves to the graveyard instead.
void deleteEvent(void* body) {
    static_cast<KEVENT*>(body)->Header.Type = kRetiredEvent;
    Graveyard& g = graveyard();
    std::lock_guard guard(g.lock);
    g.events.emplace_back(static_cast<KEVENT*>(body));
}

_OBJECT_TYPE g_eventType{"Event", nullptr, deleteEvent};
POBJECT_TYPE g_eventTypePointer = &g_eventType;

// Reports a bad event and returns false; callers then return without touching the header. Null is
// tested first because the other checks read the type byte. A type of 0xDE is reported as use
// after the last reference, another unknown value as an event that was never initialized.
bool validEvent(PRKEVENT event, const char* place) {
    if (!event) {
        verify(Rule::InvalidParameter, place, "null event");
        return false;
    }
    if (event->Header.Type == NotificationEvent || event->Header.Type == SynchronizationEvent) return true;
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void*>(event));
    if (event->Header.Type == kRetiredEvent)
        verify(Rule::UseAfterLastReference, place, std::string("Event object at ") + address);
    else
        verify(Rule::InvalidParameter, place, std::string("event at ") + address + " was never initialized");
    return false;
}

// Changes an event's state under the dispatcher lock when a machine exists.
template <class F>
void changeEvent(F&& change) {
    if (Machine* m = Machine::currentOrNull())
        m->signal(change);
    else
        change();
}

}  // namespace

// The event is initialized before it is registered, and it starts with one reference, which
// belongs to the caller. It must be released through the object's reference count, not with
// delete.
PKEVENT createEventObject(EVENT_TYPE type, bool signaled) {
    auto* event = new KEVENT;
    KeInitializeEvent(event, type, signaled);
    createObject(event, g_eventTypePointer);
    // Attached once per machine; later events find the service already there.
    if (Machine* m = Machine::currentOrNull(); m && !m->serviceAttached(&graveyard())) {
        Graveyard& g = graveyard();
        m->attachService(&g, {}, [] {
            Graveyard& yard = graveyard();
            std::lock_guard inner(yard.lock);
            yard.events.clear();
        });
    }
    return event;
}

// A zero time-out only polls, so it is allowed in any context. Held spin locks are tested before
// the IRQL because a holder is normally at DISPATCH_LEVEL too, and the IRQL report would hide the
// more exact one.
bool checkWaitContext(const char* place, bool zeroTimeout) {
    if (zeroTimeout) return true;
    if (spinLocksHeld() > 0) {
        verify(Rule::WaitWithSpinLockHeld, place, "holding " + spinLocksHeldText());
        return false;
    }
    if (currentIrql() >= DISPATCH_LEVEL) {
        verify(Rule::WaitAtDispatch, place, "IRQL " + std::to_string(currentIrql()));
        return false;
    }
    return true;
}

// Has a side effect on success: a synchronization event goes back to 0, while a notification event
// stays signaled for other waiters. Test and reset must form one step, or two waiters could take
// the same signal.
bool tryConsume(PRKEVENT event) {
    if (event->Header.SignalState == 0) return false;
    if (event->Header.Type == SynchronizationEvent) event->Header.SignalState = 0;
    return true;
}

// The time-out is dereferenced only once a deadline exists, so deadlineFromTimeout must give none
// for a null pointer. A zero time-out is left unrounded and does not move to a later tick.
std::optional<Time> waitDeadline(Machine& m, const LARGE_INTEGER* timeout) {
    std::optional<Time> deadline = deadlineFromTimeout(timeout, m.now());
    // Time-outs expire on ticks of the system timer, as the kernel's do.
    if (deadline && timeout->QuadPart != 0) deadline = m.roundToTimerTick(*deadline);
    return deadline;
}

}  // namespace kmachine

using namespace kmachine;

POBJECT_TYPE* ExEventObjectType = &g_eventTypePointer;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    if (!Event) {
        verify(Rule::InvalidParameter, "KeInitializeEvent", "null event");
        return;
    }
    // The whole header is rewritten, so an old type or signal state does not survive.
    changeEvent([&] {
        Event->Header = DISPATCHER_HEADER{};
        Event->Header.Type = UCHAR(Type);
        // Counted in LONGs, not bytes: a 24-byte KEVENT gives 6.
        Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
        Event->Header.SignalState = State ? 1 : 0;
    });
}

// Returns the state before the call. Signals do not add up: setting an event twice before a wait
// leaves the state at 1, and the second call returns 1.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    requireMaxIrql(DISPATCH_LEVEL, "KeSetEvent");
    if (!validEvent(Event, "KeSetEvent")) return 0;
    LONG previous = 0;
    changeEvent([&] {
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 1;
    });
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    if (!validEvent(Event, "KeResetEvent")) return 0;
    LONG previous = 0;
    changeEvent([&] {
        previous = Event->Header.SignalState;
        Event->Header.SignalState = 0;
    });
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    (void)KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event) {
    if (!validEvent(Event, "KeReadStateEvent")) return 0;
    LONG state = 0;
    // Only reads, but goes through changeEvent to be ordered with setters and waiters.
    changeEvent([&] { state = Event->Header.SignalState; });
    return state;
}

// Handles events only. Wait reason, processor mode and alertable flag are ignored, so no alerted
// or APC status comes back.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
    auto* event = static_cast<PRKEVENT>(Object);
    bool zero = Timeout && Timeout->QuadPart == 0;
    checkWaitContext("KeWaitForSingleObject", zero);
    if (!validEvent(event, "KeWaitForSingleObject")) return STATUS_INVALID_PARAMETER;
    Machine& m = Machine::current();
    if (zero) {
        bool got = false;
        // The poll consumes a synchronization event just as a real wait does.
        m.signal([&] { got = tryConsume(event); });
        return got ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    // The predicate does the consuming, so a satisfied wait needs no further step here.
    WaitResult r =
        m.waitUntil([event] { return tryConsume(event); }, waitDeadline(m, Timeout), "KeWaitForSingleObject");
    return r == WaitResult::Satisfied ? STATUS_SUCCESS : STATUS_TIMEOUT;
}
