// PnP and power: the callback order, failing callbacks, surprise removal with
// a handle still open.
#include "fixture.h"

namespace {

using Strings = std::vector<std::string>;
using Pnp = FrameworkTest;

// Each step takes a fresh mark in the sample log, so each comparison covers that operation alone.
// Reporting the device already logs DeviceAdd at index 0, which is why the start is compared from
// index 1. The argument in the log tells the transitions apart: start and removal show 5, sleep
// and resume show 4.
TEST_F(Pnp, CallbacksComeInTheFrameworksOrder) {
    wdfsim::NodeId node = addSampleDevice();
    EXPECT_EQ(logFrom(0), Strings{"DeviceAdd"});
    ASSERT_EQ(system().start(node), STATUS_SUCCESS);
    EXPECT_EQ(logFrom(1), (Strings{"PrepareHardware", "D0Entry(5)", "SelfManagedIoInit"}));
    size_t mark = sample::log().size();
    ASSERT_EQ(system().sleep(node), STATUS_SUCCESS);
    EXPECT_EQ(logFrom(mark), (Strings{"SelfManagedIoSuspend", "D0Exit(4)"}));
    mark = sample::log().size();
    ASSERT_EQ(system().resume(node), STATUS_SUCCESS);
    EXPECT_EQ(logFrom(mark), (Strings{"D0Entry(4)", "SelfManagedIoRestart"}));
    mark = sample::log().size();
    system().remove(node);
    // Flush and cleanup of self-managed I/O belong to removal and come after the hardware is
    // released; the sleep above logs neither.
    EXPECT_EQ(logFrom(mark), (Strings{"SelfManagedIoSuspend", "D0Exit(5)", "ReleaseHardware",
                                      "SelfManagedIoFlush", "SelfManagedIoCleanup"}));
    EXPECT_EQ(system().state(node), wdfsim::DeviceState::Removed);
    EXPECT_EQ(system().functionDevice(node), nullptr);
}

// One row of the table below. The callback text is also the key of the failure knob, argument
// included, so "D0Entry(4)" lets the start's D0Entry(5) succeed and fails at the resume.
struct FailureCase {
    const char* callback;  // the one that fails
    const char* during;    // "add", "start", "sleep", "resume"
    // Includes the failing callback itself, since it is logged before its failure takes effect.
    Strings expected;      // the log of that operation
};

class FailingCallback : public FrameworkTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailingCallback, TearsTheDeviceDown) {
    const FailureCase& c = GetParam();
    const NTSTATUS failure = STATUS_DEVICE_POWER_FAILURE;
    // Must be set before the device is reported, because reporting it already runs DeviceAdd.
    sample::knobs().failCallback[c.callback] = failure;
    std::string during = c.during;
    wdfsim::NodeId node = addSampleDevice();
    size_t mark = 0;
    // Reporting returns a node rather than a status, so the result of the add is fetched here; it
    // stands as the final status for the "add" case.
    NTSTATUS status = system().lastStatus(node);
    if (during == "rebalance") {
        // The callback fails only the second time: the first start goes through.
        sample::knobs().failCallback.erase(c.callback);
        ASSERT_EQ(system().start(node), STATUS_SUCCESS);
        // Armed again only now, because PrepareHardware and D0Entry(5) run in the first start as
        // well as in the rebalance.
        sample::knobs().failCallback[c.callback] = failure;
        mark = sample::log().size();
        status = system().rebalance(node);
    } else if (during != "add") {
        mark = sample::log().size();
        status = system().start(node);
        // For sleep and resume the knob stays armed through the start, which works because their
        // callbacks do not run there. With "D0Entry(4)" the start logs D0Entry(5), the sleep
        // succeeds, and the resume is the first to hit the failure.
        if (during != "start") {
            ASSERT_EQ(status, STATUS_SUCCESS);
            if (during == "resume") {
                ASSERT_EQ(system().sleep(node), STATUS_SUCCESS);
            }
            mark = sample::log().size();
            status = during == "sleep" ? system().sleep(node) : system().resume(node);
        }
    }
    EXPECT_EQ(status, failure);
    EXPECT_EQ(logFrom(mark), c.expected);
    EXPECT_EQ(system().state(node), wdfsim::DeviceState::Failed);
    EXPECT_EQ(system().functionDevice(node), nullptr);
    EXPECT_TRUE(EnumerateDeviceInterfaces(sample::kInterface).empty());
}

