// The simulated machine: virtual clock, timed event queue, run modes, per-thread IRQL and the blocking
// primitive every kernel, framework and USB wait is built on. Used by tests, the device model and tools.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/spinlock.h"
#include "ntdef.h"

namespace kmachine {

// Virtual time in units of 100 ns since the machine was created.
using Time = int64_t;
constexpr Time kMicrosecond = 10;
constexpr Time kMillisecond = 10'000;
constexpr Time kSecond = 10'000'000;
constexpr Time kForever = INT64_MAX;

enum class RunMode {
    FreeRunning,  // time jumps to the next event; an hour of streaming takes seconds
    Paced,        // virtual time follows the wall clock (interactive tools)
};

struct Config {
    uint64_t seed = 1;  // seed of random(); same inputs and seed give the same run
    RunMode mode = RunMode::FreeRunning;
    bool verifier = true;    // rule checks; benchmarks switch them off
    bool recordLog = false;  // keep an event log (time, level, what) for run comparisons
    // System timer: the period in effect without requests, and the finest one the machine grants.
    Time defaultTimerResolution = 156'250;  // 15.625 ms
    Time finestTimerResolution = 5'000;     // 0.5 ms
    // KeQueryPerformanceCounter ticks per second, and the uptime it already counts at creation
    // (a real counter never reads 0, and code may use 0 as "no sample").
    int64_t performanceFrequency = 10'000'000;
    Time bootUptime = 10 * kSecond;
    // How long (wall clock) the machine's thread waits for other threads before declaring a wait
    // that nothing in the machine can end as never-ending.
    int64_t idleWallLimitMs = 10'000;
    // Take events with a plain store, cancels from other threads paying with a process-wide
    // barrier; off (or without the barrier on this system), every take is a compare-exchange.
    bool lockFreeTake = true;
    // Let an event that would post its own sequel as the next event do the sequel's work in place
    // (continueAt); off, it always posts. The two give the same run and the same log.
    bool continueInPlace = true;
};

// Identifies a posted event; 0 is never a valid id.
using EventId = uint64_t;

// One entry of the event log.
struct LogEntry {
    Time time = 0;
    KIRQL level = PASSIVE_LEVEL;
    std::string what;
    bool operator==(const LogEntry&) const = default;
};

// Deterministic pseudo-random numbers (xoshiro256**), identical on every platform for one seed.
class Random {
  public:
    explicit Random(uint64_t seed = 1) { reseed(seed); }
    void reseed(uint64_t seed);
    uint64_t next();
    // Uniform in [lo, hi] (inclusive); lo when hi < lo.
    int64_t uniform(int64_t lo, int64_t hi);
    // True with probability numerator / denominator.
    bool chance(uint64_t numerator, uint64_t denominator);

  private:
    uint64_t s_[4] = {};
};

enum class WaitResult {
    Satisfied,  // the condition held
    TimedOut,   // the deadline passed first
    NeverEnds,  // nothing could ever satisfy it; reported by the verifier (or the machine shut down)
};

class Verifier;
class Faults;
class Process;
class Explorer;

namespace detail {
extern std::atomic<Explorer*> g_explorer;  // the schedule explorer in control, if any
void signalPoint();                        // its preemption point after a signal
}  // namespace detail
// The schedule explorer in control of this process's simulated threads, or null (control/explorer.h).
[[nodiscard]] inline Explorer* activeExplorer() {
    return detail::g_explorer.load(std::memory_order_relaxed);
}

class Machine {
  public:
    // The constructing thread becomes the machine's thread. One machine exists at a time.
    explicit Machine(Config config = {});
    // Runs the teardown checks (blocked waits, leaked MDLs, locks still held, pool owners'
    // expectations), then drops pending events and processes.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine that exists now; aborts with a message when there is none.
    static Machine& current();        // inline below
    static Machine* currentOrNull();  // inline below

    const Config& config() const { return config_; }
    [[nodiscard]] Time now() const;              // inline below
    [[nodiscard]] bool onMachineThread() const;  // inline below

