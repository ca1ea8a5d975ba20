// Power-down and removal against the requests the driver owns: the device leaves D0 only once the
// driver has completed or acknowledged every request it owns from its power-managed queues, a
// watchdog reports a driver that never does, and removal purges the queues first.
#include "fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Each test parks a request in the driver with keep(), fetches its handle through kept() so the
// test can complete it as the driver would, and reads the application's side through statusOf().
class PowerStop : public FrameworkTest {
  protected:
    // A kIoctlKeep request: the driver keeps it without completing it.
    void keep(HANDLE h, OVERLAPPED* ov) {
        kmachine::ProcessScope scope(&process());
        DWORD n;
        EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlKeep, nullptr, 0, nullptr, 0, &n, ov));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    // Reads the device context, so it names the right request only once keep() has run against
    // this node.
    WDFREQUEST kept(wdfsim::NodeId node) { return sample::contextOf(system().functionDevice(node))->kept; }
    static NTSTATUS statusOf(const OVERLAPPED& ov) {
        // The cast through ULONG keeps the low 32 bits, where the NTSTATUS lies, before they are
        // read as signed.
        return static_cast<NTSTATUS>(static_cast<ULONG>(ov.Internal));
    }
};

TEST_F(PowerStop, ADeviceLeavesD0OnlyOnceTheDriverHasCompletedWhatItOwns) {
    wdfsim::NodeId node = startSampleDevice();
    HANDLE h = open();
    OVERLAPPED ov{};
    keep(h, &ov);
    WDFREQUEST request = kept(node);
    // Posted before sleep() is called because sleep() blocks until the request is back; machine
    // time moves on inside that call and reaches this event at 3 ms.
    machine().postAfter(3 * kmachine::kMillisecond, PASSIVE_LEVEL, "driver completes", [request] {
        sample::log().push_back("completed");
        WdfRequestComplete(request, STATUS_SUCCESS);
    });
    const kmachine::Time before = machine().now();
    size_t mark = sample::log().size();
    ASSERT_EQ(system().sleep(node), STATUS_SUCCESS);
    // The place of "completed" is the point of the test: after the suspend callback and before
    // D0Exit, so the device stayed in D0 while it waited.
    EXPECT_EQ(logFrom(mark), (Strings{"SelfManagedIoSuspend", "completed", "D0Exit(4)"}));
    EXPECT_GE(machine().now() - before, 3 * kmachine::kMillisecond);
    EXPECT_EQ(statusOf(ov), STATUS_SUCCESS);
    ASSERT_EQ(system().resume(node), STATUS_SUCCESS);
    close(h);
}

TEST_F(PowerStop, TheWatchdogReportsARequestTheDriverNeverGivesBack) {
    wdfsim::NodeId node = startSampleDevice();
    HANDLE h = open();
    OVERLAPPED ov{};
    keep(h, &ov);
    const kmachine::Time before = machine().now();
    {
        kmachine::Verifier::Capture capture(machine().verifier());
        // Nothing is scheduled to complete the request, so the wait ends through the watchdog. The
        // sleep still succeeds, and the capture has to exist beforehand to collect the report.
        EXPECT_EQ(system().sleep(node), STATUS_SUCCESS);
        ASSERT_EQ(capture.violations().size(), 1u);
        EXPECT_EQ(capture.violations()[0].place, "power watchdog");
        EXPECT_NE(capture.violations()[0].objects.find("1 request(s)"), std::string::npos);
    }
    EXPECT_GE(machine().now() - before, 10 * kmachine::kSecond);
    // The watchdog's report does not end the request. The driver still owns it and can complete it
    // while the device sleeps.
    EXPECT_EQ(statusOf(ov), STATUS_PENDING);
    WdfRequestComplete(kept(node), STATUS_SUCCESS);
    EXPECT_EQ(statusOf(ov), STATUS_SUCCESS);
    ASSERT_EQ(system().resume(node), STATUS_SUCCESS);
    close(h);
}

