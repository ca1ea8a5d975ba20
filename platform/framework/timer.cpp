// Framework timers on the machine's event queue: one-shot and periodic,
// re-arming, stop with wait, deletion. Callbacks at DISPATCH_LEVEL (or
// PASSIVE_LEVEL for a passive execution level); calls <= DISPATCH_LEVEL.
#include "control/machine.h"
#include "control/verifier.h"
#include "object.h"

namespace wdfsim {

namespace {

// Turns a framework timer into events posted to the simulated machine. start withdraws a pending
// event and calls arm, which posts a new one; the machine later calls fire, which runs the
// driver's callback and may arm the next period. stop withdraws the event and can wait until
// running is 0. Each posted event holds one reference on the timer, dropped by whichever of start,
// stop or fire takes that event out. fire releases the framework lock before the callback, so the
// callback may itself call start or stop.
class Timer final : public Object {
  public:
    explicit Timer(const WDF_TIMER_CONFIG& config_) : Object(ObjectType::Timer, true), config(config_) {}
    static Timer* from(WDFTIMER h, const char* place) {
        return Object::as<Timer>(h, ObjectType::Timer, place);
    }

    const WDF_TIMER_CONFIG config;
    kmachine::EventId pending = 0;  // the armed expiration; frameworkLock
    kmachine::Time due = 0;         // its time before rounding to the timer tick (100 ns); frameworkLock
    int running = 0;                // callbacks in progress; machine dispatcher lock
    // Not cleared after a callback, so it means something only while running is above 0;
    // inOwnCallback tests both together.
    std::thread::id runner;         // thread of the running callback; dispatcher lock
    KIRQL level = DISPATCH_LEVEL;

    BOOLEAN start(LONGLONG dueTime);
    BOOLEAN stop(bool wait, const char* place);
    void arm(kmachine::Time at);  // frameworkLock not held

  protected:
    // Deletion can arrive above PASSIVE_LEVEL or from within the timer's own callback, where
    // waiting is impossible. The pending event is then only cancelled, and the reference held for
    // a running expiration keeps the object alive until fire ends.
    void onDelete() override {
        bool canWait = kmachine::currentIrql() == PASSIVE_LEVEL && !inOwnCallback();
        stop(canWait, "deleting a WDFTIMER");
    }

