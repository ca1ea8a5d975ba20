// The smallest machine that runs the protocol class against the device model: a simulated system
// with the protocol test driver loaded, the bus joined to it (a plugged device is reported and
// started, as the system does), the bus's usbmon trace of the session, the device model, and one
// application process whose handles the test's thread opens.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control/bus.h"
#include "control/machine.h"
#include "control/process.h"
#include "control/system.h"
#include "control/testing.h"
#include "device/korvadevice.h"

#include "protocoldriver.h"
#include "usbmontrace.h"

namespace protocoltest {

class ProtocolFixture : public kmachine::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a device model made from config; the system reports and starts it at once.
    void plug(korvasim::DeviceConfig config = {});
    // A device model that already runs the built-in firmware's release: started without an upload.
    static korvasim::DeviceConfig currentRelease();
    // Plugs a device that needs no upload and checks that it started.
    void bringUp(korvasim::DeviceConfig config = currentRelease());
    void unplug();
    // The port the device model is plugged into, also while the plug is still under way.
    simusb::PortId portOfModel() const;
    void run(kmachine::Time duration) { machine().runFor(duration); }

    // The USB device node the bus reported last, and its state.
    wdfsim::NodeId lastNode() const;
    wdfsim::DeviceState lastState() const { return m_pSystem->state(lastNode()); }
    // The live protocol device object; fails the test when there is none.
    ProtocolTestDevice& device();

    // Ends the trace and reads it back: every transfer of the session so far.
    std::vector<UsbmonRecord> trace();
    // The driver's debugger output since the last call.
    std::string takeOutput();

    std::unique_ptr<wdfsim::System> m_pSystem;
    std::unique_ptr<simusb::Bus> m_pBus;
    std::unique_ptr<korvasim::KorvaDevice> m_pModel;
    simusb::PortId m_port = 0;
    std::string m_tracePath;
    kmachine::Process* m_pProcess = nullptr;
    std::unique_ptr<kmachine::ProcessScope> m_pScope;  // the application process, for the test's thread
};

// The host-to-device vendor requests 0xA0 of a trace, as (address, data), in submission order.
struct ControllerWrite {
    uint16_t address;
    std::vector<uint8_t> data;
    bool operator==(const ControllerWrite&) const = default;
};
std::vector<ControllerWrite> controllerWrites(const std::vector<UsbmonRecord>& trace);
// The messages submitted on bulk endpoint 0x01, in order.
std::vector<std::vector<uint8_t>> bulkOutMessages(const std::vector<UsbmonRecord>& trace);

}  // namespace protocoltest
