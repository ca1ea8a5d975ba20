// A small USB device for the frame tests: one configuration with one interface whose setting 1 has
// bulk 0x81/0x01 and isochronous 0x82/0x06, an optional serial-number string, and vendor/class
// requests that are recorded and answered from a script. Runs on the machine's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "control/usbdevice.h"
#include "usb.h"

namespace frametest {

class TestUsbDevice : public simusb::Device {
  public:
    static constexpr uint16_t kVendorId = 0x1234;
    static constexpr uint16_t kProductId = 0x5678;
    static constexpr uint8_t kSerialIndex = 3;
    static constexpr uint16_t kLanguage = 0x0409;

    // No serial string when serial is empty (iSerialNumber 0).
    explicit TestUsbDevice(std::u16string serial = u"SN0001");

    void plugged(simusb::Port& port) override { m_pPort = &port; }
    void unplugged() override { m_pPort = nullptr; }
    simusb::Bytes deviceDescriptor() override;
    simusb::Bytes configurationDescriptor(uint8_t index) override;
    std::optional<simusb::Bytes> stringDescriptor(uint8_t index, uint16_t languageId) override;
    simusb::ControlResult controlRequest(const simusb::SetupPacket& setup, std::span<const uint8_t> dataOut,
                                         simusb::Bytes& dataIn) override;
    void bulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
    size_t isoIn(uint8_t, uint32_t, uint8_t, std::span<uint8_t>) override { return 0; }
    void isoOut(uint8_t, uint32_t, uint8_t, std::span<const uint8_t>) override {}

    // Queues a bulk-in packet on 0x81 (the device must be plugged).
    void sendBulkIn(simusb::Bytes packet);

    struct ControlCall {
        simusb::SetupPacket setup;
        simusb::Bytes dataOut;
    };
    std::vector<ControlCall> m_controlCalls;                    // vendor and class requests, in order
    std::vector<simusb::Bytes> m_bulkOut;                       // data that reached 0x01
    std::vector<std::pair<uint8_t, uint16_t>> m_stringQueries;  // (index, language) asked for
    simusb::Bytes m_controlReply;                               // device-to-host answer, cut to wLength
    std::u16string m_serial;
    bool m_bSerialStringMissing = false;  // iSerialNumber set, but no such string

  private:
    simusb::Port* m_pPort = nullptr;
};

}  // namespace frametest
