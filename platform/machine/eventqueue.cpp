// The machine's timed event queue: slots reachable from any thread, posting from any thread
// through the inbox, cancelling that races with the machine's thread taking an event, and the
// heap and in-order ring the machine's thread takes due events from, and the running of one event.
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "control/machine.h"
#include "eventslot.h"

namespace kmachine {

using detail::fatal;
using detail::kCancelled;
using detail::kFree;
using detail::kPending;
using detail::kTaken;
using detail::later;

// The helpers of posting and running one event, forced into their callers: each is a few
// instructions, and a call costs as much again in saved registers.
#define KORVA_EVENT_HOT inline __attribute__((always_inline))

namespace {
// Doubles the in-order ring (rare; kept out of the posting path).
template <class Ring>
__attribute__((noinline)) void growRing(Ring& ring, size_t& mask, size_t& head, size_t size) {
    Ring grown(std::max<size_t>(64, ring.size() * 2));
    for (size_t i = 0; i < size; ++i) grown[i] = ring[(head + i) & mask];
    ring.swap(grown);
    mask = ring.size() - 1;
    head = 0;
}
}  // namespace

EventId Machine::post(Time at, KIRQL level, const char* what, std::function<void()> fn) {
    return postSlot(at, level, what, nullptr, nullptr, &fn);
}

EventId Machine::postAfter(Time delay, KIRQL level, const char* what, std::function<void()> fn) {
    return postSlot(now() + std::max<Time>(delay, 0), level, what, nullptr, nullptr, &fn);
}

KORVA_EVENT_HOT Machine::Slot& Machine::slotAt(uint32_t index) const {
    return chunks_[index >> kChunkBits].load(std::memory_order_acquire)[index & (kChunkSlots - 1)];
}

inline uint32_t Machine::allocateSlot(bool machineThread) {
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

KORVA_EVENT_HOT void Machine::freeSlot(uint32_t index, Slot& s) {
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
    if (fn) s.event.fn.swap(*fn);  // a free slot holds no callable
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

// The machine thread's post of a routine with a free slot at hand and no DPC latency to add:
// postSlot's path without the callable and the other threads' inbox.
EventId Machine::post(Time at, KIRQL level, const char* what, void (*routine)(void*), void* context) {
    if (!onMachineThread() || freeSlots_.empty() ||
        (level >= DISPATCH_LEVEL && dpcKnob_.load(std::memory_order_relaxed)))
        return postSlot(at, level, what, routine, context, nullptr);
    at = std::max(at, now());
    const uint32_t index = freeSlots_.back();
    freeSlots_.pop_back();
    Slot& s = slotAt(index);
    s.event.level = level;
    s.event.what = what ? what : "";
    s.event.routine = routine;
    s.event.context = context;
    const auto generation = uint32_t(s.state.load(std::memory_order_relaxed) >> 2);
    s.state.store(uint64_t(generation) << 2 | kPending, std::memory_order_release);
    pushEntry(HeapEntry{at, nextSeq_++ << kSlotBits | index});
    machinePosts_.store(machinePosts_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return (uint64_t(generation) << 32) | (uint64_t(index) + 1);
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

inline void Machine::drainInbox() {
    if (!inboxPending_.load(std::memory_order_acquire)) return;
    std::lock_guard g(inboxLock_);
    for (HeapEntry e : inbox_) {
        e.order = nextSeq_++ << kSlotBits | e.order;
        pushEntry(e);
    }
    inbox_.clear();
    inboxPending_.store(false, std::memory_order_relaxed);
}

KORVA_EVENT_HOT void Machine::pushEntry(const HeapEntry& e) {
    if (fifoSize_ == 0 || !later(fifo_[(fifoHead_ + fifoSize_ - 1) & fifoMask_], e)) {
        if (fifoSize_ == fifo_.size()) growRing(fifo_, fifoMask_, fifoHead_, fifoSize_);
        fifo_[(fifoHead_ + fifoSize_) & fifoMask_] = e;
        ++fifoSize_;
        return;
    }
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(),
                   [](const HeapEntry& a, const HeapEntry& b) { return later(a, b); });
}

KORVA_EVENT_HOT const Machine::HeapEntry* Machine::front(bool& fromFifo) const {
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

KORVA_EVENT_HOT void Machine::popFront(bool fromFifo) {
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
KORVA_EVENT_HOT bool Machine::take(Slot& s, uint64_t pending) {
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

KORVA_EVENT_HOT bool Machine::popDue(Time limit, uint32_t& taken, Time& at) {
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
        if (!cancelled && take(s, expected)) {
            taken = index;
            at = time;
            return true;
        }
        freeSlot(index, s);
    }
}

KORVA_EVENT_HOT void Machine::runEvent(Ready& slot, Time at) {
    if (at > now_.load(std::memory_order_relaxed)) advanceTo(at);
    if (logging_.load(std::memory_order_relaxed)) {
        std::lock_guard g(logLock_);
        log_.push_back(LogEntry{now_.load(std::memory_order_relaxed), slot.level, slot.what});
    }
    KIRQL previous = detail::t_irql;
    detail::t_irql = slot.level;
    const bool wasInEvent = inEvent_;
    inEvent_ = true;
    {
        ReturnLevelCheck check(slot.what);
        if (slot.routine)
            slot.routine(slot.context);
        else if (slot.fn)
            slot.fn();
        eventsRun_.store(eventsRun_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    inEvent_ = wasInEvent;
    detail::t_irql = previous;
}

bool Machine::continueAt(Time at, KIRQL level, const char* what) {
    if (!onMachineThread() || !config_.continueInPlace || at > continueLimit_ ||
        at < now_.load(std::memory_order_relaxed) || detail::t_irql != level ||
        config_.mode != RunMode::FreeRunning || activeExplorer() != nullptr ||
        externalThreads_.load(std::memory_order_relaxed) != 0 ||
        externalWaiters_.load(std::memory_order_relaxed) != 0 ||
        inboxPending_.load(std::memory_order_acquire))
        return false;
    // What is pending at `at` already would run before a sequel posted now.
    cleanTop();
    bool fromFifo;
    if (const HeapEntry* e = front(fromFifo); e != nullptr && e->time <= at) return false;
    advanceTo(at);
    if (logging_.load(std::memory_order_relaxed)) {
        std::lock_guard g(logLock_);
        log_.push_back(LogEntry{at, level, what});
    }
    // Posted and run, as the event it stands for.
    machinePosts_.store(machinePosts_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    eventsRun_.store(eventsRun_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    ++eventsContinued_;
    return true;
}

bool Machine::runNext(Time limit) {
    uint32_t index = 0;
    Time at = 0;
    if (activeExplorer() != nullptr)
        // The clock moves to the next event only once no actor thread can run.
        while (auto next = nextEventTime()) {
            if (*next <= now_.load(std::memory_order_relaxed) || *next > limit ||
                !explorerYieldBeforeClock(limit))
                break;
        }
    if (!popDue(limit, index, at)) return false;
    // The event runs from its slot, which no post can reuse before it is freed here.
    Slot& s = slotAt(index);
    runEvent(s.event, at);
    freeSlot(index, s);
    return true;
}

// runNext in a loop, the explorer's check and the run of an event kept in one frame.
size_t Machine::runDue(Time limit) {
    size_t n = 0;
    while (activeExplorer() == nullptr) {
        uint32_t index = 0;
        Time at = 0;
        if (!popDue(limit, index, at)) return n;
        Slot& s = slotAt(index);
        runEvent(s.event, at);
        freeSlot(index, s);
        ++n;
    }
    // An explorer took control meanwhile: it decides before each event.
    while (runNext(limit)) ++n;
    return n;
}

}  // namespace kmachine
