// The simulated machine: creation and teardown, the services attached to it, IRQL contracts,
// the run loop and the blocking primitive. Events run on the machine's thread at their own IRQL;
// posting and waiting work from any thread.
#include "control/machine.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "control/explorer.h"
#include "control/faults.h"
#include "control/internalmutex.h"
#include "control/spinlock.h"
#include "control/verifier.h"
#include "eventslot.h"

namespace kmachine {
namespace {

// Runs a simulated machine whose events execute on the thread that created it, while other threads
// may wait on it. The run loop calls runNext until nothing is due; idleWait then jumps the clock
// to the next time of interest or sleeps, depending on the run mode and on whether there is such a
// time. A wait on the machine's thread drives that same loop, whereas a wait elsewhere sleeps on
// dispatchCv_ and rechecks its predicate under dispatchLock_. Teardown first drains blocked
// threads, then runs the attached hooks, then gives up the process-wide machine pointer.
std::atomic<uint64_t> g_serial{0};
// Initial-exec: the library is linked statically, and the general TLS model would cost a call on
// every access from position-independent code.
#define KORVA_TLS __attribute__((tls_model("initial-exec"))) thread_local

// Sets the limit up to which an event may carry on in place (Machine::continueAt) for one run
// loop, and puts the outer loop's back after it.
class ContinueLimit {
  public:
    ContinueLimit(Time& limit, Time value) : limit_(limit), outer_(limit) { limit_ = value; }
    ~ContinueLimit() { limit_ = outer_; }
    ContinueLimit(const ContinueLimit&) = delete;
    ContinueLimit& operator=(const ContinueLimit&) = delete;

