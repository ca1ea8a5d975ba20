// Kernel events and waits: auto-reset against notification events, virtual time-outs, nested waits
// that run completions, spin locks and IRQL, and threads that block on real synchronisation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "control/machine.h"
#include "control/spinlock.h"
#include "control/testing.h"
#include "control/verifier.h"
#include "ntddk.h"

namespace kmachine {
namespace {

// Checks how kernel waits end: by a set event, by a time-out or by the destruction of the machine.
// A wait on the machine's own thread runs queued callbacks and moves the virtual clock, so work
// posted earlier on that thread can end it. A wait on another thread blocks for real until
// something signals it or the machine goes away. Spin locks are checked for the IRQL they restore
// and for real exclusion between threads.
class WaitTest : public MachineTest {};

// Returns the event's state at once through a zero time-out. It is a real wait, so success on a
// synchronization event also consumes the signal.
NTSTATUS poll(KEVENT& e) {
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero);
}

TEST_F(WaitTest, SynchronizationEventsReleaseOneWaitNotificationEventsStaySignaled) {
    struct Case {
        EVENT_TYPE type;
        NTSTATUS second;  // a second poll after one set and one satisfied poll
    };
    for (const Case& c :
         {Case{SynchronizationEvent, STATUS_TIMEOUT}, Case{NotificationEvent, STATUS_SUCCESS}}) {
        SCOPED_TRACE(c.type);
        KEVENT e;
        KeInitializeEvent(&e, c.type, FALSE);
        EXPECT_EQ(poll(e), STATUS_TIMEOUT);
        EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), 0);
        EXPECT_EQ(poll(e), STATUS_SUCCESS);
        EXPECT_EQ(poll(e), c.second);
        // KeSetEvent returns the previous state: the successful poll has reset the synchronization
        // event to 0, while the notification event is still 1.
        EXPECT_EQ(KeSetEvent(&e, IO_NO_INCREMENT, FALSE), c.second == STATUS_SUCCESS ? 1 : 0);
        KeClearEvent(&e);
        EXPECT_EQ(KeReadStateEvent(&e), 0);
        EXPECT_EQ(poll(e), STATUS_TIMEOUT);
    }
}

TEST_F(WaitTest, TimeoutPassesInVirtualTimeRoundedToTheTimerTick) {
    KEVENT e;
    KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    LARGE_INTEGER timeout;
    // Ten milliseconds are 100000 units of 100 ns, less than one tick of 156250, so the wait ends
    // at the first tick.
    timeout.QuadPart = -10 * kMillisecond;
    auto wall = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(machine().now(), 156250);  // the next 15.625 ms tick
    // Less real time than the time-out itself has passed, which shows that the wait did not sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::milliseconds(5));
}

// A driver sends a command and waits for the reply that a completion routine delivers: on one
// thread, the wait runs the completion.
TEST_F(WaitTest, NestedWaitRunsTheCompletionThatEndsIt) {
    KEVENT reply;
    KeInitializeEvent(&reply, SynchronizationEvent, FALSE);
    NTSTATUS status = STATUS_PENDING;
    Time answeredAt = -1;
    machine().post(0, PASSIVE_LEVEL, "send command", [&] {
        // Queued before the wait starts, and run by that wait while the posted command is still in
        // progress.
        machine().postAfter(2 * kMillisecond, DISPATCH_LEVEL, "reply read complete", [&] {
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            KeSetEvent(&reply, IO_NO_INCREMENT, FALSE);
        });
        LARGE_INTEGER timeout;
        timeout.QuadPart = -500 * kMillisecond;
        status = KeWaitForSingleObject(&reply, Executive, KernelMode, FALSE, &timeout);
        answeredAt = machine().now();
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
    machine().runUntilIdle();
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The reply ends the wait at its own due time; the rounding to a tick seen with time-outs does
    // not apply.
    EXPECT_EQ(answeredAt, 2 * kMillisecond);
}

TEST_F(WaitTest, SpinLockRaisesToDispatchAndRestoresTheEntryLevel) {
    SpinLock outer("m_hInputLock"), inner("m_hClientLock");
    // Starting from DISPATCH_LEVEL as well shows that a release returns to the level found on
    // entry and does not simply drop to PASSIVE_LEVEL.
    for (KIRQL entry : {KIRQL(PASSIVE_LEVEL), KIRQL(DISPATCH_LEVEL)}) {
        KIRQL old;
        KeRaiseIrql(entry, &old);
        outer.acquire();
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        inner.acquire();
        EXPECT_TRUE(inner.heldByCurrentThread());
        EXPECT_EQ(spinLocksHeld(), 2u);
        inner.release();
        outer.release();
        EXPECT_EQ(KeGetCurrentIrql(), entry);
        KeLowerIrql(old);
    }
    KSPIN_LOCK k;
    KeInitializeSpinLock(&k);
    KIRQL old;
    KeAcquireSpinLock(&k, &old);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&k, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(WaitTest, SpinLockExcludesOtherThreads) {
    SpinLock lock("counter");
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            lock.acquire();
            // Reading and writing in separate steps would lose updates if both threads got in at
            // once; with exclusion the two runs of 20000 add up exactly.
            long v = counter;
            counter = v + 1;
            lock.release();
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

TEST_F(WaitTest, OtherThreadBlocksUntilTheMachineSignals) {
    KEVENT e;
    // A notification event stays signaled, so the test also passes when the waiter starts its wait
    // only after the signal.
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] { status = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); });
    machine().post(5 * kMillisecond, DISPATCH_LEVEL, "signal",
                   [&] { KeSetEvent(&e, IO_NO_INCREMENT, FALSE); });
    machine().runUntil(10 * kMillisecond);
    waiter.join();
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
}

// The machine's thread waits without a time-out for another thread, which itself sleeps in
// virtual time: the idle machine advances the clock to the sleeper's deadline.
TEST_F(WaitTest, MachineThreadWaitsForAnotherThreadThatSleepsInVirtualTime) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    Machine::ExternalThread outsider(machine());
    std::thread worker([&] {
        LARGE_INTEGER interval;
        interval.QuadPart = -20 * kMillisecond;
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The sleep may end on a tick after its 20 ms, so only a lower bound holds.
    EXPECT_GE(machine().now(), 20 * kMillisecond);
    worker.join();
}

TEST(WaitTeardown, ThreadStillBlockedAtTeardownIsReportedAndReleased) {
    // Held by pointer so that the machine can be destroyed at a chosen moment, while the waiter is
    // still blocked.
    auto m = std::make_unique<Machine>();
    std::vector<Rule> reported;
    m->verifier().setHandler([&](const Violation& v) { reported.push_back(v.rule); });
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    std::atomic<bool> blocked{false};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread waiter([&] {
        blocked = true;
        status = KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
    });
    while (!blocked) std::this_thread::yield();
    // The flag is set just before the wait, not inside it, so this real pause gives the thread
    // time to block.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Destruction has to report the blocked wait and release it with STATUS_TIMEOUT; otherwise the
    // join below would never return.
    m.reset();
    waiter.join();
    EXPECT_EQ(reported, std::vector<Rule>{Rule::NeverEndingWait});
    EXPECT_EQ(status.load(), STATUS_TIMEOUT);
}

}  // namespace
}  // namespace kmachine
