// Virtual time: event order and cancellation, run modes, DPC latency, timer resolution, the
// performance counter and run-to-run determinism.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "control/machine.h"
#include "control/testing.h"
#include "ntddk.h"

namespace kmachine {
namespace {

using ::testing::ElementsAre;

// Exercises the machine's event queue and virtual clock, first from one thread, then with posts
// and cancels racing the run loop, and then the timer and counter calls built on that clock. Most
// tests post events, run the machine and compare what ran with exact virtual times. The paced test
// has only lower bounds, since it depends on the host's clock. Tests that need their own Config
// build a Machine directly instead of using the fixture.
class ClockTest : public MachineTest {};

TEST_F(ClockTest, EventsRunInTimeThenPostingOrderAtTheirLevel) {
    std::vector<std::string> ran;
    // Each entry is the event's name and the level it ran at: DISPATCH_LEVEL shows as 2 and
    // PASSIVE_LEVEL as 0.
    auto record = [&](const char* name) {
        return [&ran, name] { ran.push_back(std::string(name) + "@" + std::to_string(KeGetCurrentIrql())); };
    };
    machine().post(3 * kMillisecond, PASSIVE_LEVEL, "c", record("c"));
    machine().post(1 * kMillisecond, DISPATCH_LEVEL, "a", record("a"));
    // Due at the same time as c but posted later; its higher level does not move it ahead, so c
    // still runs first.
    machine().post(3 * kMillisecond, DISPATCH_LEVEL, "d", record("d"));
    EventId cancelled = machine().post(2 * kMillisecond, PASSIVE_LEVEL, "b", record("b"));
    EXPECT_TRUE(machine().cancel(cancelled));
    EXPECT_FALSE(machine().cancel(cancelled));

    // Only a runs, as b was cancelled. The clock still advances to the requested 2 ms, past the
    // last event at 1 ms.
    EXPECT_EQ(machine().runUntil(2 * kMillisecond), 1u);
    EXPECT_EQ(machine().now(), 2 * kMillisecond);
    EXPECT_EQ(machine().runUntilIdle(), 2u);
    EXPECT_THAT(ran, ElementsAre("a@2", "c@0", "d@2"));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(machine().now(), 3 * kMillisecond);
}

TEST_F(ClockTest, EventPostedInThePastRunsNowAndIdsOfRunEventsAreDead) {
    machine().runFor(5 * kMillisecond);
    Time ranAt = -1;
    // Due at 1 ms when the clock already stands at 5 ms: it runs at 5 ms, and the clock does not
    // go back.
    EventId id = machine().post(1 * kMillisecond, PASSIVE_LEVEL, "late", [&] { ranAt = machine().now(); });
    EXPECT_TRUE(machine().pending(id));
    machine().runUntilIdle();
    EXPECT_EQ(ranAt, 5 * kMillisecond);
    EXPECT_FALSE(machine().pending(id));
    EXPECT_FALSE(machine().cancel(id));
}

TEST_F(ClockTest, DpcLatencyDelaysOnlyDispatchLevelWork) {
    machine().setDpcLatency(3 * kMillisecond);
    Time dpc = -1, passive = -1;
    machine().post(1 * kMillisecond, DISPATCH_LEVEL, "dpc", [&] { dpc = machine().now(); });
    machine().post(1 * kMillisecond, PASSIVE_LEVEL, "work item", [&] { passive = machine().now(); });
    machine().runUntilIdle();
    EXPECT_EQ(dpc, 4 * kMillisecond);
    EXPECT_EQ(passive, 1 * kMillisecond);

    // The function takes the place of the fixed 3 ms and sees the due time: an event due at 10 ms
    // gets 2 ms and runs at 12 ms.
    machine().setDpcLatencyFunction([](Time due) { return due >= 10 * kMillisecond ? 2 * kMillisecond : 0; });
    machine().post(10 * kMillisecond, DISPATCH_LEVEL, "dpc", [&] { dpc = machine().now(); });
    machine().runUntilIdle();
    EXPECT_EQ(dpc, 12 * kMillisecond);
}

// Other threads post and cancel while the machine's thread runs: every event either runs or has
// its cancel answered true, never both, never neither.
TEST_F(ClockTest, EventsOfOtherThreadsRunOrAreCancelledExactlyOnce) {
    constexpr int kEvents = 2000;
    std::vector<std::atomic<int>> ran(kEvents);
    std::vector<EventId> ids(kEvents);
    std::vector<bool> cancelled(kEvents, false);
    // Counts finished posts. The release store after ids[i] is written pairs with the canceller's
    // acquire load, so an id is read only once it is there.
    std::atomic<int> posted{0};
    struct Arg {
        std::atomic<int>* counter;
    };
    std::vector<Arg> args(kEvents);
    // The events carry raw pointers into args, which point on into ran, so neither vector may be
    // resized or destroyed while events are pending.
    for (int i = 0; i < kEvents; ++i) args[size_t(i)].counter = &ran[size_t(i)];
    std::thread poster([&] {
        for (int i = 0; i < kEvents; ++i) {
            ids[size_t(i)] = machine().post(
                Time(i % 97) * kMicrosecond, i % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL, "foreign",
                [](void* a) { ++*static_cast<Arg*>(a)->counter; }, &args[size_t(i)]);
            posted.store(i + 1, std::memory_order_release);
        }
    });
    std::thread canceller([&] {
        // Cancels are tried on even indices only; the odd ones must all run. Only this thread
        // writes cancelled, whose packed bits would not bear a second writer.
        for (int i = 0; i < kEvents; i += 2) {
            while (posted.load(std::memory_order_acquire) <= i) std::this_thread::yield();
            cancelled[size_t(i)] = machine().cancel(ids[size_t(i)]);
        }
    });
    while (posted.load() < kEvents) machine().runUntil(machine().now() + 10 * kMicrosecond);
    canceller.join();
    poster.join();
    // Runs what is left once both threads have ended, so the tally below sees a final outcome for
    // each event.
    machine().runUntilIdle();
    for (int i = 0; i < kEvents; ++i)
        EXPECT_EQ(ran[size_t(i)].load() + (cancelled[size_t(i)] ? 1 : 0), 1) << i;
    EXPECT_EQ(machine().pendingCount(), 0u);
}

// The run loop takes events without a locked instruction; a cancel from another thread racing
// with it must still decide each event one way. The canceller follows the posts closely while the
// loop runs one event per three posted, so the two meet on the same events again and again.
TEST(ClockRace, CancelFromAnotherThreadRacingTheRunLoopDecidesEachEventOnce) {
    for (bool lockFree : {true, false}) {
        SCOPED_TRACE(lockFree ? "plain-store take" : "compare-exchange take");
        Config config;
        config.lockFreeTake = lockFree;
        Machine machine(config);
        // There is no fixture here, so this machine's violations are tied to the test by hand.
        failTestOnViolations(machine);
        constexpr int kRounds = 100, kEvents = 3000;
        int decidedTwice = 0, neither = 0;
        auto routine = [](void* counter) { ++*static_cast<std::atomic<int>*>(counter); };
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::atomic<int>> ran(kEvents);
            std::vector<std::atomic<EventId>> ids(kEvents);
            std::vector<char> cancelled(kEvents, 0);
            std::atomic<int> posted{0};
            std::thread canceller([&] {
                for (int i = 0; i < kEvents; ++i) {
                    while (posted.load(std::memory_order_acquire) <= i) {
                    }
                    cancelled[size_t(i)] = machine.cancel(ids[size_t(i)].load());
                }
            });
            for (int i = 0; i < kEvents; ++i) {
                // Due at the current time, so the event can be taken at once, while the canceller
                // is reaching for the same id.
                ids[size_t(i)] =
                    machine.post(machine.now(), DISPATCH_LEVEL, "raced", routine, &ran[size_t(i)]);
                posted.store(i + 1, std::memory_order_release);
                // Runs at i = 0, 3, 6 and so on, at most 1000 of the 3000 events; the rest are
                // left to the canceller or to runUntilIdle.
                if (i % 3 == 0) machine.runOne();
            }
            canceller.join();
            machine.runUntilIdle();
            for (int i = 0; i < kEvents; ++i) {
                // One is the correct sum. Two means the event ran although its cancel answered
                // true, and zero means it was lost.
                int outcomes = ran[size_t(i)].load() + cancelled[size_t(i)];
                decidedTwice += outcomes > 1;
                neither += outcomes == 0;
            }
            ASSERT_EQ(machine.pendingCount(), 0u);
        }
        EXPECT_EQ(decidedTwice, 0);
        EXPECT_EQ(neither, 0);
    }
}

// The resolution in effect for a sequence of kernel requests (default 15.625 ms, finest 0.5 ms).
TEST_F(ClockTest, TimerResolutionIsClampedAndRequestsAreNotCounted) {
    struct Step {
        ULONG desired;
        BOOLEAN set;
        ULONG granted;
    };
    // Values are in 100 ns units, and the steps build on each other: each starts from the request
    // state the one before it left.
    const Step steps[] = {
        {10000, TRUE, 10000},    // 1 ms is granted as asked
        {10000, TRUE, 10000},    // asking twice ...
        {0, FALSE, 156250},      // ... is withdrawn by one withdrawal
        {1000, TRUE, 5000},      // finer than the machine can: its finest
        {400000, TRUE, 156250},  // coarser than the default: the default
        {0, FALSE, 156250},
    };
    for (const Step& s : steps) EXPECT_EQ(ExSetTimerResolution(s.desired, s.set), s.granted) << s.desired;

    // The finest resolution is now 3 ms, so the 1 ms request is granted as 30000.
    machine().setTimerCapabilities(156250, 30000);
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 30000u);
}