  private:
    Time& limit_;
    Time outer_;
};

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

using detail::fatal;

// --- IRQL ---

namespace detail {

std::atomic<Machine*> g_machine{nullptr};
constinit KORVA_TLS uint64_t t_machineSerial = 0;
constinit __attribute__((tls_model("initial-exec"))) thread_local KIRQL t_irql = PASSIVE_LEVEL;

void reportIrqlChange(const char* place, const char* what, KIRQL level) {
    verify(Rule::IrqlMismatch, place, std::string(what) + " " + std::to_string(level));
}

void reportIrqlContract(const char* place, KIRQL allowed, bool exact) {
    verify(Rule::IrqlTooHigh, place,
           "called at IRQL " + std::to_string(t_irql) + (exact ? ", requires " : ", allows at most ") +
               std::to_string(allowed));
}

}  // namespace detail

void ReturnLevelCheck::report() {
    verify(Rule::IrqlMismatch, what_,
           "returned at IRQL " + std::to_string(detail::t_irql) + " (called at " + std::to_string(level_) +
               ") holding " + spinLocksHeldText());
    // Restores the level of the call, so that one mismatch does not carry on into the caller.
    detail::t_irql = level_;
}

// Negative values are relative, positive ones absolute system time, and null means no deadline. At
// now = 1000, -50 gives 1050, and kSystemTimeAtBoot + 700 gives 1000, since a time already past is
// raised to now.
std::optional<Time> deadlineFromTimeout(const LARGE_INTEGER* timeout, Time now) {
    if (!timeout) return std::nullopt;
    int64_t q = timeout->QuadPart;
    // Beyond a century counts as no time-out at all; it also keeps the sums below from overflowing.
    constexpr int64_t kCentury = 100LL * 365 * 24 * 3600 * kSecond;
    if (q < 0) {
        // Tested before the negation below, which would overflow for the smallest 64-bit value.
        if (q < -kCentury) return std::nullopt;
        return now + (-q);
    }
    if (q == 0) return now;
    int64_t t = q - kSystemTimeAtBoot;
    if (t > now + kCentury) return std::nullopt;
    return std::max(t, now);
}

// --- Machine ---

Machine::Machine(Config config)
    : config_(config),
      machineThread_(std::this_thread::get_id()),
      dpcRandom_(config.seed ^ 0xD9C0D9C0D9C0D9C0ull),
      defaultResolution_(config.defaultTimerResolution),
      finestResolution_(config.finestTimerResolution),
      random_(config.seed),
      verifier_(std::make_unique<Verifier>()),
      faults_(std::make_unique<Faults>()) {
    Machine* expected = nullptr;
    if (!detail::g_machine.compare_exchange_strong(expected, this))
        fatal("a second machine was created while one exists");
    detail::g_verifier.store(verifier_.get(), std::memory_order_release);
    serial_ = ++g_serial;
    detail::t_machineSerial = serial_;
    detail::setSoloMachine(serial_);
    chunks_ = std::make_unique<std::atomic<Slot*>[]>(kMaxChunks);
    // Without the process-wide barrier every take of an event is a locked exchange.
    asymmetricFence_ =
        config.lockFreeTake && syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    resolution_ = defaultResolution_;
    wallBaseNs_ = steadyNs();
    logging_ = config.recordLog;
    verifier_->setEnabled(config.verifier);
}

Machine::~Machine() {
    tearingDown_.store(true, std::memory_order_release);
    teardownChecks();
    runTeardownStage(TeardownStage::Applications);
    runTeardownStage(TeardownStage::Services);
    verifier_->runTeardownChecks();
    for (uint32_t c = 0; c < kMaxChunks; ++c) delete[] chunks_[c].load();
    detail::setSoloMachine(0);
    if (detail::t_machineSerial == serial_) detail::t_machineSerial = 0;
    detail::g_verifier.store(nullptr, std::memory_order_release);
    detail::g_machine.store(nullptr);
}

void Machine::runTeardownStage(TeardownStage stage) {
    // Hooks attached while a stage runs (a late release attaching a service) run in it too.
    for (;;) {
        std::vector<TeardownHook> due;
        {
            std::lock_guard g(teardownLock_);
            // Moves the hooks of this stage to the back and keeps the attach order within both
            // groups.
            auto split = std::stable_partition(teardownHooks_.begin(), teardownHooks_.end(),
                                               [stage](const TeardownHook& h) { return h.stage != stage; });
            due.assign(std::make_move_iterator(split), std::make_move_iterator(teardownHooks_.end()));
            teardownHooks_.erase(split, teardownHooks_.end());
        }
        if (due.empty()) return;
        // Latest attached runs first, so a service goes before those it was built on. The lock is
        // not held here, which lets a hook attach another one.
        for (auto it = due.rbegin(); it != due.rend(); ++it)
            if (it->fn) it->fn();
    }
}

void Machine::teardownChecks() {
    {
        std::unique_lock lk(dispatchLock_);
        // Set under the lock, so a waiter either sees it in its check or is already asleep when
        // the notify comes.
        shutdown_ = true;
        if (externalWaiters_ > 0)
            verify(Rule::NeverEndingWait, "machine teardown",
                   std::to_string(externalWaiters_.load()) + " thread(s) still blocked in a wait");
    }
    dispatchCv_.notify_all();
    // Blocked threads leave their waits with NeverEnds; they must be gone before the lock is.
    while (externalWaiters_.load() > 0) std::this_thread::yield();
    // They leave holding the lock; taking it once more waits for the last one to let go.
    { std::lock_guard g(dispatchLock_); }
    if (spinLocksHeld() > 0)
        verify(Rule::IrqlMismatch, "machine teardown", "machine thread still holds " + spinLocksHeldText());
}

void detail::noMachine() {
    fatal("no machine exists; create a kmachine::Machine first");
}

Time Machine::wallNow() const {
    return (steadyNs() - wallBaseNs_) / 100;
}

// Returns false when the key is already attached. A null key is exempt from that test, so such
// hooks can be added repeatedly.
bool Machine::attachService(const void* key, const std::function<void()>& setup,
                            std::function<void()> teardown, TeardownStage stage) {
    std::lock_guard g(teardownLock_);
    if (key != nullptr)
        for (const TeardownHook& h : teardownHooks_)
            if (h.key == key) return false;
    // Runs under teardownLock_: of two threads attaching one key, the second returns only after
    // the first one's setup is done.
    if (setup) setup();
    teardownHooks_.push_back(TeardownHook{key, stage, std::move(teardown)});
    size_t n = attachedKeyCount_.load(std::memory_order_relaxed);
    if (key != nullptr && n < kAttachedKeys) {
        attachedKeys_[n].store(key, std::memory_order_relaxed);
        // The key is stored before the count is released, so a reader that acquires the count
        // finds that many keys filled in. Keys beyond kAttachedKeys are left out of this list but
        // are still found among the hooks.
        attachedKeyCount_.store(n + 1, std::memory_order_release);
    }
    return true;
}

void Machine::addTeardownHook(std::function<void()> fn) {
    attachService(nullptr, {}, std::move(fn));
}

bool Machine::runOne(Time limit) {
    if (!onMachineThread()) fatal("runOne/runUntil called off the machine's thread");
    // Its caller looks at the state after each event: none may run on in place.
    ContinueLimit scope(continueLimit_, -1);
    return runNext(limit);
}

size_t Machine::runUntil(Time t) {
    if (!onMachineThread()) fatal("runUntil called off the machine's thread");
    ContinueLimit scope(continueLimit_, t);
    size_t n = 0;
    for (;;) {
        n += runDue(t);
        if (config_.mode == RunMode::Paced && now() < t) {
            idleWait(t, std::nullopt);
            continue;
        }
        if (activeExplorer() != nullptr && now() < t && explorerYieldBeforeClock(t)) continue;
        break;
    }
    advanceTo(t);
    return n;
}

// Under the schedule explorer the clock moves on only when no actor thread can run: those that
// can run first, at the current time. True when one did (what is due may have changed).
bool Machine::explorerYieldBeforeClock(Time /*limit*/) {
    Explorer* e = activeExplorer();
    return e != nullptr && e->machineIdle(stateChanges_.load(), posts_.load());
}

// Unlike runUntil, it does not push the clock on to limit once the events run out. Events that
// keep posting new ones keep it running up to limit.
size_t Machine::runUntilIdle(Time limit) {
    size_t n = 0;
    for (;;) {
        if (runOne(limit)) {
            ++n;
            continue;
        }
        if (config_.mode == RunMode::Paced && pendingCount() > 0 && now() < limit) {
            auto next = nextEventTime();
            idleWait(next ? std::min(*next, limit) : limit, std::nullopt);
            continue;
        }
        break;
    }
    return n;
}

// Nothing is runnable before deadline. Returns false only when nothing could ever happen.
bool Machine::idleWait(std::optional<Time> deadline, std::optional<uint64_t> stateSeen) {
    if (activeExplorer() != nullptr && !activeExplorer()->released()) {
        if (stateSeen && *stateSeen != stateChanges_) return true;
        if (explorerYieldBeforeClock(deadline.value_or(kForever))) return true;
        // No actor can run: only the clock can end the wait (or nothing can).
        Time target = deadline.value_or(kForever);
        if (auto next = nextEventTime(); next && *next < target) target = *next;
        {
            std::lock_guard g(dispatchLock_);
            if (!externalDeadlines_.empty() && *externalDeadlines_.begin() < target)
                target = *externalDeadlines_.begin();
        }
        if (target == kForever) return false;
        advanceTo(target);
        return true;
    }
    Time target = deadline.value_or(kForever);
    if (auto next = nextEventTime(); next && *next < target) target = *next;
    uint64_t postsBefore = posts_.load();
    std::unique_lock lk(dispatchLock_);
    if (stateSeen && *stateSeen != stateChanges_) return true;
    if (!externalDeadlines_.empty() && *externalDeadlines_.begin() < target)
        target = *externalDeadlines_.begin();
    if (config_.mode == RunMode::FreeRunning && target != kForever) {
        lk.unlock();
        advanceTo(target);
        return true;
    }
    if (target == kForever && externalThreads_.load() == 0 && externalWaiters_.load() == 0) return false;
    machineIdle_ = true;
    bool woke = true;
    // A post that raced with the checks above either sees machineIdle_ or is seen here.
    if (posts_.load() != postsBefore) {
        machineIdle_ = false;
        return true;
    }
    auto wallDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config_.idleWallLimitMs);
    if (config_.mode == RunMode::Paced && target != kForever) {
        int64_t ns = (target - wallNow()) * 100;
        wallDeadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::max<int64_t>(ns, 0));
        dispatchCv_.wait_until(lk, wallDeadline);
    } else {
        woke = dispatchCv_.wait_until(lk, wallDeadline) == std::cv_status::no_timeout;
    }
    machineIdle_ = false;
    return woke;
}