// A failed PrepareHardware is still paired with ReleaseHardware, but a failed D0Entry gets no
// D0Exit. Flush and cleanup appear only once SelfManagedIoInit has been called, even if that call
// failed. SurpriseRemoval appears only for a device that had started.
INSTANTIATE_TEST_SUITE_P(
    Order, FailingCallback,
    ::testing::Values(
        FailureCase{"DeviceAdd", "add", {"DeviceAdd"}},
        FailureCase{"PrepareHardware", "start", {"PrepareHardware", "ReleaseHardware"}},
        FailureCase{"D0Entry(5)", "start", {"PrepareHardware", "D0Entry(5)", "ReleaseHardware"}},
        FailureCase{"SelfManagedIoInit",
                    "start",
                    {"PrepareHardware", "D0Entry(5)", "SelfManagedIoInit", "D0Exit(5)", "ReleaseHardware",
                     "SelfManagedIoFlush", "SelfManagedIoCleanup"}},
        // A failed power transition releases the hardware at once; the surprise removal follows.
        FailureCase{"SelfManagedIoSuspend",
                    "sleep",
                    {"SelfManagedIoSuspend", "D0Exit(4)", "ReleaseHardware", "SurpriseRemoval",
                     "SelfManagedIoFlush", "SelfManagedIoCleanup"}},
        FailureCase{"D0Entry(4)",
                    "resume",
                    {"D0Entry(4)", "ReleaseHardware", "SurpriseRemoval", "SelfManagedIoFlush",
                     "SelfManagedIoCleanup"}},
        FailureCase{"PrepareHardware",
                    "rebalance",
                    {"SelfManagedIoSuspend", "D0Exit(5)", "ReleaseHardware", "PrepareHardware",
                     "ReleaseHardware", "SurpriseRemoval", "SelfManagedIoFlush", "SelfManagedIoCleanup"}},
        FailureCase{"D0Entry(5)",
                    "rebalance",
                    {"SelfManagedIoSuspend", "D0Exit(5)", "ReleaseHardware", "PrepareHardware", "D0Entry(5)",
                     "ReleaseHardware", "SurpriseRemoval", "SelfManagedIoFlush", "SelfManagedIoCleanup"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
        // GoogleTest needs unique names of letters, digits and underscores. The operation comes
        // first because PrepareHardware and D0Entry(5) each occur under both start and rebalance;
        // "start" with "D0Entry(5)" becomes start_D0Entry_5_.
        std::string name = std::string(info.param.during) + "_" + info.param.callback;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST_F(Pnp, ARebalanceReleasesAndPreparesTheSameDeviceWhichThenServesRequests) {
    wdfsim::NodeId node = startSampleDevice();
    // Kept to show that the rebalance reuses this device object instead of creating another.
    WDFDEVICE device = system().functionDevice(node);
    HANDLE h = open();
    size_t mark = sample::log().size();
    ASSERT_EQ(system().rebalance(node), STATUS_SUCCESS);
    // No DeviceAdd appears, and self-managed I/O is restarted, not initialised again, since the
    // device survives.
    EXPECT_EQ(logFrom(mark), (Strings{"SelfManagedIoSuspend", "D0Exit(5)", "ReleaseHardware",
                                      "PrepareHardware", "D0Entry(5)", "SelfManagedIoRestart"}));
    EXPECT_EQ(system().functionDevice(node), device);
    EXPECT_EQ(system().state(node), wdfsim::DeviceState::Started);
    char in[4] = {'w', 'x', 'y', 'z'}, out[4] = {};
    DWORD bytes = 0;
    // Uses the handle opened before the rebalance, so the echo also shows that open handles
    // outlast it.
    EXPECT_EQ(ioctl(h, sample::kIoctlEcho, in, 4, out, 4, &bytes), STATUS_SUCCESS);
    EXPECT_EQ(std::string(out, 4), "wxyz");
    close(h);
}

TEST_F(Pnp, HandlesOpenAtSurpriseRemovalAreCleanedUpAfterRelease) {
    wdfsim::NodeId node = startSampleDevice();
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    size_t mark = sample::log().size();
    system().surpriseRemove(node);
    // SurpriseRemoval comes first, ahead of the suspend and power-down steps; an orderly removal
    // does not log it.
    EXPECT_EQ(logFrom(mark), (Strings{"SurpriseRemoval", "SelfManagedIoSuspend", "D0Exit(5)",
                                      "ReleaseHardware", "SelfManagedIoFlush", "SelfManagedIoCleanup"}));
    // The device is gone for I/O but its handle is still the application's.
    EXPECT_EQ(ioctl(h, sample::kIoctlEcho, nullptr, 0, nullptr, 0, nullptr), STATUS_DEVICE_REMOVED);
    mark = sample::log().size();
    close(h);
    // The file callbacks wait for the application to close its handle, even though the hardware
    // was released long before.
    EXPECT_EQ(logFrom(mark), (Strings{"FileCleanup", "FileClose"}));
    EXPECT_EQ(system().functionDevice(node), nullptr);
}

TEST_F(Pnp, OpensBelowTheDeviceReachTheDriverWithTheirPath) {
    startSampleDevice();
    HANDLE h = open(u"sub\\dir");
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);  // the sample driver refuses a path
    EXPECT_EQ(GetLastNtStatus(), STATUS_OBJECT_NAME_NOT_FOUND);
    // The driver sees the path without the backslash that open() puts between the link and the
    // name.
    EXPECT_EQ(sample::log().back(), "FileCreate(sub\\dir)");
    // A refused open gets neither cleanup nor close.
    HANDLE ok = open();
    ASSERT_NE(ok, INVALID_HANDLE_VALUE);
    close(ok);
    // The last three entries all belong to the second open, whose path is empty; a late cleanup or
    // close for the refused one would disturb this sequence.
    EXPECT_EQ(logFrom(sample::log().size() - 3), (Strings{"FileCreate()", "FileCleanup", "FileClose"}));
}

}  // namespace