    // --- events (any thread) ---
    // Posts fn to run at virtual time `at` (clamped to now) at `level` (PASSIVE_LEVEL or
    // DISPATCH_LEVEL). `what` names the event in the log and in reports; it must outlive the
    // event (a string literal). DISPATCH_LEVEL events are additionally delayed by the DPC latency
    // knob. Events with equal times run in posting order.
    EventId post(Time at, KIRQL level, const char* what, std::function<void()> fn);
    EventId postAfter(Time delay, KIRQL level, const char* what, std::function<void()> fn);
    // Allocation-free form for hot paths: calls routine(context).
    EventId post(Time at, KIRQL level, const char* what, void (*routine)(void*), void* context);
    // True when the event had not run yet and now never will.
    bool cancel(EventId id);
    [[nodiscard]] bool pending(EventId id) const;
    [[nodiscard]] size_t pendingCount() const;
    // Time of the earliest pending event, if any. Machine thread only.
    [[nodiscard]] std::optional<Time> nextEventTime();

    // --- running (machine thread only) ---
    // Runs every event due up to t, then sets the clock to t (if later). Returns events run.
    size_t runUntil(Time t);
    size_t runFor(Time duration) { return runUntil(now() + duration); }
    // Runs until no event is pending or the clock would pass limit.
    size_t runUntilIdle(Time limit = kForever);
    // Runs the earliest event if it is due by limit; false when there is none.
    bool runOne(Time limit = kForever);
    [[nodiscard]] uint64_t eventsRun() const { return eventsRun_.load(std::memory_order_relaxed); }
    // From inside an event that would post its own sequel `what` at `at` and return: moves the
    // clock to `at` and counts (and logs) the sequel as run there, when it would be the next event
    // anyway (runUntil's loop, nothing else pending up to at, no other thread, no explorer, free
    // running); the caller then does the sequel's work itself. False when it must post.
    bool continueAt(Time at, KIRQL level, const char* what);
    // Events done in place by continueAt (counted in eventsRun as well).
    [[nodiscard]] uint64_t eventsContinued() const { return eventsContinued_; }

