// Building and checking firmware containers (header, C2 boot header, load
// records, end record). User mode, any thread; pure functions on bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "container/ihex.h"

namespace korvafw {

struct ImageIds {
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    int32_t version = 0;  // release number, the device descriptor's bcdDevice once loaded
};

// Makes a whole container (16-byte header and loader data). Segments longer than
// a load record can carry are split into records of at most 1023 bytes. Fails
// (empty result, reason in error) when a segment does not fit the 16-bit space.
[[nodiscard]] std::vector<uint8_t> buildImage(const ImageIds& ids, const std::vector<Segment>& segments,
                                              std::string& error);

struct LoadRecord {
    size_t offset = 0;  // of the record header, from the container's first byte
    uint16_t address = 0;
    uint16_t length = 0;
};

struct ImageInfo {
    bool ok = false;
    size_t errorOffset = 0;  // from the container's first byte, where the problem lies
    std::string error;
    ImageIds ids;
    uint32_t dataSize = 0;
    uint8_t bootHeader[8] = {};
    std::vector<LoadRecord> records;
    size_t endRecordOffset = 0;
    bool hasSerialPlaceholder = false;
    size_t serialPlaceholderOffset = 0;  // from the container's first byte
};

// Checks a container completely: header sizes, the C2 format byte, every load
// record inside the data and the 16-bit address space, no end flag before the
// end, the end record as the last five bytes, and nothing after the data.
[[nodiscard]] ImageInfo inspectImage(std::span<const uint8_t> container);

// The bytes of one record's data, for a container that inspectImage accepted.
std::span<const uint8_t> recordData(std::span<const uint8_t> container, const LoadRecord& record);

}  // namespace korvafw
