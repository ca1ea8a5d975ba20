// The smallest machine that runs the test driver: a simulated system with the test driver loaded, a
// USB bus with the test device plugged in, and one application process. Helpers open the device
// through its interface and send I/O controls the way an application does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/bus.h"
#include "control/machine.h"
#include "control/system.h"
#include "control/process.h"
#include "control/testing.h"
#include "app/devio.h"

#include "testdriver.h"
#include "testusbdevice.h"

namespace frametest {

// Result of one I/O control as the application sees it.
struct IoResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<uint8_t> output;  // the bytes the driver reported, cut to them
};

// An overlapped I/O control in flight.
struct PendingIo {
    OVERLAPPED overlapped{};
    std::vector<uint8_t> output;
    bool done() const { return NTSTATUS(overlapped.Internal) != STATUS_PENDING; }
    NTSTATUS status() const { return NTSTATUS(overlapped.Internal); }
};

class FrameFixture : public kmachine::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the test device into the bus; the system reports it and add-device runs.
    void plugDevice(std::u16string serial = u"SN0001");
    // Unplugs the device: a surprise removal.
    void unplugDevice();
    // Loads the test driver and plugs the device; does not start it.
    void loadAndPlug(std::u16string serial = u"SN0001");
    // Loads, plugs and starts; fails the test when the start fails.
    void bringUp(std::u16string serial = u"SN0001");

    // Opens the device's interface (with an optional path below it).
    NTSTATUS open(const std::u16string& below = {});
    void closeHandle();
    IoResult ioctl(ULONG code, const std::vector<uint8_t>& input, size_t outputLength);
    // Sends an I/O control on an overlapped handle and returns at once.
    std::unique_ptr<PendingIo> ioctlPending(ULONG code, std::vector<uint8_t> input, size_t outputLength);
    void cancel(PendingIo& io);
    // The driver's debugger output since the last call.
    std::string takeOutput();
    // Runs the machine for a while of virtual time.
    void run(kmachine::Time duration) { machine().runFor(duration); }

    wdfsim::System& system() { return *m_pSystem; }

    std::unique_ptr<wdfsim::System> m_pSystem;
    std::unique_ptr<simusb::Bus> m_pBus;
    simusb::PortId m_port = 0;
    std::unique_ptr<TestUsbDevice> m_pUsb;
    wdfsim::NodeId m_node = 0;
    HANDLE m_hFile = nullptr;  // the open handle, null when none
    kmachine::Process* m_pProcess = nullptr;
    std::unique_ptr<kmachine::ProcessScope> m_pScope;
};

}  // namespace frametest