TEST_F(ClockTest, TimeoutsExpireOnTimerTicks) {
    EXPECT_EQ(machine().roundToTimerTick(1), 156250);
    EXPECT_EQ(machine().roundToTimerTick(156250), 156250);
    ASSERT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    LARGE_INTEGER interval;
    // Due at 5000, between ticks. With a tick every 10000, the wait ends at the next one, at
    // 10000.
    interval.QuadPart = -5000;  // 0.5 ms, relative
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(machine().now(), 10000);
    // A positive value is an absolute system time. It falls 35000 after boot and is rounded up to
    // the tick at 40000.
    interval.QuadPart = kSystemTimeAtBoot + 35000;  // absolute
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(machine().now(), 40000);
}

TEST_F(ClockTest, PerformanceCounterFollowsVirtualTimeAndNeverReadsZero) {
    LARGE_INTEGER frequency;
    LONGLONG first = KeQueryPerformanceCounter(&frequency).QuadPart;
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    EXPECT_GT(first, 0);
    machine().runFor(kSecond);
    EXPECT_EQ(KeQueryPerformanceCounter(nullptr).QuadPart - first, frequency.QuadPart);
}

TEST(ClockConfig, PerformanceCounterWithAnUnusualFrequency) {
    Config c;
    c.performanceFrequency = 3'579'545;
    // Without uptime the counter starts at the machine's own zero, so two seconds read as exactly
    // twice the frequency, 7,159,090.
    c.bootUptime = 0;
    Machine m(c);
    m.runFor(2 * kSecond);
    LARGE_INTEGER f;
    EXPECT_EQ(KeQueryPerformanceCounter(&f).QuadPart, 2 * 3'579'545);
    EXPECT_EQ(f.QuadPart, 3'579'545);
}

