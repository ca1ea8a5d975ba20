// Timers and work items: one-shot, periodic, re-arm, rounding to the timer
// resolution, stop waiting for a running callback; work items run once at
// PASSIVE_LEVEL and may delete themselves.
#include <atomic>
#include <chrono>
#include <thread>

#include "fixture.h"

namespace {

// Runs timers and a work item on the simulated machine and checks when, how often and at which
// IRQL their callbacks run. Each test creates its objects under the sample driver's device, then
// moves simulated time on with runFor. The callbacks leave what they saw in global state, because
// they are given only a handle. SetUp therefore points g_timer at the fixture's state before a
// timer can start. The flags that the stopper thread shares with the callback are atomic; the
// other fields are read after runFor has returned.
struct TimerState {
    std::atomic<int> runs{0};
    std::vector<kmachine::Time> at;
    KIRQL irql = PASSIVE_LEVEL;
    std::atomic<bool> block{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};
TimerState* g_timer = nullptr;

EVT_WDF_TIMER onTimer;
VOID onTimer(WDFTIMER) {
    g_timer->at.push_back(kmachine::Machine::current().now());
    g_timer->irql = kmachine::currentIrql();
    if (g_timer->block) {
        g_timer->entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        g_timer->finished = true;
    }
    g_timer->runs++;
}

class Timers : public FrameworkTest {
  protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        g_timer = &state_;
        device_ = system().functionDevice(startSampleDevice());
    }
    void TearDown() override {
        // The base teardown runs first, with g_timer still set, so a timer that expires during it
        // still finds its state.
        FrameworkTest::TearDown();
        g_timer = nullptr;
    }
    // Makes a timer owned by the device. A period of 0 makes it one-shot; the first due time comes
    // from WdfTimerStart either way.
    WDFTIMER make(ULONG periodMs) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT_PERIODIC(&config, onTimer, static_cast<LONG>(periodMs));
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = device_;
        WDFTIMER t = nullptr;
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &t), STATUS_SUCCESS);
        return t;
    }
    TimerState state_;
    WDFDEVICE device_ = nullptr;
};

TEST_F(Timers, OneShotPeriodicAndRearm) {
    WDFTIMER once = make(0);
    kmachine::Time t0 = machine().now();
    EXPECT_FALSE(WdfTimerStart(once, WDF_REL_TIMEOUT_IN_MS(50)));
    EXPECT_TRUE(WdfTimerStart(once, WDF_REL_TIMEOUT_IN_MS(100)));  // moved, not doubled
    machine().runFor(kmachine::kSecond);
    ASSERT_EQ(state_.runs, 1);
    EXPECT_GE(state_.at[0] - t0, 100 * kmachine::kMillisecond);
    EXPECT_EQ(state_.irql, DISPATCH_LEVEL);
    WdfObjectDelete(once);

    state_.runs = 0;
    WDFTIMER periodic = make(20);
    EXPECT_FALSE(WdfTimerStart(periodic, WDF_REL_TIMEOUT_IN_MS(20)));
    machine().runFor(kmachine::kSecond);
    // A 20 ms period at the 15.625 ms default resolution: each expiration is at
    // most one tick late and late ones do not add up.
    EXPECT_GE(state_.runs, 48);
    // One second holds 1000 / 20 = 50 periods, so a higher count would mean extra expirations.
    EXPECT_LE(state_.runs, 50);
    EXPECT_TRUE(WdfTimerStop(periodic, TRUE));
    int stopped = state_.runs;
    machine().runFor(kmachine::kSecond);
    EXPECT_EQ(state_.runs, stopped);
}

TEST_F(Timers, ExpirationsFallOnTheTimerResolution) {
    struct Case {
        kmachine::Time resolution;
        LONGLONG due;
    };
    WDFTIMER t = make(0);
    for (Case c : {Case{156'250, WDF_REL_TIMEOUT_IN_MS(1)}, Case{5'000, WDF_REL_TIMEOUT_IN_US(1200)},
                   Case{10'000, WDF_REL_TIMEOUT_IN_MS(3)}}) {
        machine().requestTimerResolution(c.resolution, true);
        ASSERT_EQ(machine().timerResolution(), c.resolution);
        state_.at.clear();
        kmachine::Time start = machine().now();
        WdfTimerStart(t, c.due);
        machine().runFor(kmachine::kSecond);
        ASSERT_EQ(state_.at.size(), 1u);
        // A relative due time is negative, in 100 ns units, so subtracting it moves forward: 1200
        // us is -12,000 and gives start + 12,000.
        EXPECT_GE(state_.at[0], start - c.due);
        EXPECT_EQ(state_.at[0], machine().roundToTimerTick(start - c.due));
    }
    machine().requestTimerResolution(0, false);
}

TEST_F(Timers, StopWithWaitReturnsOnlyAfterARunningCallback) {
    WDFTIMER t = make(0);
    state_.block = true;
    WdfTimerStart(t, WDF_REL_TIMEOUT_IN_MS(1));
    std::atomic<bool> stopReturned{false};
    bool finishedWhenStopReturned = false;
    // The main thread is busy in runFor while the callback runs, so a second thread makes the
    // blocking stop, and only once the callback has entered.
    std::thread stopper([&] {
        kmachine::Machine::ExternalThread external(machine());
        while (!state_.entered) std::this_thread::yield();
        WdfTimerStop(t, TRUE);
        // Read right after the stop returns: the callback sets finished only after its 50 ms
        // sleep, so an early return would see false.
        finishedWhenStopReturned = state_.finished;
        stopReturned = true;
    });
    machine().runFor(100 * kmachine::kMillisecond);  // past the first timer tick
    stopper.join();
    EXPECT_TRUE(stopReturned);
    EXPECT_TRUE(finishedWhenStopReturned);
}

struct WorkState {
    int runs = 0;
    // Starts at a level the test does not expect, so PASSIVE_LEVEL can only come from a run.
    KIRQL irql = DISPATCH_LEVEL;
};
WorkState g_work;

EVT_WDF_WORKITEM onWork;
VOID onWork(WDFWORKITEM item) {
    g_work.runs++;
    g_work.irql = kmachine::currentIrql();
    WdfObjectDelete(item);  // a work item may delete itself in its callback
}

TEST_F(Timers, AWorkItemQueuedTwiceRunsOnceAtPassiveLevel) {
    g_work = {};
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, onWork);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = device_;
    WDFWORKITEM item;
    ASSERT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
    WdfWorkItemEnqueue(item);
    WdfWorkItemEnqueue(item);
    machine().runFor(kmachine::kMillisecond);
    EXPECT_EQ(g_work.runs, 1);
    EXPECT_EQ(g_work.irql, PASSIVE_LEVEL);
    EXPECT_EQ(machine().verifier().objectState(item), kmachine::Verifier::ObjectState::Retired);
}

}  // namespace
