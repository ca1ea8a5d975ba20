// The smallest machine that gives a driver real isochronous pipes, shared by the tests, the
// benchmarks and the fuzz targets: a device on the bus with isochronous IN 0x82 and OUT 0x06, and
// a test driver that creates the USB target and selects the configuration at prepare-hardware.
// Machine thread, PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "control/bus.h"
#include "control/system.h"
#include "control/usbdevice.h"
#include "wdfusb.h"

namespace testsupport {

// What the device saw on one endpoint in one microframe.
struct IsoPacketSeen {
    uint32_t frame = 0;
    uint8_t microframe = 0;
    size_t bytes = 0;
};

// One configuration, one interface, setting 0 with isochronous IN 0x82 and OUT 0x06.
class IsoDevice : public simusb::Device {
  public:
    static constexpr uint16_t kVendorId = 0x1234;
    static constexpr uint16_t kProductId = 0x7A01;

    uint16_t maxPacket = 1024;   // wMaxPacketSize of both endpoints
    size_t bytesPerPacket = 24;  // what the device sends on 0x82 per microframe
    bool record = true;          // keep what it saw in ins and outs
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

// What the test driver found at prepare-hardware.
struct IsoPipes {
    WDFUSBDEVICE usbDevice = nullptr;
    WDFUSBPIPE in = nullptr;   // 0x82
    WDFUSBPIPE out = nullptr;  // 0x06
};

// A system with the test driver loaded and bound to the device (an IsoDevice or one with the same
// identity and endpoints), and the bus the device is plugged into. One rig at a time (the driver
// keeps what it found in one place). The caller owns the machine and the device.
class IsoRig {
  public:
    explicit IsoRig(simusb::Device& device);
    // Unplugs the device and shuts the system down.
    ~IsoRig();
    IsoRig(const IsoRig&) = delete;
    IsoRig& operator=(const IsoRig&) = delete;

    // Loads the driver, plugs the device and runs the machine 10 ms; false when the pipes were
    // not found.
    [[nodiscard]] bool start();
    [[nodiscard]] const IsoPipes& pipes() const;

    simusb::Device& device;
    std::unique_ptr<wdfsim::System> system;
    std::unique_ptr<simusb::Bus> bus;
};

}  // namespace testsupport
