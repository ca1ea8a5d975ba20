// A small USB device for the frame tests. Runs on the machine's thread.
#include "testusbdevice.h"

namespace frametest {

namespace {

// USB descriptors hold 16-bit fields low byte first: 0x0200 is stored as 00 02.
void put16(simusb::Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// Appends one endpoint descriptor. The leading 7 is its own length: four bytes here, two for the
// packet size and one for the interval.
void endpoint(simusb::Bytes& b, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval) {
    b.insert(b.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes});
    put16(b, maxPacket);
    b.push_back(interval);
}

}  // namespace

TestUsbDevice::TestUsbDevice(std::u16string serial) : m_serial(std::move(serial)) {}

simusb::Bytes TestUsbDevice::deviceDescriptor() {
    simusb::Bytes b = {18, USB_DEVICE_DESCRIPTOR_TYPE};
    put16(b, 0x0200);
    b.insert(b.end(), {0xFF, 0x00, 0x00, 64});
    put16(b, kVendorId);
    put16(b, kProductId);
    put16(b, 0x0101);
    // A serial index of 0 tells the host that there is no serial string, in step with
    // stringDescriptor, which has none to give for an empty serial.
    b.insert(b.end(), {0, 0, uint8_t(m_serial.empty() ? 0 : kSerialIndex), 1});
    return b;
}

simusb::Bytes TestUsbDevice::configurationDescriptor(uint8_t /*index*/) {
    // Bytes 2 and 3 hold the total length, which is not known yet; they start as 0 and are filled
    // in at the end.
    simusb::Bytes b = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 250};
    b.reserve(9 + 2 * 9 + 4 * 7);  // also keeps an optimised build's bounds warning quiet
    // Setting 0: no endpoints. Setting 1: the four pipes.
    b.insert(b.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 0, 0xFF, 0, 0, 0});
    b.insert(b.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 1, 4, 0xFF, 0, 0, 0});
    endpoint(b, 0x81, USB_ENDPOINT_TYPE_BULK, 512, 0);
    endpoint(b, 0x01, USB_ENDPOINT_TYPE_BULK, 512, 0);
    // The added 0x04 marks the isochronous endpoint as asynchronous in the USB attribute bits.
    endpoint(b, 0x82, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04, 1024, 1);
    endpoint(b, 0x06, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04, 1024, 1);
    // The total covers all descriptors: 9 + 2 * 9 + 4 * 7 = 55, stored as 37 00 in hex.
    b[2] = uint8_t(b.size());
    b[3] = uint8_t(b.size() >> 8);
    return b;
}

std::optional<simusb::Bytes> TestUsbDevice::stringDescriptor(uint8_t index, uint16_t languageId) {
    // Every query is recorded before it is answered, including those that get no string.
    m_stringQueries.emplace_back(index, languageId);
    if (index == 0)
        return simusb::Bytes{4, USB_STRING_DESCRIPTOR_TYPE, uint8_t(kLanguage), uint8_t(kLanguage >> 8)};
    // With m_bSerialStringMissing set, the device descriptor still announces the serial, but
    // asking for it yields nothing.
    if (index != kSerialIndex || m_serial.empty() || m_bSerialStringMissing) return std::nullopt;
    // Two header bytes plus two per character: "AB12" gives 10. The length is a single byte, so a
    // serial can have at most 126 characters.
    simusb::Bytes b = {uint8_t(2 + 2 * m_serial.size()), USB_STRING_DESCRIPTOR_TYPE};
    for (char16_t c : m_serial) put16(b, uint16_t(c));
    return b;
}

simusb::ControlResult TestUsbDevice::controlRequest(const simusb::SetupPacket& setup,
                                                    std::span<const uint8_t> dataOut, simusb::Bytes& dataIn) {
    // The outgoing data is copied because the span only refers to the caller's memory.
    m_controlCalls.push_back({setup, simusb::Bytes(dataOut.begin(), dataOut.end())});
    if (setup.deviceToHost()) {
        dataIn = m_controlReply;
        // A reply never exceeds what the host asked for: 8 bytes prepared and a wLength of 2
        // return the first two. A shorter reply goes out as it is.
        if (dataIn.size() > setup.wLength) dataIn.resize(setup.wLength);
    }
    return simusb::ControlResult::Ack;
}

void TestUsbDevice::bulkOut(uint8_t /*endpoint*/, std::span<const uint8_t> data) {
    m_bulkOut.emplace_back(data.begin(), data.end());
}

void TestUsbDevice::sendBulkIn(simusb::Bytes packet) {
    // Without a port the packet is dropped, not kept for later.
    if (m_pPort != nullptr) m_pPort->queueBulkIn(0x81, std::move(packet));
}

}  // namespace frametest