    // --- the blocking primitive ---
    // Waits until `satisfied` returns true or the virtual deadline passes. `satisfied` runs with
    // the dispatcher lock held (see signal()); it may consume what it waits for (an auto-reset
    // event) and must not call back into the machine. A lock it takes comes after the dispatcher
    // lock in the lock order: never call signal() while holding it. On the machine's thread other due events
    // run meanwhile (time advancing to them), nested to any depth; a wait that nothing can end is reported as
    // never-ending instead of hanging. On any other thread the caller blocks on real synchronisation while
    // the machine's thread advances time. `what` names the wait in reports.
    WaitResult waitUntil(const std::function<bool()>& satisfied, std::optional<Time> deadline,
                         const char* what);
    // Changes waitable state under the dispatcher lock and wakes every waiter to re-check.
    template <class F>
    void signal(F&& change) {
        {
            std::lock_guard g(dispatchLock_);
            change();
            stateChanges_.store(stateChanges_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        wakeWaiters();
        if (activeExplorer() != nullptr) detail::signalPoint();
    }
    std::mutex& dispatcherLock() { return dispatchLock_; }
    void wakeWaiters() {
        if (externalWaiters_.load() > 0 || machineIdle_.load()) notifyWaiters();
    }

    // Application threads registered now (ExternalThread scopes).
    [[nodiscard]] int externalThreads() const { return externalThreads_.load(); }

    // Counts a thread that will call into the machine from outside (an application thread); while
    // any is registered the machine's thread waits for them instead of declaring a wait endless.
    class ExternalThread {
      public:
        explicit ExternalThread(Machine& m);
        ~ExternalThread();
        ExternalThread(const ExternalThread&) = delete;
        ExternalThread& operator=(const ExternalThread&) = delete;

      private:
        Machine& m_;
    };

    // --- knobs ---
    // DPC latency: every DISPATCH_LEVEL event runs `delay` plus a seeded random 0..jitter late.
    void setDpcLatency(Time delay, Time jitter = 0);
    // General form: fn(due time) returns the extra delay; an empty fn restores no latency.
    void setDpcLatencyFunction(std::function<Time(Time due)> fn);
    // System timer resolution (100 ns units): the period now in effect.
    [[nodiscard]] Time timerResolution() const;
    // The kernel-mode resolution request: set asks for `desired` (clamped to what the machine
    // grants), !set withdraws it. Requests are not counted: a second set replaces the first and one
    // withdrawal ends it. Returns the resolution then in effect.
    Time requestTimerResolution(Time desired, bool set);
    // Changes the machine's timer capabilities (e.g. a machine whose finest period is 3 ms).
    void setTimerCapabilities(Time defaultResolution, Time finestResolution);
    // Rounds an expiration up to the next tick of the system timer.
    [[nodiscard]] Time roundToTimerTick(Time at) const;
    // Deterministic randomness of this run.
    Random& random() { return random_; }

    // --- log ---
    void setLogging(bool on);
    [[nodiscard]] std::vector<LogEntry> log() const;
    // Adds an entry of the caller's own (a device model's notable step) at the current time.
    void note(const char* what);

    // --- parts ---
    Verifier& verifier() { return *verifier_; }
    Faults& faults() { return *faults_; }
    // Creates a simulated application process (32 or 64 bit); it lives until the machine goes.
    // The kernel layer keeps the processes (its handle tables and user memory) and defines this.
    Process& createProcess(int bits = 64);

    // Performance counter derived from the clock.
    [[nodiscard]] int64_t performanceCounter() const;

    // Unique number of this machine within the process.
    [[nodiscard]] uint64_t serial() const { return serial_; }

    // --- services of the layers built on the machine ---
    // A service (the kernel's object, MDL and process tables, the pool's owner checks) attaches to
    // the machine the first time it is used on it: setup runs once, under the machine's service
    // lock (it must not attach anything itself), and teardown runs when the machine is torn down.
    // Returns true for the call that attached. Teardown runs by stage, latest attached first
    // within a stage: applications exit before the services report what is left over, and both
    // before the verifier's own teardown checks.
    enum class TeardownStage { Applications, Services };
    bool attachService(const void* key, const std::function<void()>& setup, std::function<void()> teardown,
                       TeardownStage stage = TeardownStage::Services);
    // True when the service of key is attached and the machine's teardown has not begun: a lock-free
    // check for paths that attach on every use (a pool allocation). Any thread.
    [[nodiscard]] bool serviceAttached(const void* key) const {
        if (tearingDown_.load(std::memory_order_acquire)) return false;
        size_t n = attachedKeyCount_.load(std::memory_order_acquire);
        for (size_t i = 0; i < n; ++i)
            if (attachedKeys_[i].load(std::memory_order_relaxed) == key) return true;
        return false;
    }
    // Runs fn when the machine is torn down, with the services; latest registered runs first.
    void addTeardownHook(std::function<void()> fn);

  private:
    friend class Explorer;
    bool explorerYieldBeforeClock(Time limit);  // machine thread, explorer installed
    // Event storage. Slots live in fixed chunks so that any thread may reach a slot by index
    // without a lock; each slot's state word (generation << 2 | state) is what a cancel races on.
    // The heap is the machine thread's alone; other threads post through the inbox.
    struct Slot;
    // A slot is reused only after its entry left the heap, so the entry needs no generation.
    struct HeapEntry {
        Time time;
        uint64_t order;  // posting sequence << kSlotBits | slot index: equal times run in posting order
    };
    static constexpr uint32_t kSlotBits = 22;
    static constexpr uint32_t kChunkBits = 10;
    static constexpr uint32_t kChunkSlots = 1u << kChunkBits;
    static constexpr uint32_t kMaxChunks = (1u << kSlotBits) / kChunkSlots;  // 4 M events pending at once
    Slot& slotAt(uint32_t index) const;
    uint32_t allocateSlot(bool machineThread);  // any thread
    void freeSlot(uint32_t index, Slot& s);     // machine thread
    void drainInbox();                          // machine thread
    void cleanTop();  // machine thread: drops cancelled entries at the top of the heap
    EventId postSlot(Time at, KIRQL level, const char* what, void (*routine)(void*), void* context,
                     std::function<void()>* fn);
    struct Ready;
    bool popDue(Time limit, uint32_t& index, Time& at);  // the slot stays taken until freed
    bool take(Slot& s, uint64_t pending);
    void notifyWaiters();
    bool runNext(Time limit);   // runOne without the thread check
    size_t runDue(Time limit);  // runNext until nothing is due; returns events run
    void runEvent(Ready& slot, Time at);
    void advanceTo(Time t);
    bool idleWait(std::optional<Time> deadline, std::optional<uint64_t> stateSeen);
    WaitResult waitOnMachineThread(const std::function<bool()>& satisfied, std::optional<Time> deadline,
                                   const char* what);
    WaitResult waitElsewhere(const std::function<bool()>& satisfied, std::optional<Time> deadline,
                             const char* what);
    Time wallNow() const;
    void teardownChecks();

    Config config_;
    std::thread::id machineThread_;
    std::atomic<Time> now_{0};  // virtual clock; written by the machine's thread only
    int64_t wallBaseNs_ = 0;    // steady-clock origin of paced mode
    // Paced mode: the machine's thread runs an event, which sees its own due time as now (so what it
    // schedules keeps its cadence however late the thread woke); machine's thread only.
    bool inEvent_ = false;

    std::unique_ptr<std::atomic<Slot*>[]> chunks_;  // kMaxChunks entries, filled on demand
    std::atomic<uint32_t> slotCount_{0};            // slot indices handed out so far
    std::vector<uint32_t> freeSlots_;               // machine thread only
    std::vector<HeapEntry> heap_;                   // machine thread only
    // Most posts come in time order (completions, re-armed timers); those skip the heap and queue
    // here. A ring of power-of-two size, machine thread only.
    std::vector<HeapEntry> fifo_;
    size_t fifoMask_ = 0;  // fifo_.size() - 1
    size_t fifoHead_ = 0;
    size_t fifoSize_ = 0;
    void pushEntry(const HeapEntry& e);
    // The earliest entry (nullptr when none); fromFifo says where it sits.
    const HeapEntry* front(bool& fromFifo) const;
    void popFront(bool fromFifo);
    uint64_t nextSeq_ = 0;  // machine thread only (the inbox has its own)
    // The limit of the runUntil whose loop runs the current event, below 0 when an event may not
    // continue in place (outside runUntil, or inside a runOne it called). Machine thread only.
    Time continueLimit_ = -1;
    std::mutex inboxLock_;
    std::vector<HeapEntry> inbox_;  // posts of other threads; guarded by inboxLock_
    std::atomic<bool> inboxPending_{false};
    // pending = posted - ran - cancelled; each counter has a single writer except the atomic ones.
    std::atomic<uint64_t> machinePosts_{0};  // machine thread writes
    std::atomic<uint64_t> foreignPosts_{0};
    std::atomic<uint64_t> cancels_{0};
    // Taking an event is a plain store when the process-wide barrier is available (asymmetricFence_,
    // set at creation); cancels from other threads then announce themselves here first.
    bool asymmetricFence_ = false;
    std::atomic<int> foreignCancellers_{0};
    std::atomic<uint64_t> eventsRun_{0};  // machine thread writes
    uint64_t eventsContinued_ = 0;        // machine thread only
    std::atomic<uint64_t> posts_{0};      // posts by other threads; lets an idle machine see a racing post

    // Knob state shared with posting threads, guarded by knobLock_.
    mutable std::mutex knobLock_;
    std::atomic<bool> dpcKnob_{false};  // any DPC latency set: posting must consult the knob

    // Dispatcher state, guarded by dispatchLock_.
    std::mutex dispatchLock_;
    std::condition_variable dispatchCv_;
    std::multiset<Time> externalDeadlines_;
    std::atomic<int> externalWaiters_{0};   // threads blocked in waitElsewhere
    std::atomic<int> externalThreads_{0};   // registered ExternalThread scopes
    std::atomic<bool> machineIdle_{false};  // machine thread blocked waiting for outside input
    bool shutdown_ = false;
    // signal() calls; lets an idle waiter see a change it has not checked. Written under
    // dispatchLock_; atomic so that the schedule explorer may read it without the lock.
    std::atomic<uint64_t> stateChanges_{0};

    // DPC latency; guarded by knobLock_.
    Time dpcDelay_ = 0;
    Time dpcJitter_ = 0;
    std::function<Time(Time)> dpcLatencyFn_;
    Random dpcRandom_;  // jitter draws, apart from random() so that knobs do not shift a test's numbers

    // Timer resolution, guarded by knobLock_; the period in effect is also kept for lock-free reads.
    Time defaultResolution_;
    Time finestResolution_;
    std::optional<Time> resolutionRequest_;
    std::atomic<Time> resolution_{0};

    Random random_;  // machine thread only

    std::atomic<bool> logging_{false};
    mutable std::mutex logLock_;
    std::vector<LogEntry> log_;  // guarded by logLock_

    std::unique_ptr<Verifier> verifier_;
    std::unique_ptr<Faults> faults_;
    uint64_t serial_ = 0;
    struct TeardownHook {
        const void* key;  // the attached service, or null for a plain hook
        TeardownStage stage;
        std::function<void()> fn;
    };
    void runTeardownStage(TeardownStage stage);
    std::mutex teardownLock_;
    std::vector<TeardownHook> teardownHooks_;  // guarded by teardownLock_
    // The first services attached, for serviceAttached(); written under teardownLock_.
    static constexpr size_t kAttachedKeys = 16;
    std::atomic<const void*> attachedKeys_[kAttachedKeys] = {};
    std::atomic<size_t> attachedKeyCount_{0};
    std::atomic<bool> tearingDown_{false};
};

namespace detail {
extern std::atomic<Machine*> g_machine;  // the machine that exists now
[[noreturn]] void noMachine();
}  // namespace detail
inline Machine* Machine::currentOrNull() {
    return detail::g_machine.load(std::memory_order_acquire);
}
inline Machine& Machine::current() {
    Machine* m = detail::g_machine.load(std::memory_order_acquire);
    if (m == nullptr) detail::noMachine();
    return *m;
}
namespace detail {
// constinit: no thread-local initialisation wrapper is called on each access.
extern constinit __attribute__((
    tls_model("initial-exec"))) thread_local uint64_t t_machineSerial;  // machine this thread runs
}  // namespace detail
inline Time Machine::now() const {
    Time t = now_.load(std::memory_order_acquire);
    if (config_.mode == RunMode::Paced && !(onMachineThread() && inEvent_)) t = std::max(t, wallNow());
    return t;
}
inline bool Machine::onMachineThread() const {
    return detail::t_machineSerial == serial_;
}

// --- IRQL of the calling thread ---
namespace detail {
// The calling thread's IRQL; inline accessors because every lock operation reads it.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local KIRQL t_irql;
void reportIrqlChange(const char* place, const char* what, KIRQL level);
}  // namespace detail
[[nodiscard]] inline KIRQL currentIrql() {
    return detail::t_irql;
}
// Raises to level (must not be below the current one) and returns the previous level.
inline KIRQL raiseIrql(KIRQL level, const char* place) {
    KIRQL old = detail::t_irql;
    if (level < old) detail::reportIrqlChange(place, "raise to a lower IRQL", level);
    detail::t_irql = level;
    return old;
}
// Lowers to level (must not be above the current one).
inline void lowerIrql(KIRQL level, const char* place) {
    if (level > detail::t_irql) detail::reportIrqlChange(place, "lower to a higher IRQL", level);
    detail::t_irql = level;
}

// --- IRQL contracts, checked at run time ---
namespace detail {
void reportIrqlContract(const char* place, KIRQL allowed, bool exact);
}  // namespace detail
// A service or callback that runs at most at `max`: reports IrqlTooHigh at place when the calling
// thread is above it. Returns false when it reported.
inline bool requireMaxIrql(KIRQL max, const char* place) {
    if (detail::t_irql <= max) return true;
    detail::reportIrqlContract(place, max, false);
    return false;
}
// A service that runs exactly at `level` (PASSIVE_LEVEL services): reports IrqlTooHigh otherwise.
inline bool requireIrql(KIRQL level, const char* place) {
    if (detail::t_irql == level) return true;
    detail::reportIrqlContract(place, level, true);
    return false;
}

// Code called at one level must return at it, holding the spin locks it was called with: an
// event's routine, a driver's callback. Reports IrqlMismatch naming `what` when it does not, and
// restores the level it was called at.
class ReturnLevelCheck {
  public:
    explicit ReturnLevelCheck(const char* what)
        : what_(what), level_(detail::t_irql), locks_(spinLocksHeld()) {}
    ~ReturnLevelCheck() {
        if (detail::t_irql != level_ || spinLocksHeld() != locks_) report();
    }
    ReturnLevelCheck(const ReturnLevelCheck&) = delete;
    ReturnLevelCheck& operator=(const ReturnLevelCheck&) = delete;

  private:
    void report();  // reports the mismatch and restores the level
    const char* what_;
    KIRQL level_;
    size_t locks_;
};

// Converts a kernel time-out (negative: relative; positive: absolute system time; null: none) to
// a virtual deadline. Absolute system time counts 100 ns from 1601 with the machine created at
// kSystemTimeAtBoot.
constexpr int64_t kSystemTimeAtBoot = 133'800'000'000'000'000;  // early 2025
[[nodiscard]] std::optional<Time> deadlineFromTimeout(const LARGE_INTEGER* timeout, Time now);

}  // namespace kmachine
