// The interface a simulated USB device implements to sit on the simulated bus,
// and the port through which the bus serves it. Used by the device model and
// by tests; the driver never sees it. All calls into a device are made on the
// machine's thread in virtual-time order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace simusb {

using Bytes = std::vector<uint8_t>;

// Eight-byte setup packet of a control transfer.
struct SetupPacket {
    uint8_t bmRequestType = 0;  // bit 7: 1 = device to host; bits 6..5: 0 standard, 1 class, 2 vendor
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;  // bytes of the data stage
    bool deviceToHost() const { return (bmRequestType & 0x80) != 0; }
};

enum class ControlResult {
    Ack,       // data stage (if any) and status stage done
    Stall,     // the device stalls the request
    NoAnswer,  // the device never answers; the host times the request out
};

class Port;

class Device {
  public:
    virtual ~Device() = default;

    // Called when the device is plugged into a port; the port stays valid until unplugged().
    virtual void plugged(Port& port) = 0;
    virtual void unplugged() {}

    // Descriptors as the device returns them for GET_DESCRIPTOR. The bus answers the
    // standard requests (GET_DESCRIPTOR, GET_STATUS, SET_CONFIGURATION, SET_INTERFACE)
    // from these. configurationDescriptor returns the whole wTotalLength block.
    virtual Bytes deviceDescriptor() = 0;
    virtual Bytes configurationDescriptor(uint8_t index) = 0;
    // The whole string descriptor (bLength, type 3, UTF-16LE text); index 0 is the
    // language table. nullopt when the device has no such string.
    virtual std::optional<Bytes> stringDescriptor(uint8_t index, uint16_t languageId) = 0;

    // Standard requests the bus has already accepted, for the device's own state.
    virtual void setConfiguration(uint8_t /*value*/) {}
    virtual void setInterface(uint8_t /*interfaceNumber*/, uint8_t /*alternateSetting*/) {}

    // Vendor and class requests. For device-to-host requests the device fills dataIn with at
    // most setup.wLength bytes; for host-to-device requests dataOut holds the data stage.
    virtual ControlResult controlRequest(const SetupPacket& setup, std::span<const uint8_t> dataOut,
                                         Bytes& dataIn) = 0;

    // A bulk OUT transfer that reached endpoint (address without the direction bit set).
    virtual void bulkOut(uint8_t endpoint, std::span<const uint8_t> data) = 0;

    // Isochronous IN (endpoint: the address with bit 7 set): the device fills at most out.size() bytes (the
    // endpoint's maximum packet size) for this microframe and returns how many it wrote.
    virtual size_t isoIn(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) = 0;
    // Isochronous OUT: the packet the host sent for this microframe (possibly empty).
    virtual void isoOut(uint8_t endpoint, uint32_t frame, uint8_t microframe,
                        std::span<const uint8_t> data) = 0;
};

// What the bus offers a plugged device.
class Port {
  public:
    virtual ~Port() = default;
    // Queue one bulk IN packet (at most the endpoint's maximum packet size) on endpoint
    // (address with bit 7 set); the host reads packets in order.
    virtual void queueBulkIn(uint8_t endpoint, Bytes packet) = 0;
    // Present time in 100 ns units and the bus's current frame number.
    virtual int64_t now() const = 0;
    virtual uint32_t frameNumber() const = 0;
    // Run fn on the machine's thread after delay (100 ns units).
    virtual void schedule(int64_t delay, std::function<void()> fn) = 0;
    // Disconnect and connect again, so the host reads the descriptors anew.
    virtual void reenumerate() = 0;
    // Halts a bulk or interrupt endpoint (address with its direction bit): the transfers waiting
    // on it and every later one fail with a stall until the host clears the halt (a pipe reset).
    virtual void stallEndpoint(uint8_t /*endpoint*/) {}
};

}  // namespace simusb