TEST(ClockConfig, PacedModeFollowsTheWallClock) {
    Config c;
    c.mode = RunMode::Paced;
    // The stopwatch starts before the machine takes its wall-clock base, so that it never runs
    // behind the machine's clock however long the construction takes.
    auto start = std::chrono::steady_clock::now();
    Machine m(c);
    double ranAfterMs = -1;
    m.post(10 * kMillisecond, PASSIVE_LEVEL, "tick", [&] {
        ranAfterMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    });
    m.runUntil(20 * kMillisecond);
    double totalMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // One millisecond of slack below the nominal 10 and 20 ms. There is no upper bound, because a
    // busy host may run late.
    EXPECT_GE(ranAfterMs, 9.0);
    EXPECT_GE(totalMs, 19.0);
    EXPECT_GE(m.now(), 20 * kMillisecond);
}

// Paced, an event reads its own due time as now however late the thread woke (the wall clock
// has passed it), so what it schedules keeps its cadence; once it waits, time flows again.
TEST(ClockConfig, PacedEventsSeeTheirDueTimeAndWaitsLetTimeFlow) {
    Config c;
    c.mode = RunMode::Paced;
    Machine m(c);
    std::vector<Time> seen;
    std::function<void()> tick = [&] {
        seen.push_back(m.now());
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a late, slow event
        if (seen.size() < 5) m.postAfter(kMillisecond, PASSIVE_LEVEL, "tick", tick);
    };
    m.post(kMillisecond, PASSIVE_LEVEL, "tick", tick);
    m.runUntil(40 * kMillisecond);
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], Time(i + 1) * kMillisecond) << i;
    // Outside events the clock is the wall clock's again.
    EXPECT_GE(m.now(), 40 * kMillisecond);
}