  private:
    static void fire(void* context);
    bool inOwnCallback() {
        kmachine::Machine& m = kmachine::Machine::current();
        std::lock_guard g(m.dispatcherLock());
        return running > 0 && runner == std::this_thread::get_id();
    }
};

void Timer::arm(kmachine::Time at) {
    kmachine::Machine& m = kmachine::Machine::current();
    reference();  // dropped when the expiration runs or is cancelled
    // The expiration waits for the next system timer tick; a periodic timer
    // counts its periods from the unrounded times so that it does not drift.
    kmachine::EventId id = m.post(m.roundToTimerTick(at), level, "wdf.timer", &Timer::fire, this);
    std::lock_guard g(frameworkLock());
    pending = id;
    due = at;
}

// Returns TRUE only when an earlier expiration was still queued and has been replaced by this one.
// A deleted timer is not armed and gives FALSE.
BOOLEAN Timer::start(LONGLONG dueTime) {
    kmachine::Machine& m = kmachine::Machine::current();
    BOOLEAN wasPending = FALSE;
    kmachine::EventId old;
    {
        std::lock_guard g(frameworkLock());
        if (deleted()) return FALSE;
        // Taking the id and zeroing it under one lock lets only one caller own the event, so its
        // reference cannot be dropped by two callers.
        old = pending;
        pending = 0;
    }
    // A failed cancel means the event has already left the queue; fire then drops its reference,
    // and dropping it here too would release the timer early.
    if (old != 0 && m.cancel(old)) {
        wasPending = TRUE;
        dereference();
    }
    LARGE_INTEGER t;
    t.QuadPart = dueTime;
    std::optional<kmachine::Time> at = kmachine::deadlineFromTimeout(&t, m.now());
    // Without a deadline from the conversion the timer is armed for the present time.
    arm(at.value_or(m.now()));
    return wasPending;
}

// Returns whether a queued expiration was withdrawn, not whether a callback was running. The
// cancellation comes first, so its result is still returned when the wait is refused.
BOOLEAN Timer::stop(bool wait, const char* place) {
    kmachine::Machine& m = kmachine::Machine::current();
    kmachine::EventId old;
    {
        std::lock_guard g(frameworkLock());
        old = pending;
        pending = 0;
    }
    BOOLEAN cancelled = FALSE;
    if (old != 0 && m.cancel(old)) {
        cancelled = TRUE;
        dereference();
    }
    if (wait) {
        if (kmachine::currentIrql() != PASSIVE_LEVEL) {
            kmachine::verify(kmachine::Rule::WaitAtDispatch, place,
                             "WdfTimerStop with Wait above PASSIVE_LEVEL");
            return cancelled;
        }
        // running falls only after the callback returns, so a wait from inside it would never end.
        if (inOwnCallback()) {
            kmachine::verify(kmachine::Rule::InvalidParameter, place,
                             "WdfTimerStop with Wait from its own callback");
            return cancelled;
        }
        m.waitUntil([this] { return running == 0; }, std::nullopt, place);
    }
    return cancelled;
}

// Runs one expiration with the reference that arm took for it. A timer deleted in the meantime
// skips the callback and only gives that reference back.
void Timer::fire(void* context) {
    Timer* t = static_cast<Timer*>(context);
    kmachine::Machine& m = kmachine::Machine::current();
    bool live;
    kmachine::Time due;
    {
        std::lock_guard g(frameworkLock());
        live = !t->deleted();
        t->pending = 0;
        // Copied now because the callback may call start, and arm would then overwrite the field
        // with a new time.
        due = t->due;
    }
    if (live) {
        // The count and the thread change inside signal, so that a stop waiting on running sees a
        // consistent state.
        m.signal([&] {
            t->running++;
            t->runner = std::this_thread::get_id();
        });
        {
            kmachine::ReturnLevelCheck check("EvtTimerFunc");
            t->config.EvtTimerFunc(t->handleAs<WDFTIMER>());
        }
        m.signal([&] { t->running--; });
        bool rearm;
        {
            std::lock_guard g(frameworkLock());
            // A periodic timer runs again one period after this expiration unless
            // the callback re-armed or stopped it.
            rearm = t->config.Period != 0 && t->pending == 0 && !t->deleted();
        }
        // The period is added to the requested time, not to the tick it ran on. With ticks every
        // 15 ms, a due time of 20 ms runs at 30; a 10 ms period then gives 20 + 10 = 30, not 40.
        // arm takes its own reference before the one below is dropped.
        if (rearm) t->arm(due + static_cast<kmachine::Time>(t->config.Period) * kmachine::kMillisecond);
    }
    t->dereference();
}

}  // namespace

}  // namespace wdfsim

using namespace wdfsim;

// The output handle is cleared before the checks, so a caller that ignores the status finds null
// rather than an old value.
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes, WDFTIMER* Timer_) {
    const char* place = "WdfTimerCreate";
    if (Timer_ != nullptr) *Timer_ = nullptr;
    if (Config == nullptr || Config->Size != sizeof(WDF_TIMER_CONFIG) || Config->EvtTimerFunc == nullptr ||
        Timer_ == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (Attributes == nullptr || Attributes->ParentObject == nullptr) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, "a timer needs a parent object");
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status;
    Timer* t = createObject<Timer>(&status, "wdf.timer.create", Attributes, nullptr, place, *Config);
    if (t == nullptr) return status;
    // The ancestor search needs the new object's place in the tree, so this check follows creation
    // and a failure has to delete the object again.
    if (t->ancestor(ObjectType::Device) == nullptr) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place,
                         "a timer's parent must be a device or below one");
        t->deleteByFramework();
        return STATUS_INVALID_PARAMETER;
    }
    // Must be set before the handle is handed out, since arm posts each event at this level.
    t->level = t->executionLevel() == WdfExecutionLevelPassive ? PASSIVE_LEVEL : DISPATCH_LEVEL;
    *Timer_ = t->handleAs<WDFTIMER>();
    return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER Timer_, LONGLONG DueTime) {
    Timer* t = Timer::from(Timer_, "WdfTimerStart");
    return t != nullptr ? t->start(DueTime) : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER Timer_, BOOLEAN Wait) {
    Timer* t = Timer::from(Timer_, "WdfTimerStop");
    return t != nullptr ? t->stop(Wait != FALSE, "WdfTimerStop") : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER Timer_) {
    Timer* t = Timer::from(Timer_, "WdfTimerGetParentObject");
    return t != nullptr && t->parent() != nullptr ? t->parent()->handle() : nullptr;
}
