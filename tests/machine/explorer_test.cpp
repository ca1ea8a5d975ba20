// The schedule explorer: it finds an interleaving that only a preemption at the right point shows,
// replays a schedule exactly from its seed, moves the clock only when no actor can run, and
// reports an actor that waits for ever.
#include "control/explorer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/spinlock.h"
#include "control/testing.h"
#include "ntddk.h"

namespace kmachine {
namespace {

// Two actors add one to a shared count, each reading it under the lock and writing it back under
// the lock taken again: a lost update when one is preempted between the two.
struct LostUpdate {
    SpinLock lock{"explorer.count"};
    LONG count = 0;
    void addOne() {
        lock.acquire();
        LONG seen = count;
        lock.release();
        lock.acquire();
        count = seen + 1;
        lock.release();
    }
};

// One schedule of the lost update on a fresh machine; what broke, or empty. Also the order in
// which the actors stepped.
std::string lostUpdateSchedule(const Schedule& schedule, std::string* order = nullptr) {
    Machine machine;
    LostUpdate shared;
    std::string trace;
    {
        Explorer explorer(schedule);
        for (const char* name : {"a", "b"})
            explorer.spawn(name, [&, name] {
                trace += name;
                shared.addOne();
                trace += name;
                shared.addOne();
                trace += name;
            });
        if (!explorer.runUntilActorsEnd(kSecond)) return "an actor did not end";
    }
    if (order != nullptr) *order = trace;
    return shared.count == 4 ? std::string() : "count " + std::to_string(shared.count);
}

TEST(Explorer, FindsALostUpdateOnlyWithPreemptionsAndReplaysItsSeed) {
    // Without change points each actor runs to its end before the other starts.
    ExploreResult none = explore([](const Schedule& s) { return lostUpdateSchedule(s); }, 1, 50, 0);
    EXPECT_FALSE(none.failing.has_value()) << none.failure;
    EXPECT_EQ(none.schedules, 51u);

    ExploreResult found = explore([](const Schedule& s) { return lostUpdateSchedule(s); }, 1, 200, 2);
    ASSERT_TRUE(found.failing.has_value()) << "200 schedules at bound 2 missed the lost update";
    EXPECT_EQ(found.failure.rfind("count ", 0), 0u) << found.failure;

    // The failing schedule fails again, the same way, with the same interleaving.
    std::string first, second;
    EXPECT_EQ(lostUpdateSchedule(*found.failing, &first), found.failure);
    EXPECT_EQ(lostUpdateSchedule(*found.failing, &second), found.failure);
    EXPECT_EQ(first, second);
}

TEST(Explorer, ScheduleComesFromTheEnvironment) {
    setenv("KORVA_SCHEDULE", "seed:42:bound:3", 1);
    std::optional<Schedule> s = scheduleFromEnvironment();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->seed, 42u);
    EXPECT_EQ(s->bound, 3);
    setenv("KORVA_SCHEDULE", "seed:7", 1);
    s = scheduleFromEnvironment();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->seed, 7u);
    EXPECT_EQ(s->bound, 2);
    unsetenv("KORVA_SCHEDULE");
    EXPECT_FALSE(scheduleFromEnvironment().has_value());
}

class ExplorerWaits : public MachineTest {};

// An actor waits for an event a timer of the machine sets: the clock moves to the timer only
// once the actor is blocked, and the actor sees the time it was set at.
TEST_F(ExplorerWaits, ClockMovesOnlyWhenNoActorCanRun) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    Time seenAfterWait = 0;
    Time seenBeforeWait = -1;
    std::vector<Time> spins;
    {
        Explorer explorer(Schedule{3, 2, 50});
        machine().postAfter(5 * kMillisecond, PASSIVE_LEVEL, "set", [&] { KeSetEvent(&event, 0, FALSE); });
        explorer.spawn("waiter", [&] {
            seenBeforeWait = machine().now();
            LARGE_INTEGER timeout;
            timeout.QuadPart = -50 * kMillisecond;
            EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
            seenAfterWait = machine().now();
        });
        explorer.spawn("spinner", [&] {
            SpinLock lock{"explorer.spinner"};
            for (int i = 0; i < 20; ++i) {
                lock.acquire();
                spins.push_back(machine().now());
                lock.release();
            }
        });
        EXPECT_TRUE(explorer.runUntilActorsEnd(kSecond));
        EXPECT_EQ(explorer.stalls(), 0u);
    }
    EXPECT_EQ(seenBeforeWait, 0);
    EXPECT_EQ(seenAfterWait, 5 * kMillisecond);
    // The spinner never blocks, so it ran to its end before the clock moved.
    ASSERT_EQ(spins.size(), 20u);
    EXPECT_EQ(spins.back(), 0);
}

// An actor whose wait nothing can end does not end; the explorer says which, and once it lets
// go the machine's teardown reports the blocked thread.
TEST_F(ExplorerWaits, AnActorWaitingForEverIsReported) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    {
        Explorer explorer(Schedule{1, 2, 20});
        explorer.spawn("stuck",
                       [&] { (void)KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr); });
        EXPECT_FALSE(explorer.runUntilActorsEnd(100 * kMillisecond));
        EXPECT_EQ(explorer.unfinished(), std::vector<std::string>{"stuck"});
        explorer.release();
        KeSetEvent(&never, 0, FALSE);
    }
}

}  // namespace
}  // namespace kmachine