// A randomized workload: events that post further events at random delays and levels, cancel
// some, with DPC jitter on. The log must depend on the seed alone.
std::vector<LogEntry> randomizedRun(uint64_t seed) {
    Config c;
    c.seed = seed;
    c.recordLog = true;
    Machine m(c);
    m.setDpcLatency(20 * kMicrosecond, 300 * kMicrosecond);
    static const char* const names[] = {"urb complete", "timer", "work item", "reader"};
    std::vector<EventId> ids;
    // A std::function, because the lambda has to call itself. Events capture it by reference, so
    // the queue must be drained before this function returns.
    std::function<void(int)> spawn = [&](int depth) {
        // Calls at depths 0 to 6 post 0 to 2 events each, one on average. From 20 roots that is
        // about 140 events before cancellations, and the run is sure to end.
        if (depth > 6) return;
        int children = int(m.random().uniform(0, 2));
        for (int i = 0; i < children; ++i) {
            // Every choice is drawn from the machine's seeded generator, so adding, removing or
            // reordering a draw changes the whole run for a given seed.
            KIRQL level = m.random().chance(1, 2) ? DISPATCH_LEVEL : PASSIVE_LEVEL;
            const char* what = names[m.random().uniform(0, 3)];
            ids.push_back(m.postAfter(m.random().uniform(0, 2 * kMillisecond), level, what,
                                      [&spawn, depth] { spawn(depth + 1); }));
        }
        // Ids stay in the list after their events have run, so a cancel may pick a dead one, which
        // has no effect.
        if (!ids.empty() && m.random().chance(1, 5))
            m.cancel(ids[size_t(m.random().uniform(0, int64_t(ids.size()) - 1))]);
    };
    for (int i = 0; i < 20; ++i) spawn(0);
    m.runUntilIdle();
    return m.log();
}

