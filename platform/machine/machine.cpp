// The simulated machine: clock, event queue, run loop and the blocking primitive.
// Events run on the machine's thread at their own IRQL; posting and waiting work from any thread.
#include "control/machine.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "control/faults.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/spinlock.h"
#include "control/verifier.h"

namespace kmachine {
namespace {

std::atomic<uint64_t> g_serial{0};
// Initial-exec: the library is linked statically, and the general TLS model would cost a call on
// every access from position-independent code.
#define KORVA_TLS __attribute__((tls_model("initial-exec"))) thread_local
KORVA_TLS uint64_t t_machineSerial = 0;  // serial of the machine this thread runs

[[noreturn]] void fatal(const char* message) {
    std::fprintf(stderr, "machine: %s\n", message);
    std::abort();
}

bool later(const auto& a, const auto& b) {
    return a.time > b.time || (a.time == b.time && a.order > b.order);
}

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// State word of a slot: generation << 2 | one of these.
constexpr uint64_t kFree = 0, kPending = 1, kTaken = 2, kCancelled = 3;

// What runs: the payload of a taken slot.
struct Machine::Ready {
    KIRQL level = PASSIVE_LEVEL;
    const char* what = "";
    void (*routine)(void*) = nullptr;
    void* context = nullptr;
    std::function<void()> fn;
};

struct Machine::Slot {
    std::atomic<uint64_t> state{0};
    std::atomic<uint32_t> cancelWon{0};  // generation + 1 of the cancel that beat a plain take
    Ready event;
};

// The pool's gate and error hook while a machine exists: fault injection, the no-allocation
// region and IRQL rules on allocation; pool misuse reported as violations.
struct Machine::Hooks {
    kpool::Gate previousGate;
    kpool::ErrorHook previousErrorHook;
};

// --- Random ---

void Random::reseed(uint64_t seed) {
    uint64_t x = seed;
    for (auto& word : s_) {
        // splitmix64 spreads one seed over the four state words.
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
    }
}

uint64_t Random::next() {
    auto rotl = [](uint64_t v, int k) { return (v << k) | (v >> (64 - k)); };
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

int64_t Random::uniform(int64_t lo, int64_t hi) {
    if (hi <= lo) return lo;
    uint64_t range = uint64_t(hi) - uint64_t(lo) + 1;
    if (range == 0) return int64_t(next());
    // Rejection keeps the distribution exact and the sequence platform-independent.
    uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    uint64_t v;
    do v = next();
    while (v >= limit);
    return int64_t(uint64_t(lo) + v % range);
}

bool Random::chance(uint64_t numerator, uint64_t denominator) {
    if (denominator == 0) return false;
    if (numerator >= denominator) return true;
    return uint64_t(uniform(0, int64_t(denominator - 1))) < numerator;
}

// --- IRQL ---

namespace detail {

std::atomic<Machine*> g_machine{nullptr};
__attribute__((tls_model("initial-exec"))) thread_local KIRQL t_irql = PASSIVE_LEVEL;

void reportIrqlChange(const char* place, const char* what, KIRQL level) {
    verify(Rule::IrqlMismatch, place, std::string(what) + " " + std::to_string(level));
}

}  // namespace detail

std::optional<Time> deadlineFromTimeout(const LARGE_INTEGER* timeout, Time now) {
    if (!timeout) return std::nullopt;
    int64_t q = timeout->QuadPart;
    // Beyond a century counts as no time-out at all; it also keeps the sums below from overflowing.
    constexpr int64_t kCentury = 100LL * 365 * 24 * 3600 * kSecond;
    if (q < 0) {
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
      faults_(std::make_unique<Faults>()),
      hooks_(std::make_unique<Hooks>()) {
    Machine* expected = nullptr;
    if (!detail::g_machine.compare_exchange_strong(expected, this))
        fatal("a second machine was created while one exists");
    serial_ = ++g_serial;
    t_machineSerial = serial_;
    chunks_ = std::make_unique<std::atomic<Slot*>[]>(kMaxChunks);
    // Without the process-wide barrier every take of an event is a locked exchange.
    asymmetricFence_ =
        config.lockFreeTake && syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    resolution_ = defaultResolution_;
    wallBaseNs_ = steadyNs();
    logging_ = config.recordLog;
    verifier_->setEnabled(config.verifier);
    verifier_->setPoolBaseline();

    hooks_->previousGate = kpool::setGate([this](const kpool::Request& r) {
        KIRQL irql = currentIrql();
        if (irql > DISPATCH_LEVEL || (r.type == PagedPool && irql > APC_LEVEL))
            verify(Rule::IrqlTooHigh, "ExAllocatePoolWithTag",
                   "pool type " + std::to_string(int(r.type)) + " at IRQL " + std::to_string(irql));
        if (irql >= DISPATCH_LEVEL && verifier_->inNoAllocationRegion())
            verify(Rule::AllocationInNoAllocationRegion, "ExAllocatePoolWithTag",
                   "tag " + kpool::tagText(r.tag) + ", " + std::to_string(r.bytes) + " bytes");
        return !faults_->shouldFail(FaultPoint{"pool", r.tag, r.bytes, {}});
    });
    hooks_->previousErrorHook = kpool::setErrorHook([](const kpool::Error& e) {
        kpool::recordError(e);
        Rule rule = e.kind == kpool::ErrorKind::DoubleFree ? Rule::PoolDoubleFree
                    : e.kind == kpool::ErrorKind::WrongTag ? Rule::PoolWrongTag
                                                           : Rule::PoolBadFree;
        char address[32];
        std::snprintf(address, sizeof address, "%p", e.address);
        std::string objects = std::string("block ") + address + ", tag given " + kpool::tagText(e.tagGiven);
        if (e.tagAllocated) objects += ", allocated with " + kpool::tagText(e.tagAllocated);
        if (e.bytes) objects += ", " + std::to_string(e.bytes) + " bytes";
        verify(rule, "ExFreePoolWithTag", objects);
    });
}

Machine::~Machine() {
    teardownChecks();
    {
        std::lock_guard g(processLock_);
        processes_.clear();
    }
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard g(teardownLock_);
        hooks.swap(teardownHooks_);
    }
    // Hooks registered while processes were dropped (late releases) run too.
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
    verifier_->runTeardownChecks();
    kpool::setGate(std::move(hooks_->previousGate));
    kpool::setErrorHook(std::move(hooks_->previousErrorHook));
    for (uint32_t c = 0; c < kMaxChunks; ++c) delete[] chunks_[c].load();
    if (t_machineSerial == serial_) t_machineSerial = 0;
    detail::g_machine.store(nullptr);
}

void Machine::teardownChecks() {
    {
        std::unique_lock lk(dispatchLock_);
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
    for (auto& p : processes_) p->exit();
}

Machine& Machine::current() {
    Machine* m = detail::g_machine.load();
    if (!m) fatal("no machine exists; create a kmachine::Machine first");
    return *m;
}

Time Machine::wallNow() const {
    return (steadyNs() - wallBaseNs_) / 100;
}

Time Machine::now() const {
    Time t = now_.load(std::memory_order_acquire);
    if (config_.mode == RunMode::Paced) t = std::max(t, wallNow());
    return t;
}

bool Machine::onMachineThread() const {
    return t_machineSerial == serial_;
}

void Machine::addTeardownHook(std::function<void()> fn) {
    std::lock_guard g(teardownLock_);
    teardownHooks_.push_back(std::move(fn));
}

EventId Machine::post(Time at, KIRQL level, const char* what, std::function<void()> fn) {
    return postSlot(at, level, what, nullptr, nullptr, &fn);
}

EventId Machine::postAfter(Time delay, KIRQL level, const char* what, std::function<void()> fn) {
    return postSlot(now() + std::max<Time>(delay, 0), level, what, nullptr, nullptr, &fn);
}

Machine::Slot& Machine::slotAt(uint32_t index) const {
    return chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSlots - 1)];
}

uint32_t Machine::allocateSlot(bool machineThread) {
    if (machineThread && !freeSlots_.empty()) {
        uint32_t index = freeSlots_.back();
        freeSlots_.pop_back();
        return index;
    }
    uint32_t index = slotCount_.fetch_add(1);
    uint32_t chunk = index >> kChunkBits;
    if (chunk >= kMaxChunks) fatal("more events pending than the machine can hold");
    if (!chunks_[chunk].load(std::memory_order_acquire)) {
        Slot* fresh = new Slot[kChunkSlots];
        Slot* expected = nullptr;
        if (!chunks_[chunk].compare_exchange_strong(expected, fresh)) delete[] fresh;
    }
    return index;
}

void Machine::freeSlot(uint32_t index, Slot& s) {
    if (s.event.fn) s.event.fn = nullptr;
    uint64_t generation = s.state.load(std::memory_order_relaxed) >> 2;
    // Ids carry 32 bits of generation.
    s.state.store(((generation + 1) & 0xFFFFFFFF) << 2 | kFree, std::memory_order_release);
    freeSlots_.push_back(index);
}

EventId Machine::postSlot(Time at, KIRQL level, const char* what, void (*routine)(void*), void* context,
                          std::function<void()>* fn) {
    at = std::max(at, now());
    if (level >= DISPATCH_LEVEL && dpcKnob_.load(std::memory_order_relaxed)) {
        std::lock_guard g(knobLock_);
        if (dpcLatencyFn_)
            at += std::max<Time>(0, dpcLatencyFn_(at));
        else
            at += dpcDelay_ + (dpcJitter_ ? dpcRandom_.uniform(0, dpcJitter_) : 0);
    }
    bool machineThread = onMachineThread();
    uint32_t index = allocateSlot(machineThread);
    Slot& s = slotAt(index);
    s.event.level = level;
    s.event.what = what ? what : "";
    s.event.routine = routine;
    s.event.context = context;
    if (fn) s.event.fn = std::move(*fn);
    uint32_t generation = uint32_t(s.state.load(std::memory_order_relaxed) >> 2);
    s.state.store(uint64_t(generation) << 2 | kPending, std::memory_order_release);
    EventId id = (uint64_t(generation) << 32) | (uint64_t(index) + 1);
    if (machineThread) {
        pushEntry(HeapEntry{at, nextSeq_++ << kSlotBits | index});
        machinePosts_.store(machinePosts_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return id;
    }
    {
        std::lock_guard g(inboxLock_);
        inbox_.push_back(HeapEntry{at, index});
        inboxPending_.store(true, std::memory_order_release);
    }
    foreignPosts_.fetch_add(1);
    // Only another thread can race with the machine's thread going idle.
    posts_.fetch_add(1);
    if (machineIdle_.load()) {
        std::lock_guard g(dispatchLock_);
        dispatchCv_.notify_all();
    }
    return id;
}

bool Machine::cancel(EventId id) {
    uint32_t index = uint32_t(id & 0xFFFFFFFF) - 1;
    uint64_t generation = id >> 32;
    if (id == 0 || index >= slotCount_.load() ||
        !chunks_[index >> kChunkBits].load(std::memory_order_acquire))
        return false;
    Slot& s = slotAt(index);
    uint64_t expected = generation << 2 | kPending;
    bool won;
    if (!asymmetricFence_ || onMachineThread()) {
        // The machine's thread cannot race with its own taking of events.
        won = s.state.compare_exchange_strong(expected, generation << 2 | kCancelled);
    } else {
        // The machine's thread takes events with a plain store and then looks at
        // foreignCancellers_; the process-wide barrier makes sure that either it sees this
        // canceller or this exchange sees its store.
        foreignCancellers_.fetch_add(1);
        if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
            fatal("the process-wide memory barrier failed after it was registered");
        won = s.state.compare_exchange_strong(expected, generation << 2 | kCancelled);
        if (won) s.cancelWon.store(uint32_t(generation) + 1, std::memory_order_relaxed);
        foreignCancellers_.fetch_sub(1, std::memory_order_release);
    }
    // The slot itself is reclaimed by the machine's thread when its entry comes up.
    if (won) cancels_.fetch_add(1);
    return won;
}

bool Machine::pending(EventId id) const {
    uint32_t index = uint32_t(id & 0xFFFFFFFF) - 1;
    if (id == 0 || index >= slotCount_.load() ||
        !chunks_[index >> kChunkBits].load(std::memory_order_acquire))
        return false;
    return slotAt(index).state.load(std::memory_order_acquire) == ((id >> 32) << 2 | kPending);
}

size_t Machine::pendingCount() const {
    uint64_t posted = machinePosts_.load() + foreignPosts_.load();
    uint64_t gone = eventsRun_.load() + cancels_.load();
    return posted > gone ? size_t(posted - gone) : 0;
}

void Machine::drainInbox() {
    if (!inboxPending_.load(std::memory_order_acquire)) return;
    std::lock_guard g(inboxLock_);
    for (HeapEntry e : inbox_) {
        e.order = nextSeq_++ << kSlotBits | e.order;
        pushEntry(e);
    }
    inbox_.clear();
    inboxPending_.store(false, std::memory_order_relaxed);
}

void Machine::pushEntry(const HeapEntry& e) {
    if (fifoSize_ == 0 || !later(fifo_[(fifoHead_ + fifoSize_ - 1) & fifoMask_], e)) {
        if (fifoSize_ == fifo_.size()) {
            std::vector<HeapEntry> grown(std::max<size_t>(64, fifo_.size() * 2));
            for (size_t i = 0; i < fifoSize_; ++i) grown[i] = fifo_[(fifoHead_ + i) & fifoMask_];
            fifo_.swap(grown);
            fifoMask_ = fifo_.size() - 1;
            fifoHead_ = 0;
        }
        fifo_[(fifoHead_ + fifoSize_) & fifoMask_] = e;
        ++fifoSize_;
        return;
    }
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(),
                   [](const HeapEntry& a, const HeapEntry& b) { return later(a, b); });
}

const Machine::HeapEntry* Machine::front(bool& fromFifo) const {
    const HeapEntry* best = nullptr;
    fromFifo = false;
    if (fifoSize_) {
        best = &fifo_[fifoHead_];
        fromFifo = true;
    }
    if (!heap_.empty() && (!best || later(*best, heap_.front()))) {
        best = &heap_.front();
        fromFifo = false;
    }
    return best;
}

void Machine::popFront(bool fromFifo) {
    if (fromFifo) {
        fifoHead_ = (fifoHead_ + 1) & fifoMask_;
        --fifoSize_;
        return;
    }
    std::pop_heap(heap_.begin(), heap_.end(),
                  [](const HeapEntry& a, const HeapEntry& b) { return later(a, b); });
    heap_.pop_back();
}

void Machine::cleanTop() {
    for (;;) {
        bool fromFifo;
        const HeapEntry* e = front(fromFifo);
        if (!e) return;
        uint32_t index = uint32_t(e->order & ((1u << kSlotBits) - 1));
        Slot& s = slotAt(index);
        if ((s.state.load(std::memory_order_acquire) & 3) == kPending) return;
        // Cancelled: its slot is ours to reclaim now.
        popFront(fromFifo);
        freeSlot(index, s);
    }
}

std::optional<Time> Machine::nextEventTime() {
    if (!onMachineThread()) return std::nullopt;
    drainInbox();
    cleanTop();
    bool fromFifo;
    const HeapEntry* e = front(fromFifo);
    if (!e) return std::nullopt;
    return e->time;
}

// Moves a pending slot to taken; false when a cancel from another thread won it.
inline bool Machine::take(Slot& s, uint64_t pending) {
    uint64_t taken = (pending & ~3ull) | kTaken;
    if (!asymmetricFence_) return s.state.compare_exchange_strong(pending, taken);
    // Plain store, then look for cancellers (see cancel()): no locked instruction per event. A cancel
    // that beat the store ran its barrier before it, so this thread sees it counted, or, when it is
    // already over, (through the count's release) the mark it left on the slot.
    s.state.store(taken, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    while (foreignCancellers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    return s.cancelWon.load(std::memory_order_relaxed) != uint32_t(pending >> 2) + 1;
}

bool Machine::popDue(Time limit, Ready& out, Time& at) {
    drainInbox();
    Time due = limit;
    if (config_.mode == RunMode::Paced) due = std::min(due, now());
    for (;;) {
        bool fromFifo;
        const HeapEntry* e = front(fromFifo);
        if (!e) return false;
        uint32_t index = uint32_t(e->order & ((1u << kSlotBits) - 1));
        Slot& s = slotAt(index);
        uint64_t expected = s.state.load(std::memory_order_acquire);
        bool cancelled = (expected & 3) != kPending;
        if (!cancelled && e->time > due) return false;
        Time time = e->time;
        popFront(fromFifo);
        bool taken = !cancelled && take(s, expected);
        if (taken) {
            out = std::move(s.event);
            at = time;
        }
        freeSlot(index, s);
        if (taken) return true;
    }
}

void Machine::advanceTo(Time t) {
    if (t <= now_.load(std::memory_order_relaxed)) return;
    now_.store(t, std::memory_order_release);
    if (externalWaiters_.load() > 0) {
        std::lock_guard g(dispatchLock_);
        dispatchCv_.notify_all();
    }
}

void Machine::runEvent(Ready& slot, Time at) {
    advanceTo(at);
    if (logging_.load(std::memory_order_relaxed)) {
        std::lock_guard g(logLock_);
        log_.push_back(LogEntry{now_.load(std::memory_order_relaxed), slot.level, slot.what});
    }
    KIRQL previous = detail::t_irql;
    size_t locksBefore = spinLocksHeld();
    detail::t_irql = slot.level;
    if (slot.routine)
        slot.routine(slot.context);
    else if (slot.fn)
        slot.fn();
    eventsRun_.store(eventsRun_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (detail::t_irql != slot.level || spinLocksHeld() != locksBefore)
        verify(Rule::IrqlMismatch, slot.what,
               "event returned at IRQL " + std::to_string(detail::t_irql) + " (ran at " +
                   std::to_string(slot.level) + ") holding " + spinLocksHeldText());
    detail::t_irql = previous;
}

bool Machine::runNext(Time limit) {
    Ready slot;
    Time at = 0;
    if (!popDue(limit, slot, at)) return false;
    runEvent(slot, at);
    return true;
}

bool Machine::runOne(Time limit) {
    if (!onMachineThread()) fatal("runOne/runUntil called off the machine's thread");
    return runNext(limit);
}

size_t Machine::runUntil(Time t) {
    if (!onMachineThread()) fatal("runUntil called off the machine's thread");
    size_t n = 0;
    for (;;) {
        if (runNext(t)) {
            ++n;
            continue;
        }
        if (config_.mode == RunMode::Paced && now() < t) {
            idleWait(t, std::nullopt);
            continue;
        }
        break;
    }
    advanceTo(t);
    return n;
}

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
    return onMachineThread() ? waitOnMachineThread(satisfied, deadline, what)
                             : waitElsewhere(satisfied, deadline, what);
}

WaitResult Machine::waitOnMachineThread(const std::function<bool()>& satisfied, std::optional<Time> deadline,
                                        const char* what) {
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
        // The bounded slice covers paced time, which advances without anyone notifying.
        dispatchCv_.wait_for(lk, std::chrono::milliseconds(config_.mode == RunMode::Paced ? 1 : 50));
    }
    if (deadline) externalDeadlines_.erase(it);
    --externalWaiters_;
    return result;
}

void Machine::notifyWaiters() {
    std::lock_guard g(dispatchLock_);
    dispatchCv_.notify_all();
}

Machine::ExternalThread::ExternalThread(Machine& m) : m_(m) {
    ++m_.externalThreads_;
}
Machine::ExternalThread::~ExternalThread() {
    --m_.externalThreads_;
    m_.wakeWaiters();
}

void Machine::setDpcLatency(Time delay, Time jitter) {
    std::lock_guard g(knobLock_);
    dpcDelay_ = std::max<Time>(delay, 0);
    dpcJitter_ = std::max<Time>(jitter, 0);
    dpcLatencyFn_ = nullptr;
    dpcKnob_ = dpcDelay_ || dpcJitter_;
}

void Machine::setDpcLatencyFunction(std::function<Time(Time)> fn) {
    std::lock_guard g(knobLock_);
    dpcLatencyFn_ = std::move(fn);
    dpcDelay_ = dpcJitter_ = 0;
    dpcKnob_ = bool(dpcLatencyFn_);
}

Time Machine::timerResolution() const {
    return resolution_.load(std::memory_order_acquire);
}

Time Machine::requestTimerResolution(Time desired, bool set) {
    std::lock_guard g(knobLock_);
    if (set)
        resolutionRequest_ = desired;
    else
        resolutionRequest_.reset();
    Time r = defaultResolution_;
    if (resolutionRequest_)
        r = std::clamp(*resolutionRequest_, finestResolution_,
                       std::max(finestResolution_, defaultResolution_));
    resolution_.store(r, std::memory_order_release);
    return r;
}

void Machine::setTimerCapabilities(Time defaultResolution, Time finestResolution) {
    {
        std::lock_guard g(knobLock_);
        defaultResolution_ = std::max<Time>(defaultResolution, 1);
        finestResolution_ = std::max<Time>(finestResolution, 1);
    }
    // Re-grant the standing request (if any) under the new capabilities.
    std::optional<Time> request;
    {
        std::lock_guard g(knobLock_);
        request = resolutionRequest_;
    }
    requestTimerResolution(request.value_or(0), request.has_value());
}

Time Machine::roundToTimerTick(Time at) const {
    Time r = timerResolution();
    if (at <= 0) return 0;
    if (at > kForever - r) return at;
    return (at + r - 1) / r * r;
}

int64_t Machine::performanceCounter() const {
    __int128 ticks = __int128(now() + config_.bootUptime) * config_.performanceFrequency / kSecond;
    return int64_t(ticks);
}

void Machine::setLogging(bool on) {
    logging_ = on;
}

std::vector<LogEntry> Machine::log() const {
    std::lock_guard g(logLock_);
    return log_;
}

void Machine::note(const char* what) {
    if (!logging_.load(std::memory_order_relaxed)) return;
    std::lock_guard g(logLock_);
    log_.push_back(LogEntry{now(), currentIrql(), what});
}

Process& Machine::createProcess(int bits) {
    std::lock_guard g(processLock_);
    processes_.push_back(
        std::make_unique<Process>(*this, uint32_t(processes_.size() + 1) * 4 + 0x1000, bits));
    return *processes_.back();
}

}  // namespace kmachine
