// Intel HEX reader for 8051 toolchain output: data records in a 16-bit
// address space, merged into contiguous segments. User mode, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvafw {

// One contiguous run of bytes at a controller address.
struct Segment {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

struct HexResult {
    bool ok = false;
    std::vector<Segment> segments;  // sorted by address, non-overlapping, adjacent runs merged
    size_t errorLine = 0;           // 1-based line of the first problem
    std::string error;
};

// Parses the text of a HEX file. Record types 00 (data), 01 (end of file), 02 and
// 04 (segment and linear base) and 03/05 (start address, ignored) are accepted;
// every checksum is verified; data beyond 0xFFFF or written twice is refused.
[[nodiscard]] HexResult parseIntelHex(std::string_view text);

// Writes segments as Intel HEX with 16-byte data records and an end record.
[[nodiscard]] std::string writeIntelHex(const std::vector<Segment>& segments);

}  // namespace korvafw
