// Every creation failure on the way from load to a started, used and removed device, walked one
// at a time: each ends in a clean error with nothing leaked and no rule broken.
#include <gtest/gtest.h>

#include "app/devio.h"
#include "control/bus.h"
#include "control/faults.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/system.h"
#include "control/testing.h"
#include "frame/debug.h"
#include "frame/driver.h"
#include "frame/lib.h"
#include "korva_usbaccess.h"
#include "testdriver.h"
#include "testusbdevice.h"
#include "faultsitename.h"

namespace frametest {
namespace {

// Load, add, start, open, one control transfer and the driver info, close, removal, unload.
NTSTATUS lifeOfADevice(kmachine::Machine& machine) {
    kmachine::failTestOnViolations(machine);
    // g_world is global and outlives the machine, so the records of the previous run have to go
    // first.
    g_world.reset();
    NTSTATUS status = STATUS_SUCCESS;
    {
        // The bus is declared after the system and so destroyed before it, while the system it is
        // connected to still exists.
        wdfsim::System system;
        simusb::Bus bus;
        bus.connectSystem(system, false);
        system.bindHardwareId(u"USB\\VID_1234&PID_5678", "frametest");
        status = system.loadDriver("frametest", testDriverEntry);
        // A failed load leaves no driver to unload, so leaving the block is enough.
        if (!NT_SUCCESS(status)) return status;

        TestUsbDevice usb;
        simusb::PortId port = bus.plug(usb);
        wdfsim::NodeId node = system.nodes().back();
        status = system.lastStatus(node);
        if (NT_SUCCESS(status)) status = system.start(node);
        if (NT_SUCCESS(status)) {
            kmachine::ProcessScope scope(&machine.createProcess(64));
            std::vector<std::u16string> links = EnumerateDeviceInterfaces(kTestInterfaceGuid);
            // An injected failure may leave no interface or refuse the open. The requests are then
            // skipped, and the returned status stays that of load, add-device and start.
            HANDLE h = links.empty() ? INVALID_HANDLE_VALUE
                                     : CreateFileW(links.front().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                   nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                // A vendor read of four bytes from the device. Header and reply share the buffer,
                // so the reply may overwrite the header, which is not needed again.
                tControlRequest header{1, 2, 0, 0x05, 0, 0, 4};
                uint8_t buffer[16] = {};
                memcpy(buffer, &header, sizeof(header));
                DWORD n = 0;
                (void)DeviceIoControl(h, IOCTL_USB_CONTROL_TRANSFER, buffer, sizeof(header), buffer,
                                      sizeof(buffer), &n, nullptr);
                (void)DeviceIoControl(h, IOCTL_GET_DRIVER_INFO, nullptr, 0, buffer, sizeof(buffer), &n,
                                      nullptr);
                // The first byte holds the flags, here none, so no completion routine is asked
                // for; 0x42 is the data.
                uint8_t write[2] = {0, 0x42};
                (void)DeviceIoControl(h, kIoctlTestWrite, write, sizeof(write), nullptr, 0, &n, nullptr);
                // The write is asynchronous; this gives it time to finish before the handle
                // closes.
                machine.runFor(5 * kmachine::kMillisecond);
                CloseHandle(h);
            }
        }
        // Runs after a failed add or start too, so that the device is unplugged before the driver
        // is unloaded.
        bus.unplug(port);
        system.unloadDriver("frametest", QV::DRV::kPoolTag);
    }
    return status;
}

// The walk below accepts a failure at any point, so this run without faults shows that the
// scenario really gets as far as the release of the hardware.
TEST(FaultWalkScenario, RunsToTheEndWithoutFaults) {
    kmachine::Machine machine;
    EXPECT_EQ(lifeOfADevice(machine), STATUS_SUCCESS);
    EXPECT_EQ(g_world.events.front(), "prepareHardware");
    EXPECT_EQ(g_world.events.back(), "releaseHardware");
    EXPECT_EQ(g_world.nDevicesDestroyed, 1);
}

class FaultWalk : public ::testing::TestWithParam<const char*> {};

TEST_P(FaultWalk, EveryFailureIsClean) {
    const char* site = GetParam();
    // Repeats the scenario with one failure per step. The lambda looks at what is left once a run
    // has ended, when the driver is unloaded or was never loaded.
    uint64_t nInjected = kmachine::walkFaults(site, kmachine::Config{}, lifeOfADevice,
                                              [](const kmachine::WalkStep& step, kmachine::Machine&) {
                                                  SCOPED_TRACE(testing::Message() << "failure " << step.n);
                                                  EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
                                                  EXPECT_EQ(QV::DRV::g_pDriver, nullptr);
                                                  EXPECT_FALSE(QV::DRV::g_bLibInitialized);
                                                  EXPECT_EQ(g_world.pUsbDevice, nullptr);
                                              });
    // A misspelt or unused site would inject nothing and pass without a single check.
    EXPECT_GT(nInjected, 0u) << site << " was never hit";
}

// The site names contain dots, which gtest does not allow in test names, so a name generator
// supplies the suffix.
INSTANTIATE_TEST_SUITE_P(Sites, FaultWalk,
                         ::testing::Values("pool", "wdf.driver.create", "wdf.device.create",
                                           "wdf.queue.create", "wdf.device.interface", "wdf.timer.create",
                                           "wdf.usbdevice.create", "wdf.usbpipe.create", "wdf.memory.create",
                                           "wdf.request.create", "wdf.request.send"),
                         testsupport::FaultSiteName());

}  // namespace
}  // namespace frametest
