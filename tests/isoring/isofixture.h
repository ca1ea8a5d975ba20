// The smallest machine that gives the ring real isochronous pipes: a system with a test driver that
// creates the USB target and selects the configuration at prepare-hardware, and a test device on the
// bus with isochronous IN 0x82 and OUT 0x06. Helpers play the streaming engine's part.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/isocusbrequestqueue.h"
#include "control/bus.h"
#include "control/machine.h"
#include "control/system.h"
#include "control/testing.h"

namespace isoringtest {

// What the device saw on one endpoint in one microframe.
struct IsoPacketSeen {
    uint32_t frame = 0;
    uint8_t microframe = 0;
    size_t bytes = 0;
};

// One configuration, one interface, setting 0 with isochronous IN 0x82 and OUT 0x06.
class IsoDevice : public simusb::Device {
  public:
    uint16_t maxPacket = 1024;   // wMaxPacketSize of both endpoints
    size_t bytesPerPacket = 24;  // what the device sends on 0x82 per microframe
    std::vector<IsoPacketSeen> ins;
    std::vector<IsoPacketSeen> outs;

    void plugged(simusb::Port&) override {}
    simusb::Bytes deviceDescriptor() override;
    simusb::Bytes configurationDescriptor(uint8_t index) override;
    std::optional<simusb::Bytes> stringDescriptor(uint8_t, uint16_t) override { return std::nullopt; }
    simusb::ControlResult controlRequest(const simusb::SetupPacket&, std::span<const uint8_t>,
                                         simusb::Bytes&) override {
        return simusb::ControlResult::Stall;
    }
    void bulkOut(uint8_t, std::span<const uint8_t>) override {}
    size_t isoIn(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) override;
    void isoOut(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<const uint8_t> data) override;
};

class IsoRingFixture : public kmachine::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The pipes of the started device.
    WDFUSBDEVICE usbDevice() const;
    WDFUSBPIPE inPipe() const;
    WDFUSBPIPE outPipe() const;
    WDFIOTARGET targetOf(WDFUSBPIPE pipe) const { return WdfUsbTargetPipeGetIoTarget(pipe); }
    ULONG currentFrame() const;

    // Sends slot at startFrame the way the engine does: start frame, error count, pending, send.
    bool send(QV::DRV::IsocUSBRequestQueue& queue, QV::DRV::IsocUSBRequest& slot, ULONG startFrame);
    // QVKC bytes outstanding now.
    static uint64_t poolBytes();

    std::unique_ptr<wdfsim::System> m_system;
    std::unique_ptr<simusb::Bus> m_bus;
    IsoDevice m_device;
    wdfsim::NodeId m_node = 0;
};

}  // namespace isoringtest
