// The descriptor table our firmware images carry in controller RAM, from which
// the device presents its identity after the CPU starts. User mode, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvafw {

// The controller's RAM, 0x0000-0x3FFF: the only memory its loader writes.
constexpr uint32_t kControllerRamSize = 0x4000;
// Where the table lives and how large it may be: the top kilobyte of the 16 KB RAM.
constexpr uint16_t kDescTableAddress = 0x3C00;
constexpr size_t kDescTableMaxSize = 0x0400;
constexpr uint8_t kDescTableMagic[4] = {'K', 'V', 'D', 'T'};
constexpr uint8_t kDescTableVersion = 1;
constexpr size_t kDescTableHeaderSize = 8;  // magic, version, string count, total length (LE16)
constexpr size_t kDeviceDescriptorSize = 18;
constexpr size_t kDescTableMaxStrings = 16;

struct TableSource {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t release = 0;      // bcdDevice
    std::string manufacturer;  // string 1
    std::string product;       // string 2
    std::string serial;        // string 3, empty: no serial string
};

// Builds the table bytes (ASCII texts widened to UTF-16LE); nullopt when it would
// not fit its kilobyte or a text is not 7-bit ASCII.
[[nodiscard]] std::optional<std::vector<uint8_t>> buildDescTable(const TableSource& source);

// The identity a started firmware presents.
struct Identity {
    std::vector<uint8_t> deviceDescriptor;      // 18 bytes
    std::vector<std::vector<uint8_t>> strings;  // whole string descriptors, by index (0 = languages)
    uint16_t vendorId() const;
    uint16_t productId() const;
    uint16_t release() const;
    uint8_t serialIndex() const;
};

// Reads and checks the table in a RAM image; nullopt (reason in error) when the
// table is missing, truncated or fails its checksum. The serial string's text is
// left out of the checksum, because the host patches it before loading; the device
// reports that string up to its first zero character.
[[nodiscard]] std::optional<Identity> readDescTable(std::span<const uint8_t> ram,
                                                    std::string* error = nullptr);

// Text of a string descriptor (UTF-16 code units narrowed to bytes), for tests and tools.
std::string stringDescriptorText(std::span<const uint8_t> descriptor);

}  // namespace korvafw
