// The framework device base: settings made at init, event routing to the virtual operations, the
// default operations, the DPC latency monitor behind the I/O control chain, and the device object's
// lifetime from add-device to release of the hardware.
#include <gtest/gtest.h>

#include <cstring>

#include "control/debug.h"
#include "control/faults.h"
#include "control/pool.h"
#include "frame/debug.h"
#include "frame/deviceevents.h"
#include "framefixture.h"
#include "korva_dpc.h"

namespace frametest {
namespace {

using QV::DRV::kPoolTag;
using Events = std::vector<std::string>;

class DeviceTest : public FrameFixture {};

TEST_F(DeviceTest, PnpAndPowerEventsReachTheirSlotsInOrder) {
    bringUp();
    EXPECT_EQ(g_world.events, (Events{"prepareHardware", "deviceD0Entry", "selfManagedIoInit"}));

    g_world.events.clear();
    ASSERT_EQ(system().sleep(m_node), STATUS_SUCCESS);
    EXPECT_EQ(g_world.events, (Events{"selfManagedIoSuspend", "deviceD0Exit"}));

    g_world.events.clear();
    ASSERT_EQ(system().resume(m_node), STATUS_SUCCESS);
    EXPECT_EQ(g_world.events, (Events{"deviceD0Entry", "selfManagedIoRestart"}));

    g_world.events.clear();
    system().remove(m_node);
    // Flush may come before release; cleanup comes after it and finds no object.
    std::erase(g_world.events, std::string("selfManagedIoFlush"));
    EXPECT_EQ(g_world.events, (Events{"selfManagedIoSuspend", "deviceD0Exit", "releaseHardware"}));
    EXPECT_EQ(g_world.nDevicesDestroyed, 1);
    EXPECT_EQ(g_world.pUsbDevice, nullptr);
}

TEST_F(DeviceTest, InterfaceAndQueueOnlyForANonZeroGuid) {
    struct Case {
        TestWorld::Kind eKind;
        size_t nInterfaces;
    };
    for (Case c : {Case{TestWorld::ePlainNoInterface, 0}, Case{TestWorld::ePlainWithInterface, 1}}) {
        SCOPED_TRACE(c.eKind);
        g_world.reset();
        g_world.eKind = c.eKind;
        if (!system().driverLoaded("frametest")) {
            ASSERT_EQ(system().loadDriver("frametest", testDriverEntry), STATUS_SUCCESS);
        }
        plugDevice();
        EXPECT_EQ(system().state(m_node), wdfsim::DeviceState::Added);
        ASSERT_EQ(system().start(m_node), STATUS_SUCCESS);
        WDFDEVICE hDevice = system().functionDevice(m_node);
        EXPECT_EQ(WdfDeviceGetDefaultQueue(hDevice) != nullptr, c.nInterfaces != 0);
        EXPECT_EQ(system().interfaces(kTestInterfaceGuid).size(), c.nInterfaces);
        unplugDevice();
    }
}

TEST_F(DeviceTest, OpenOfADeviceWithoutFileCreateIsRefused) {
    g_world.eKind = TestWorld::ePlainWithInterface;
    bringUp();
    EXPECT_EQ(open(), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(DeviceTest, UnknownCodeIsCompletedOnceAsInvalidRequest) {
    bringUp();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    // Codes of the same device type next to the served ones, and another device type.
    for (ULONG code : {0x80892000u, 0x80892008u, 0x80892840u, 0x80892854u, 0x00222000u}) {
        SCOPED_TRACE(code);
        IoResult r = ioctl(code, {1, 2, 3, 4}, 64);
        EXPECT_EQ(r.status, STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_TRUE(r.output.empty());
    }
}

TEST_F(DeviceTest, RequestCancelledWhileHeldInTheQueueCompletesCancelled) {
    bringUp();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    ASSERT_EQ(system().sleep(m_node), STATUS_SUCCESS);
    // The power-managed queue holds the request while the device is out of D0.
    std::unique_ptr<PendingIo> io = ioctlPending(IOCTL_DPC_LATENCY_RESET, {}, 0);
    run(10 * kmachine::kMillisecond);
    EXPECT_FALSE(io->done());
    cancel(*io);
    EXPECT_EQ(io->status(), STATUS_CANCELLED);
    ASSERT_EQ(system().resume(m_node), STATUS_SUCCESS);
}

// The statistics record as the monitor writes it.
struct Stats {
    bool bRunning;
    uint32_t nEntries;
};
Stats readStats(const IoResult& r) {
    tDPCLatencyStatistics s{};
    memcpy(&s, r.output.data(), std::min(r.output.size(), sizeof(s)));
    return {s.m_bRunning != 0, s.m_nNumEntries};
}

TEST_F(DeviceTest, DpcLatencyCodesReachTheMonitorThroughTheChain) {
    bringUp();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(IOCTL_DPC_LATENCY_START, {}, 0).status, STATUS_SUCCESS);
    run(2500 * kmachine::kMillisecond);

    IoResult running = ioctl(IOCTL_DPC_LATENCY_GET_STATISTICS, {}, kDPCStatisticsMaxSize);
    ASSERT_EQ(running.status, STATUS_SUCCESS);
    ASSERT_EQ(running.output.size(), kDPCStatisticsMaxSize);
    EXPECT_TRUE(readStats(running).bRunning);
    EXPECT_EQ(readStats(running).nEntries, kDPCStatisticsMaxEntries);

    EXPECT_EQ(ioctl(IOCTL_DPC_LATENCY_STOP, {}, 0).status, STATUS_SUCCESS);
    IoResult stopped = ioctl(IOCTL_DPC_LATENCY_GET_STATISTICS, {}, kDPCStatisticsMaxSize);
    ASSERT_EQ(stopped.status, STATUS_SUCCESS);
    EXPECT_EQ(stopped.output.size(), kDPCStatisticsMinSize);
    EXPECT_FALSE(readStats(stopped).bRunning);
    EXPECT_EQ(ioctl(IOCTL_DPC_LATENCY_GET_STATISTICS, {}, kDPCStatisticsMinSize - 1).status,
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(DeviceTest, SuspendStopsTheMonitorAndResumeDoesNotRestartIt) {
    bringUp();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    ASSERT_EQ(ioctl(IOCTL_DPC_LATENCY_START, {}, 0).status, STATUS_SUCCESS);
    run(20 * kmachine::kMillisecond);
    ASSERT_EQ(system().sleep(m_node), STATUS_SUCCESS);
    // Nothing of the monitor runs while the device sleeps.
    uint64_t nBefore = machine().eventsRun();
    run(100 * kmachine::kMillisecond);
    EXPECT_LT(machine().eventsRun() - nBefore, 10u);
    ASSERT_EQ(system().resume(m_node), STATUS_SUCCESS);
    EXPECT_FALSE(readStats(ioctl(IOCTL_DPC_LATENCY_GET_STATISTICS, {}, kDPCStatisticsMinSize)).bRunning);
}

// The framework may release the hardware of a device whose framework device lives on (a stop for a
// resource rebalance, handles still open at removal); from then on every event but the next prepare
// is answered without the object, which stays until the device's cleanup.
TEST_F(DeviceTest, AfterReleaseOnlyAPrepareFindsTheObject) {
    g_world.bSelectSetting = false;
    bringUp();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    WDFDEVICE hDevice = system().functionDevice(m_node);

    ASSERT_EQ(QV::DRV::DeviceEvents::onReleaseHardware(hDevice, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(g_world.nDevicesDestroyed, 0);
    EXPECT_EQ(QV::DRV::getAttachedDevice(hDevice), nullptr);
    EXPECT_NE(QV::DRV::getDevicePtrContext(hDevice)->m_pDevice, nullptr);

    using namespace QV::DRV::DeviceEvents;
    EXPECT_EQ(onReleaseHardware(hDevice, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(onD0Entry(hDevice, WdfPowerDeviceD3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(onD0Exit(hDevice, WdfPowerDeviceD3), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(onSelfManagedIoInit(hDevice), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(onSelfManagedIoSuspend(hDevice), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(onSelfManagedIoRestart(hDevice), STATUS_INVALID_PARAMETER);
    onSelfManagedIoFlush(hDevice);
    onSelfManagedIoCleanup(hDevice);

    // Requests that still arrive are completed once, without an object.
    EXPECT_EQ(ioctl(IOCTL_DPC_LATENCY_RESET, {}, 0).status, STATUS_NO_SUCH_DEVICE);
    HANDLE hFirst = m_hFile;
    m_hFile = nullptr;
    EXPECT_EQ(open(), STATUS_NO_SUCH_DEVICE);
    m_hFile = hFirst;
    closeHandle();
    EXPECT_EQ(g_world.events,
              (Events{"prepareHardware", "deviceD0Entry", "selfManagedIoInit", "releaseHardware"}));
}

// A PnP stop and restart (resource rebalance): release, then prepare on the same device and object.
TEST_F(DeviceTest, ARebalanceReleasesAndPreparesTheSameObject) {
    bringUp();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    g_world.events.clear();
    ASSERT_EQ(system().rebalance(m_node), STATUS_SUCCESS);
    EXPECT_EQ(g_world.events, (Events{"selfManagedIoSuspend", "deviceD0Exit", "releaseHardware",
                                      "prepareHardware", "deviceD0Entry", "selfManagedIoRestart"}));
    EXPECT_EQ(g_world.nDevicesDestroyed, 0);
    EXPECT_EQ(ioctl(IOCTL_DPC_LATENCY_RESET, {}, 0).status, STATUS_SUCCESS);
}

TEST_F(DeviceTest, SurpriseRemovalWithAnOpenHandle) {
    bringUp();
    ASSERT_EQ(open(), STATUS_SUCCESS);
    g_world.events.clear();
    unplugDevice();
    EXPECT_EQ(system().state(m_node), wdfsim::DeviceState::Removed);
    // Cleanup and close of the handle come after release and reach no object; the object goes with
    // the framework device, at the last handle's close.
    closeHandle();
    EXPECT_EQ(g_world.nDevicesDestroyed, 1);
    EXPECT_EQ(std::count(g_world.events.begin(), g_world.events.end(), "fileCleanup"), 0);
    EXPECT_EQ(std::count(g_world.events.begin(), g_world.events.end(), "fileClose"), 0);
    EXPECT_EQ(g_world.events.back(), "releaseHardware");
}

// Every creation in Device::init that can fail ends add-device with its status and message, with the
// device object destroyed and nothing leaked.
TEST_F(DeviceTest, EveryInitCreationFailureIsClean) {
    struct Case {
        const char* site;
        const char* message;
    };
    const Case cases[] = {
        {"wdf.device.create",
         "QV::DRV::Device::init: DeviceCreate() failed with status C000009A (INSUFFICIENT_RESOURCES)!\n"},
        {"wdf.queue.create",
         "QV::DRV::Device::init: IoQueueCreate() failed with status C000009A (INSUFFICIENT_RESOURCES)!\n"},
        {"wdf.device.interface",
         "QV::DRV::Device::init: CreateDeviceInterface() failed with status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"},
        {"wdf.timer.create",
         "QV::DRV::DPCLatencyCheck::init: WdfTimerCreate() failed with status status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"},
    };
    ASSERT_EQ(system().loadDriver("frametest", testDriverEntry), STATUS_SUCCESS);
    g_nDebugLevel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        g_world.reset();
        takeOutput();
        machine().faults().failNth(c.site, 1);
        plugDevice();
        machine().faults().clearAll();
        EXPECT_EQ(system().lastStatus(m_node), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(system().state(m_node), wdfsim::DeviceState::Failed);
        EXPECT_EQ(takeOutput(), c.message);
        EXPECT_EQ(g_world.nDevicesDestroyed, 1);
        EXPECT_EQ(g_world.pUsbDevice, nullptr);
        EXPECT_EQ(kpool::outstanding(kPoolTag).blocks, 1u) << "only the driver object";
        unplugDevice();
    }
}

}  // namespace
}  // namespace frametest