WaitResult Machine::waitUntil(const std::function<bool()>& satisfied, std::optional<Time> deadline,
                              const char* what) {
    if (activeExplorer() != nullptr) schedulePoint(Point::Wait);
    return onMachineThread() ? waitOnMachineThread(satisfied, deadline, what)
                             : waitElsewhere(satisfied, deadline, what);
}

WaitResult Machine::waitOnMachineThread(const std::function<bool()>& satisfied, std::optional<Time> deadline,
                                        const char* what) {
    // An event that waits lets time flow again (paced mode) until its wait ends.
    struct Flowing {
        bool& inEvent;
        const bool was;
        explicit Flowing(bool& e) : inEvent(e), was(e) { inEvent = false; }
        ~Flowing() { inEvent = was; }
    } flowing(inEvent_);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard g(dispatchLock_);
            if (satisfied()) return WaitResult::Satisfied;
            seen = stateChanges_;
        }
        Time limit = deadline.value_or(kForever);
        if (now() >= limit) return WaitResult::TimedOut;
        if (runOne(limit)) continue;
        if (!idleWait(deadline, seen)) {
            verify(Rule::NeverEndingWait, what, "no event pending, no time-out, no other thread to end it");
            return WaitResult::NeverEnds;
        }
    }
}

WaitResult Machine::waitElsewhere(const std::function<bool()>& satisfied, std::optional<Time> deadline,
                                  const char* /*what*/) {
    std::unique_lock lk(dispatchLock_);
    ++externalWaiters_;
    auto it = deadline ? externalDeadlines_.insert(*deadline) : externalDeadlines_.end();
    if (machineIdle_) dispatchCv_.notify_all();
    WaitResult result;
    for (;;) {
        if (satisfied()) {
            result = WaitResult::Satisfied;
            break;
        }
        if (shutdown_) {
            result = WaitResult::NeverEnds;
            break;
        }
        if (deadline && now() >= *deadline) {
            result = WaitResult::TimedOut;
            break;
        }
        if (Explorer* e = activeExplorer(); e != nullptr && !e->released()) {
            // The explorer decides when this thread looks again: once the state or the clock moved.
            const uint64_t seen = stateChanges_.load();
            lk.unlock();
            const bool parked = e->waitParked(seen, deadline);
            lk.lock();
            if (parked) continue;
        }
        // The bounded slice covers paced time, which advances without anyone notifying.
        dispatchCv_.wait_for(lk, std::chrono::milliseconds(config_.mode == RunMode::Paced ? 1 : 50));
    }
    if (deadline) externalDeadlines_.erase(it);
    --externalWaiters_;
    return result;
}

// Taking the lock means a waiter is either before its predicate test or already asleep, so the
// notify is not lost between the two.
void Machine::notifyWaiters() {
    std::lock_guard g(dispatchLock_);
    dispatchCv_.notify_all();
}

Machine::ExternalThread::ExternalThread(Machine& m) : m_(m) {
    // An application thread stops the machine's thread entering the platform's own sections alone
    // from now on (it holds none of their mutexes here, so it may wait for the machine's thread).
    if (!m.onMachineThread()) detail::joinOthers();
    ++m_.externalThreads_;
}
Machine::ExternalThread::~ExternalThread() {
    --m_.externalThreads_;
    m_.wakeWaiters();
}

}  // namespace kmachine