TEST_F(PowerStop, AnAcknowledgedRequestStaysTheDriversAcrossTheSleep) {
    // stopCallbacks brings IoStop and IoResume into the log; acknowledgeStop lets the sleep
    // proceed although the driver keeps the request.
    sample::knobs().stopCallbacks = true;
    sample::knobs().acknowledgeStop = true;
    wdfsim::NodeId node = startSampleDevice();
    HANDLE h = open();
    OVERLAPPED ov{};
    keep(h, &ov);
    const kmachine::Time before = machine().now();
    size_t mark = sample::log().size();
    ASSERT_EQ(system().sleep(node), STATUS_SUCCESS);
    EXPECT_EQ(logFrom(mark),
              (Strings{"SelfManagedIoSuspend", "IoStop(" + std::to_string(WdfRequestStopActionSuspend) + ")",
                       "D0Exit(4)"}));
    EXPECT_LT(machine().now() - before, kmachine::kMillisecond);  // nothing to wait for
    mark = sample::log().size();
    ASSERT_EQ(system().resume(node), STATUS_SUCCESS);
    // IoResume arrives once the device is back in D0 and before self-managed I/O restarts, telling
    // the driver that the request it kept is live again.
    EXPECT_EQ(logFrom(mark), (Strings{"D0Entry(4)", "IoResume", "SelfManagedIoRestart"}));
    WdfRequestComplete(kept(node), STATUS_SUCCESS);
    EXPECT_EQ(statusOf(ov), STATUS_SUCCESS);
    close(h);
}

TEST_F(PowerStop, RemovalTellsTheDriverItPurgesAndWaitsBeforeD0Exit) {
    // Without acknowledgeStop, IoStop alone does not free the removal to go on: it has to wait for
    // the completion posted below.
    sample::knobs().stopCallbacks = true;
    wdfsim::NodeId node = startSampleDevice();
    HANDLE h = open();
    OVERLAPPED ov{};
    keep(h, &ov);
    WDFREQUEST request = kept(node);
    machine().postAfter(kmachine::kMillisecond, PASSIVE_LEVEL, "driver completes",
                        [request] { WdfRequestComplete(request, STATUS_CANCELLED); });
    size_t mark = sample::log().size();
    system().remove(node);
    EXPECT_EQ(logFrom(mark),
              (Strings{"SelfManagedIoSuspend", "IoStop(" + std::to_string(WdfRequestStopActionPurge) + ")",
                       "D0Exit(5)", "ReleaseHardware", "SelfManagedIoFlush", "SelfManagedIoCleanup"}));
    // The status is the one the driver passed to WdfRequestComplete, not one the removal made up.
    EXPECT_EQ(statusOf(ov), STATUS_CANCELLED);
    close(h);
}

TEST_F(PowerStop, RemovalOfASleepingDeviceCancelsWhatItsQueuesHoldBeforeReleasingTheHardware) {
    wdfsim::NodeId node = startSampleDevice();
    HANDLE h = open();
    ASSERT_EQ(system().sleep(node), STATUS_SUCCESS);
    OVERLAPPED ov{};
    {
        kmachine::ProcessScope scope(&process());
        DWORD n;
        // The device already sleeps, so the echo waits in the queue and the driver does not own
        // it. That is why the removal logs CanceledOnQueue and no IoStop.
        EXPECT_FALSE(DeviceIoControl(h, sample::kIoctlEcho, nullptr, 0, nullptr, 0, &n, &ov));
    }
    size_t mark = sample::log().size();
    system().remove(node);
    // No SelfManagedIoSuspend or D0Exit appears, since the device went through both when it was
    // put to sleep.
    EXPECT_EQ(logFrom(mark),
              (Strings{"CanceledOnQueue", "ReleaseHardware", "SelfManagedIoFlush", "SelfManagedIoCleanup"}));
    EXPECT_EQ(statusOf(ov), STATUS_CANCELLED);
    close(h);
}

}  // namespace
