// Every creation failure on the way from load to a started, used and removed product device,
// walked one at a time: each ends in a clean error, with nothing leaked, no rule broken and no lock
// that could not be created ever used.
#include <gtest/gtest.h>

#include <string>

#include "korva_events.h"

#include "app/devio.h"
#include "control/bus.h"
#include "control/faults.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/system.h"
#include "control/testing.h"
#include "device/korvadevice.h"
#include "frame/debug.h"
#include "frame/driver.h"
#include "frame/pool.h"
#include "productfixture.h"
#include "usbdriver/productdriver.h"

namespace producttest {
namespace {

// Load, add, start, open, an event read and a command, close, removal, unload.
NTSTATUS lifeOfAProductDevice(kmachine::Machine& machine) {
    kmachine::failTestOnViolations(machine);
    NTSTATUS status = STATUS_SUCCESS;
    {
        wdfsim::System system;
        simusb::Bus bus;
        bus.connectSystem(system, false);
        korvasim::KorvaDevice device(currentFirmwareDevice());
        status = system.loadDriver("korva", DriverEntry);
        if (!NT_SUCCESS(status)) return status;
        simusb::PortId port = bus.plug(device);
        wdfsim::NodeId node = system.reportDevice(u"USB\\VID_FAKE\\1", {u"USB\\VID_FAKE"}, "korva");
        bus.bindNode(node, port);
        status = system.lastStatus(node);
        if (NT_SUCCESS(status)) status = system.start(node);
        if (NT_SUCCESS(status)) {
            kmachine::ProcessScope scope(&machine.createProcess(64));
            std::vector<std::u16string> links = EnumerateDeviceInterfaces(
                {0x76A66953, 0x369C, 0x4D22, {0xA1, 0x89, 0xC6, 0xE4, 0x03, 0xD4, 0xA1, 0x9F}});
            HANDLE h = links.empty() ? INVALID_HANDLE_VALUE
                                     : CreateFileW(links.front().c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                                   nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                uint8_t buffer[64] = {4, 0, 0, 0};
                DWORD n = 0;
                (void)DeviceIoControl(h, IOCTL_SET_EVENT_QUEUE_SIZE, buffer, 4, nullptr, 0, &n, nullptr);
                (void)device.injectRaw(std::vector<uint8_t>{0x02, 0x01, 0x02});
                machine.runFor(5 * kmachine::kMillisecond);
                // The event is gone when its copy could not be made: the read may have to be
                // cancelled.
                OVERLAPPED read{};
                read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                if (!DeviceIoControl(h, IOCTL_READ_EVENT, nullptr, 0, buffer, sizeof(buffer), &n, &read) &&
                    GetLastError() == ERROR_IO_PENDING &&
                    WaitForSingleObject(read.hEvent, 5) == WAIT_TIMEOUT) {
                    (void)CancelIo(h);
                    (void)GetOverlappedResult(h, &read, &n, TRUE);
                }
                CloseHandle(read.hEvent);
                buffer[0] = 0x01;
                (void)DeviceIoControl(h, IOCTL_SEND_COMMAND, buffer, 1, buffer, sizeof(buffer), &n, nullptr);
                CloseHandle(h);
            }
        }
        bus.unplug(port);
        system.unloadDriver("korva", QV::DRV::kPoolTag);
    }
    return status;
}

TEST(ProductFaultWalkScenario, RunsToTheEndWithoutFaults) {
    kmachine::Machine machine;
    EXPECT_EQ(lifeOfAProductDevice(machine), STATUS_SUCCESS);
}

class ProductFaultWalk : public ::testing::TestWithParam<const char*> {};

TEST_P(ProductFaultWalk, EveryFailureIsClean) {
    const char* site = GetParam();
    // Every spin lock of the product device is made by its constructor chain: one that cannot be
    // made must fail the device's add, never be used later.
    const bool bConstructorOnly = std::string(site) == "wdf.spinlock.create";
    uint64_t nInjected = kmachine::walkFaults(site, kmachine::Config{}, lifeOfAProductDevice,
                                              [&](const kmachine::WalkStep& step, kmachine::Machine&) {
                                                  SCOPED_TRACE(testing::Message() << "failure " << step.n);
                                                  EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
                                                  EXPECT_EQ(QV::DRV::g_pDriver, nullptr);
                                                  if (bConstructorOnly && step.injected) {
                                                      EXPECT_EQ(step.status, STATUS_INSUFFICIENT_RESOURCES);
                                                  }
                                              });
    EXPECT_GT(nInjected, 0u) << site << " was never hit";
}

INSTANTIATE_TEST_SUITE_P(Sites, ProductFaultWalk,
                         ::testing::Values("wdf.spinlock.create", "wdf.queue.create", "pool"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

}  // namespace
}  // namespace producttest
