// Checked parsing of the descriptors a device returns: the device descriptor and a configuration
// block with its interfaces, alternate settings and endpoints. Plain functions, any IRQL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace simusb::host {

struct EndpointInfo {
    uint8_t address = 0;     // with the direction bit
    uint8_t attributes = 0;  // bits 1..0: transfer type (USB_ENDPOINT_TYPE_*)
    uint8_t interval = 0;
    uint16_t wMaxPacketSize = 0;  // raw field: bits 10..0 size, 12..11 extra transactions
    uint8_t type() const { return attributes & 0x03; }
    bool in() const { return (address & 0x80) != 0; }
    // Bytes the endpoint moves per (micro)frame: the size times the transactions per microframe
    // for high-bandwidth isochronous and interrupt endpoints.
    uint32_t bytesPerInterval() const;
};

struct AltSetting {
    uint8_t interfaceNumber = 0;
    uint8_t alternateSetting = 0;  // bAlternateSetting as the descriptor gives it
    uint8_t interfaceClass = 0;
    size_t descriptorOffset = 0;  // bytes into the configuration block, of the interface descriptor
    std::vector<EndpointInfo> endpoints;
};

struct InterfaceInfo {
    uint8_t number = 0;
    std::vector<AltSetting> settings;  // in descriptor order; the setting index is the position
};

struct ConfigInfo {
    uint8_t value = 0;       // bConfigurationValue
    uint8_t attributes = 0;  // bmAttributes (bit 6: self-powered)
    std::vector<InterfaceInfo> interfaces;
    std::vector<uint8_t> raw;  // exactly wTotalLength bytes
};

// False, with the reason, when the bytes are no 18-byte device descriptor.
bool checkDeviceDescriptor(std::span<const uint8_t> bytes, std::string& why);

// Parses a configuration block. Every length is checked against the block; bytes past
// wTotalLength are ignored and a block shorter than wTotalLength is refused.
bool parseConfiguration(std::span<const uint8_t> bytes, ConfigInfo& out, std::string& why);

}  // namespace simusb::host
