// The sample driver's whole life with the verifier on: load, add, start, open,
// I/O controls, close, sleep, resume, removal, unload; nothing left behind.
// And every creation failure of its add-device ends cleanly.
#include "fixture.h"

namespace {

using Sample = FrameworkTest;

// Takes the sample driver from load to unload in one test, and walks through failures of its
// object creations in the other. The first keeps a request pending and a timer running across
// sleep and resume, so that the later steps have live state to deal with. Both judge the end by
// the count of live framework objects, which must be zero. The driver's log and knobs are globals,
// so the second test resets them for each run.
TEST_F(Sample, LivesAndLeavesNothingBehind) {
    ASSERT_EQ(system().loadDriver("sample", sample::DriverEntry), STATUS_SUCCESS);
    wdfsim::NodeId node =
        system().reportDevice(u"USB\\VID_1234&PID_0001\\7", {u"USB\\VID_1234&PID_0001"}, "sample");
    ASSERT_EQ(system().start(node), STATUS_SUCCESS);
    sample::DeviceContext* ctx = sample::contextOf(system().functionDevice(node));
    // The driver creates its timer without starting it. From here it first fires after 10 ms and
    // then repeats with its own period of 10 ms.
    WdfTimerStart(ctx->timer, WDF_REL_TIMEOUT_IN_MS(10));

    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char in[5] = "ping", out[5] = {};
    DWORD bytes = 0;
    EXPECT_EQ(ioctl(h, sample::kIoctlEcho, in, 4, out, 4, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(std::string(out, bytes), "ping");
    // Stays in use from here across sleep and resume until the release control ends the request.
    OVERLAPPED pend{};
    {
        kmachine::ProcessScope scope(&process());
        DWORD n;
        EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlPend, nullptr, 0, nullptr, 0, &n, &pend));
    }
    machine().runFor(100 * kmachine::kMillisecond);

    ASSERT_EQ(system().sleep(node), STATUS_SUCCESS);
    machine().runFor(kmachine::kSecond);
    ASSERT_EQ(system().resume(node), STATUS_SUCCESS);
    NTSTATUS release = STATUS_SUCCESS;
    // The release succeeds only if a request is still waiting, so this also shows that the pended
    // one survived the sleep.
    EXPECT_EQ(ioctl(h, sample::kIoctlRelease, &release, sizeof release, nullptr, 0, nullptr), STATUS_SUCCESS);
    {
        kmachine::ProcessScope scope(&process());
        DWORD n = 0;
        EXPECT_TRUE(GetOverlappedResult(h, &pend, &n, TRUE));
    }
    close(h);
    machine().runFor(100 * kmachine::kMillisecond);
    // The timer callback changes timerRuns under this lock, so the reader takes it too.
    WdfSpinLockAcquire(ctx->lock);
    // The 100 ms run before the sleep alone has room for about ten periods, so more than 5 leaves
    // slack.
    EXPECT_GT(ctx->timerRuns, 5u);
    WdfSpinLockRelease(ctx->lock);

    system().remove(node);
    system().unloadDriver("sample", kpool::makeTag("FxDr"));
    EXPECT_EQ(sample::log().back(), "DriverUnload");
    // Checked after both the removal and the unload, since device and driver objects would still
    // count before them.
    EXPECT_EQ(wdfsim::liveObjects().total, 0u);
    EXPECT_EQ(process().handleCount(), 0u);
    machine().runUntilIdle(machine().now() + 10 * kmachine::kSecond);
}

// Each framework creation the sample's add-device makes is failed in turn; the
// add fails with the injected status and leaves no object behind.
TEST(SampleFaults, EveryCreationFailureEndsCleanly) {
    // These are the kinds of objects onAdd creates. It creates two queues, so that site is reached
    // twice in one add.
    for (const char* site :
         {"wdf.device.create", "wdf.queue.create", "wdf.timer.create", "wdf.spinlock.create"}) {
        SCOPED_TRACE(site);
        kmachine::Config config;
        uint64_t injected = kmachine::walkFaults(
            site, config,
            [](kmachine::Machine& m) {
                kmachine::failTestOnViolations(m);
                sample::reset();
                // The system is local to the step, so it is gone before the check below counts
                // live objects.
                wdfsim::System system;
                EXPECT_EQ(system.loadDriver("sample", sample::DriverEntry), STATUS_SUCCESS);
                wdfsim::NodeId node = system.reportDevice(u"USB\\X\\1", {u"USB\\X"}, "sample");
                NTSTATUS status = system.lastStatus(node);
                // A failed creation shows up in the status of the add. The device is started only
                // when the add went through.
                if (NT_SUCCESS(status)) status = system.start(node);
                return status;
            },
            [](const kmachine::WalkStep& step, kmachine::Machine&) {
                // Steps without an injected failure have no such status to check, but the object
                // count below applies to them as well.
                if (step.injected) {
                    EXPECT_EQ(step.status, STATUS_INSUFFICIENT_RESOURCES);
                }
                EXPECT_EQ(wdfsim::liveObjects().total, 0u);
            });
        // Without this, a site name that is never reached would let the test pass with nothing
        // tested.
        EXPECT_GE(injected, 1u);
    }
}

}  // namespace
