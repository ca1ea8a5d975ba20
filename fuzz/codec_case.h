// The layout of one codec fuzz case: a ring's geometry and state, a transfer's URB fields and
// packet descriptors, and its payload. Shared by the target and its seeds. User mode.
#pragma once

#include <cstdint>
#include <vector>

#include "bytereader.h"

namespace korvafuzz {

struct CodecPacket {
    uint32_t offset = 0;  // bytes
    uint32_t length = 0;  // bytes
    int32_t status = 0;   // USBD status; negative: failed
};

struct CodecCase {
    uint8_t format = 0;        // selector: 0..3 the known formats, otherwise the byte itself as an id
    uint8_t channels = 0;      // handed to the codecs as is
    uint8_t ringChannels = 0;  // ring geometry, taken mod 17
    uint16_t ringFrames = 0;   // ring length 3 + value mod 509
    uint16_t readIndex = 0;    // taken mod the ring length
    uint16_t writeIndex = 0;
    uint8_t flags = 0;  // kReleased, kNoGains
    int8_t gains[4] = {};
    uint8_t maxPackets = 0;  // descriptors that exist behind the URB, taken mod 33
    uint32_t numberOfPackets = 0;
    uint32_t transferBufferLength = 0;
    uint16_t bufferSize = 0;  // bytes that exist, taken mod 8193
    std::vector<CodecPacket> packets;
    std::vector<uint8_t> payload;  // the buffer's first bytes; the rest stays zero

    static constexpr uint8_t kReleased = 0x01;  // ring arrays freed, old indexes kept
    static constexpr uint8_t kNoGains = 0x02;   // no gain table

    static CodecCase read(ByteReader& r) {
        CodecCase c;
        c.format = r.u8();
        c.channels = r.u8();
        c.ringChannels = r.u8();
        c.ringFrames = r.u16();
        c.readIndex = r.u16();
        c.writeIndex = r.u16();
        c.flags = r.u8();
        for (int8_t& g : c.gains) g = static_cast<int8_t>(r.u8());
        c.maxPackets = r.u8();
        c.numberOfPackets = r.u32();
        c.transferBufferLength = r.u32();
        c.bufferSize = r.u16();
        for (unsigned j = 0; j < c.maxPackets % 33u; ++j)
            c.packets.push_back({r.u32(), r.u32(), static_cast<int32_t>(r.u32())});
        const auto rest = r.rest();
        c.payload.assign(rest.begin(), rest.end());
        return c;
    }

    void write(ByteWriter& w) const {
        w.u8(format).u8(channels).u8(ringChannels).u16(ringFrames).u16(readIndex).u16(writeIndex).u8(flags);
        for (int8_t g : gains) w.u8(static_cast<uint8_t>(g));
        w.u8(maxPackets).u32(numberOfPackets).u32(transferBufferLength).u16(bufferSize);
        for (unsigned j = 0; j < maxPackets % 33u; ++j) {
            const CodecPacket p = j < packets.size() ? packets[j] : CodecPacket{};
            w.u32(p.offset).u32(p.length).u32(static_cast<uint32_t>(p.status));
        }
        w.bytes(payload);
    }
};

}  // namespace korvafuzz
