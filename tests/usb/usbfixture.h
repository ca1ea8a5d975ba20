// The smallest machine that shows the host stack at work: a simulated system with a bare test
// driver whose prepare-hardware creates the USB target, and a bus with the test device plugged
// in. Test bodies run on the machine's thread at PASSIVE_LEVEL and call the USB DDIs directly.
#pragma once

#include <memory>
#include <vector>

#include "control/bus.h"
#include "control/system.h"
#include "control/testing.h"
#include "testdevice.h"
#include "ntddk.h"
#include "wdf.h"
#include "wdfusb.h"

namespace usbtest {

// What the test driver saw; reset per test.
struct DriverWorld {
    WDFDRIVER driver = nullptr;
    WDFDEVICE device = nullptr;
    WDFUSBDEVICE usb = nullptr;
    NTSTATUS createStatus = STATUS_PENDING;
    int released = 0;
};
extern DriverWorld g_driver;

class UsbFixture : public kmachine::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Selects the configuration and setting 1; returns the interface.
    WDFUSBINTERFACE configure();
    // The configured pipe with this endpoint address, or null.
    WDFUSBPIPE pipe(WDFUSBINTERFACE iface, uint8_t address);
    void run(kmachine::Time duration) { machine().runFor(duration); }
    void runUntil(kmachine::Time t) { machine().runUntil(t); }

    std::unique_ptr<wdfsim::System> m_system;
    std::unique_ptr<simusb::Bus> m_bus;
    TestDevice m_dev;
    simusb::PortId m_port = 0;
};

}  // namespace usbtest
