// The stand-in ports' virtual time: order of events, events scheduled while running, the bound.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "device/virtualclock.h"

using korvasim::VirtualClock;

// Checks which callbacks a VirtualClock has run after each window. A delay counts from the clock's
// time at the schedule call, and a window includes its end: the event due at 31 stays out of
// run(30), and run(1) then reaches it. The result of run is false when the event bound stops it.
TEST(VirtualClock, RunsDueEventsInTimeOrderAndEqualTimesInScheduleOrder) {
    VirtualClock clock;
    std::vector<int> ran;
    clock.schedule(20, [&] { ran.push_back(3); });
    clock.schedule(10, [&] { ran.push_back(1); });
    clock.schedule(10, [&] { ran.push_back(2); });
    clock.schedule(31, [&] { ran.push_back(4); });
    EXPECT_TRUE(clock.run(30));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(clock.now(), 30);
    EXPECT_TRUE(clock.run(1));
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TEST(VirtualClock, AnEventScheduledWhileRunningRunsInTheSameWindowWhenDue) {
    VirtualClock clock;
    std::vector<int64_t> at;
    clock.schedule(5, [&] {
        at.push_back(clock.now());
        clock.schedule(5, [&] { at.push_back(clock.now()); });
        // Due at 5 + 50 = 55, past the first window's end at 20, so it stays queued until the
        // second run.
        clock.schedule(50, [&] { at.push_back(clock.now()); });
    });
    EXPECT_TRUE(clock.run(20));
    EXPECT_EQ(at, (std::vector<int64_t>{5, 10}));
    EXPECT_EQ(clock.frameNumber(), 0u);
    EXPECT_TRUE(clock.run(20000));
    EXPECT_EQ(at, (std::vector<int64_t>{5, 10, 55}));
    EXPECT_EQ(clock.frameNumber(), 2u);
}

TEST(VirtualClock, StopsAtTheEventBoundWhileEventsKeepSchedulingThemselves) {
    VirtualClock clock;
    int count = 0;
    // A named std::function, because the body has to schedule itself. With a delay of 0 the next
    // event is due at once, so only the bound of 100 ends the run.
    std::function<void()> again = [&] {
        ++count;
        clock.schedule(0, again);
    };
    clock.schedule(0, again);
    EXPECT_FALSE(clock.run(10, 100));
    EXPECT_EQ(count, 100);
}