// A tick every 125 us that carries on in place where it may, beside a 1 ms timer and a work item
// posted by every fifth tick for the same time as the next tick; stops the loop from outside with
// runOne waits as the product's clients do.
struct TickRun {
    std::vector<LogEntry> log;
    std::vector<Time> ticks;  // the clock at each tick
    uint64_t eventsRun = 0;
    size_t pending = 0;
    int carried = 0;  // ticks done in place
};
TickRun tickRun(bool inPlace) {
    Config c;
    c.recordLog = true;
    c.continueInPlace = inPlace;
    Machine m(c);
    TickRun r;
    struct Ticker {
        Machine& m;
        TickRun& r;
        void tick() {
            for (;;) {
                r.ticks.push_back(m.now());
                const Time next = m.now() + 125 * kMicrosecond;
                if (r.ticks.size() % 5 == 0) m.post(next, PASSIVE_LEVEL, "work", [] {});
                if (r.ticks.size() == 400) return;
                if (!m.continueAt(next, PASSIVE_LEVEL, "tick")) {
                    m.post(next, PASSIVE_LEVEL, "tick", &Ticker::run, this);
                    return;
                }
                ++r.carried;
            }
        }
        static void run(void* self) { static_cast<Ticker*>(self)->tick(); }
    } ticker{m, r};
    std::function<void()> timer = [&] { m.postAfter(kMillisecond, DISPATCH_LEVEL, "timer", timer); };
    m.post(0, PASSIVE_LEVEL, "tick", &Ticker::run, &ticker);
    m.postAfter(kMillisecond, DISPATCH_LEVEL, "timer", timer);
    for (int i = 0; i < 20; ++i) m.runFor(kMillisecond);
    // One event at a time: the caller looks between events, so none carries on.
    for (int i = 0; i < 50; ++i) m.runOne();
    r.log = m.log();
    r.eventsRun = m.eventsRun();
    r.pending = m.pendingCount();
    return r;
}

TEST(ClockDeterminism, AnEventCarryingOnInPlaceGivesTheRunAndTheLogOfPosting) {
    const TickRun posted = tickRun(false), inPlace = tickRun(true);
    ASSERT_GT(posted.ticks.size(), 161u);  // 20 ms of ticks, then the ones the runOne calls ran
    EXPECT_EQ(inPlace.ticks, posted.ticks);
    EXPECT_EQ(inPlace.log, posted.log);
    EXPECT_EQ(inPlace.eventsRun, posted.eventsRun);
    EXPECT_EQ(inPlace.pending, posted.pending);
    EXPECT_EQ(posted.carried, 0);
    EXPECT_GT(inPlace.carried, 50);  // the others met the work items and the timer
}

TEST_F(ClockTest, AnEventCarriesOnInPlaceOnlyWhenItsSequelWouldRunNext) {
    Machine& m = machine();
    std::vector<bool> results;
    m.post(0, PASSIVE_LEVEL, "first", [&] {
        results.push_back(m.continueAt(0, PASSIVE_LEVEL, "x"));                  // "other" is due first
        results.push_back(m.continueAt(2 * kMillisecond, PASSIVE_LEVEL, "x"));   // past runUntil's limit
        results.push_back(m.continueAt(kMillisecond / 2, DISPATCH_LEVEL, "x"));  // not at its level
    });
    m.post(0, PASSIVE_LEVEL, "other", [] {});  // pending at 0 while the first event runs
    m.post(kMillisecond / 4, PASSIVE_LEVEL, "second", [&] {
        results.push_back(m.continueAt(kMillisecond / 2, PASSIVE_LEVEL, "x"));
        results.push_back(m.now() == kMillisecond / 2);
    });
    m.runUntil(kMillisecond);
    m.post(m.now() + 1, PASSIVE_LEVEL, "from runOne",
           [&] { results.push_back(m.continueAt(m.now() + 1, PASSIVE_LEVEL, "x")); });
    m.runOne();
    EXPECT_THAT(results, ElementsAre(false, false, false, true, true, false));
    results.clear();
    // Outside any event's run loop.
    EXPECT_FALSE(m.continueAt(m.now() + 1, PASSIVE_LEVEL, "x"));
}

TEST(ClockDeterminism, SameSeedGivesTheSameEventLog) {
    std::vector<LogEntry> a = randomizedRun(42), b = randomizedRun(42), c = randomizedRun(43);
    // Guards against a run that dies out early, since two nearly empty logs would match without
    // proving much. Seed 43 then shows that the log does depend on the seed.
    ASSERT_GT(a.size(), 50u);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

}  // namespace
}  // namespace kmachine
