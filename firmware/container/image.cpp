// Firmware container writer and checker; pure functions on bytes, any thread.
#include "container/image.h"

#include <algorithm>
#include <cstring>

#include "korva_firmware.h"

namespace korvafw {
namespace {

// Builds and checks a container made of four little-endian 32-bit header fields followed by loader
// data: a boot header, load records with big-endian length and address, and a fixed end record.
// buildImage assembles the loader data first, because the header states its size. inspectImage
// checks from the outside in, sizes before contents, and stops at the first fault with its offset.
// The record offsets it collects count from the container's first byte, which is what recordData
// expects.
void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putLe16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void putBe16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// The info comes in by value, so whatever was read before the fault is still in the returned
// result.
ImageInfo broken(ImageInfo info, size_t offset, std::string message) {
    info.ok = false;
    info.errorOffset = offset;
    info.error = std::move(message);
    return info;
}

}  // namespace

std::vector<uint8_t> buildImage(const ImageIds& ids, const std::vector<Segment>& segments,
                                std::string& error) {
    std::vector<uint8_t> data;
    // C2 boot header: format byte, vendor, product and device release (little-endian), config byte.
    data.push_back(kFirmwareBootFormatC2);
    // The boot header holds the low 16 bits of each id, while the container header below keeps all
    // 32. An id of 0x12345678 is written here as 78 56.
    putLe16(data, ids.vendorId);
    putLe16(data, ids.productId);
    putLe16(data, static_cast<uint32_t>(ids.version));
    data.push_back(0x00);
    for (const Segment& s : segments) {
        // The end is exclusive: 0x100 bytes at 0xFF00 reach exactly 0x10000 and still fit.
        if (s.address + s.data.size() > 0x10000) {
            error = "segment at 0x" + std::to_string(s.address) + " runs past address 0xFFFF";
            return {};
        }
        // A segment of 2500 bytes becomes records of 1023, 1023 and 454 bytes at offsets 0, 1023
        // and 2046. An empty segment produces no record.
        for (size_t i = 0; i < s.data.size(); i += kFirmwareMaxRecordLength) {
            const size_t n = std::min<size_t>(kFirmwareMaxRecordLength, s.data.size() - i);
            putBe16(data, static_cast<uint32_t>(n));
            putBe16(data, s.address + static_cast<uint32_t>(i));
            data.insert(data.end(), s.data.begin() + static_cast<std::ptrdiff_t>(i),
                        s.data.begin() + static_cast<std::ptrdiff_t>(i + n));
        }
    }
    data.insert(data.end(), std::begin(kFirmwareEndRecord), std::end(kFirmwareEndRecord));

    std::vector<uint8_t> out;
    putLe32(out, ids.vendorId);
    putLe32(out, ids.productId);
    putLe32(out, static_cast<uint32_t>(ids.version));
    putLe32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

ImageInfo inspectImage(std::span<const uint8_t> c) {
    ImageInfo info;
    if (c.size() < kFirmwareHeaderSize) return broken(info, c.size(), "container header truncated");
    info.ids.vendorId = le32(c.data());
    info.ids.productId = le32(c.data() + 4);
    info.ids.version = static_cast<int32_t>(le32(c.data() + 8));
    info.dataSize = le32(c.data() + 12);
    const size_t available = c.size() - kFirmwareHeaderSize;
    // Together with the next check this requires the announced size to match exactly. The fault is
    // placed at the end of the container when bytes are lacking, and at the first surplus byte
    // when there are too many.
    if (info.dataSize > available)
        return broken(info, c.size(),
                      "loader data truncated: header announces " + std::to_string(info.dataSize) + " bytes");
    if (info.dataSize < available)
        return broken(info, kFirmwareHeaderSize + info.dataSize, "bytes after the loader data");
    // Offset 12 is the header's size field. Passing this check means the boot header can be copied
    // and endAt cannot fall below the start of the records.
    if (info.dataSize < kFirmwareBootHeaderSize + kFirmwareEndRecordSize)
        return broken(info, 12, "loader data too short for boot header and end record");

    const uint8_t* d = c.data() + kFirmwareHeaderSize;
    const size_t size = info.dataSize;
    std::memcpy(info.bootHeader, d, sizeof info.bootHeader);
    if (d[0] != kFirmwareBootFormatC2) return broken(info, kFirmwareHeaderSize, "boot header is not C2");

    const size_t endAt = size - kFirmwareEndRecordSize;
    size_t off = kFirmwareBootHeaderSize;
    // Each step is bounded by endAt, so off never passes it and the subtractions inside cannot
    // wrap. The loop ends only when the records fill the space exactly.
    while (off < endAt) {
        const size_t at = kFirmwareHeaderSize + off;
        if (endAt - off < kFirmwareRecordHeaderSize) return broken(info, at, "load record header truncated");
        const uint16_t word = be16(d + off);
        // Tested before the length, so that an early end record is reported as such and not as an
        // overlong record.
        if (word & kFirmwareRecordLastFlag) return broken(info, at, "end record before the end of the data");
        if (word > kFirmwareMaxRecordLength) return broken(info, at, "load record longer than 1023 bytes");
        LoadRecord r{at, be16(d + off + 2), word};
        // Comparing with the space left keeps a record from taking bytes of the end record as its
        // data.
        if (endAt - off - kFirmwareRecordHeaderSize < r.length)
            return broken(info, at, "load record data run into the end record");
        // Widened to 32 bits so that the sum cannot wrap: address 0xFFF0 with length 0x20 gives
        // 0x10010 and is refused.
        if (static_cast<uint32_t>(r.address) + r.length > 0x10000)
            return broken(info, at, "load record runs past address 0xFFFF");
        info.records.push_back(r);
        off += kFirmwareRecordHeaderSize + r.length;
    }
    if (std::memcmp(d + endAt, kFirmwareEndRecord, kFirmwareEndRecordSize) != 0)
        return broken(info, kFirmwareHeaderSize + endAt, "end record is not 80 01 E6 00 00");
    info.endRecordOffset = kFirmwareHeaderSize + endAt;

    // The placeholder is widened to UTF-16LE, the form that text has in a USB string descriptor.
    uint8_t placeholder[kFirmwareSerialChars * 2];
    for (size_t i = 0; i < kFirmwareSerialChars; ++i) {
        placeholder[2 * i] = static_cast<uint8_t>(kFirmwareSerialPlaceholder[i]);
        placeholder[2 * i + 1] = 0;
    }
    // The search runs over the raw loader data, record headers included, and takes the first
    // match. A placeholder split between two load records is not found, because a record header
    // lies between its halves.
    const auto hit = std::search(d, d + size, std::begin(placeholder), std::end(placeholder));
    info.hasSerialPlaceholder = hit != d + size;
    // A missing placeholder is not an error; the container is still accepted and only the flag
    // stays false.
    if (info.hasSerialPlaceholder) info.serialPlaceholderOffset = kFirmwareHeaderSize + (hit - d);
    info.ok = true;
    return info;
}

// The record's offset points at its header, hence the skip. The record must come from inspecting
// this same container, since nothing is checked here. The result is a view into the container's
// bytes and is valid only as long as they are.
std::span<const uint8_t> recordData(std::span<const uint8_t> container, const LoadRecord& record) {
    return container.subspan(record.offset + kFirmwareRecordHeaderSize, record.length);
}

}  // namespace korvafw
