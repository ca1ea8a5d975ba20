// Packet descriptors come from the USB stack and, in the end, from the device: whatever Offset,
// Length, NumberOfPackets and TransferBufferLength say, no codec reads or writes outside the
// transfer's buffer or past its descriptors. Decoders skip such packets, encoders stop at them.
#include <algorithm>
#include <random>
#include <span>

#include "codec_fixture.h"
#include "wire/korvawire.h"

namespace codectest {
namespace {

using namespace QV::DRV;

constexpr ULONG kBuffer = 64;
constexpr ULONG kMaxPackets = 4;

// One malformed transfer: packet 0 stays valid and packet 1 takes bad, whose fields are Offset,
// Length and Status in that order. The last two members go into the URB unchanged, so they may
// contradict the real buffer and descriptor array.
struct Hostile {
    const char* name;
    USBD_ISO_PACKET_DESCRIPTOR bad;  // packet 1; packet 0 is one good frame at offset 0
    ULONG numberOfPackets;
    ULONG transferBufferLength;
};
// The wrapping case needs 32-bit arithmetic to matter: 0xFFFFFFF0 + 0x20 gives 0x10, which a plain
// check of the sum against 64 would accept. The run past the end is 56 + 16 = 72, eight bytes too
// far.
const Hostile kCases[] = {
    {"offset at the end", {kBuffer, 16, 0}, 2, kBuffer},
    {"runs past the end", {kBuffer - 8, 16, 0}, 2, kBuffer},
    {"offset plus length wraps", {0xFFFFFFF0, 0x20, 0}, 2, kBuffer},
    {"huge length", {16, 0xFFFFFFFF, 0}, 2, kBuffer},
    {"huge offset", {0x80000000, 4, 0}, 2, kBuffer},
    {"more packets than descriptors", {kBuffer, 1, 0}, 1000, kBuffer},
    {"transfer length beyond the buffer", {kBuffer - 8, 16, 0}, 2, 0xFFFFFFFF},
};

// On output TransferBufferLength is the driver's own layout and bounds the packets as well.
const Hostile kOutputCases[] = {
    {"past the transfer length", {32, 16, 0}, 2, 32},
};

// The random test picks an entry with rng() % 4, so a format added here is drawn there only if
// that divisor grows too.
const ULONG kFormats[] = {eWireFormatKorva0, eWireFormatKorva2, eWireFormatKorva3, eWireFormatPCM24};

// A decoder fails here both if it takes data from the bad packet and if it gives up on the whole
// transfer, because packet 0 must still yield its frame.
TEST(HostileTransfer, DecodersSkipPacketsOutsideTheBuffer) {
    for (ULONG format : kFormats) {
        for (const Hostile& h : kCases) {
            SCOPED_TRACE(testing::Message() << "format " << format << ": " << h.name);
            Transfer t(kMaxPackets, kBuffer);
            simwire::InputWriter device(simwire::Format(format), 2);
            const auto frames = testFrames(2, 2);
            const ULONG fb = ULONG(simwire::frameBytes(simwire::Format(format), 2));
            // The span has room for exactly one of the two frames, so packet 0 holds one whole
            // frame.
            ASSERT_EQ(device.writePacket(std::span(t.data(), fb), frames).bytes, fb);
            t.packet(0) = {0, fb, 0};
            t.packet(1) = h.bad;
            // The spare descriptors point just past the buffer. In the case that claims 1000
            // packets they are reached as well, and still must add no frame.
            for (ULONG j = 2; j < kMaxPackets; ++j) t.packet(j) = {kBuffer, 8, 0};
            t.urb().NumberOfPackets = h.numberOfPackets;
            t.urb().TransferBufferLength = h.transferBufferLength;
            Ring ring(2, 16);
            // A skipped packet is not a failure: decode still returns true.
            EXPECT_TRUE(USBAudioFormat::decode(format, 2, t.view(), ring, nullptr));
            // Only the good packet's frame (Korva0: the open slot its first row completes).
            EXPECT_EQ(ring.available(), 1u);
            EXPECT_TRUE(t.guardsIntact());
        }
    }
}

TEST(HostileTransfer, EncodersStopAtAPacketThatWouldLeaveTheBuffer) {
    struct Case {
        const char* name;
        // Packet lengths in bytes, the layout the encoder is asked to fill.
        std::vector<ULONG> lengths;
        ULONG numberOfPackets;
        ULONG transferBufferLength;
        bool ok;
    };
    // Packets count as laid end to end, so the running sum decides: 48 + 32 = 80 is over 64
    // although each length fits alone. 0xFFFFFFF8 + 16 wraps to 8 and must still be refused. The
    // claim of 1000 packets succeeds because the four real descriptors add up to exactly 64.
    const Case cases[] = {
        {"fits exactly", {32, 32}, 2, kBuffer, true},
        {"second runs past the end", {48, 32}, 2, kBuffer, false},
        {"huge length", {16, 0xFFFFFFFF}, 2, kBuffer, false},
        {"lengths wrap to a small sum", {0xFFFFFFF8, 16}, 2, kBuffer, false},
        {"past the transfer length", {16, 32}, 2, 32, false},
        {"transfer length beyond the buffer", {32, 48}, 2, 0xFFFFFFFF, false},
        {"more packets than descriptors", {16, 16, 16, 16}, 1000, kBuffer, true},
    };
    for (ULONG format : kFormats) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "format " << format << ": " << c.name);
            Transfer t(kMaxPackets, kBuffer);
            for (ULONG j = 0; j < c.lengths.size(); ++j) t.packet(j) = {0, c.lengths[j], 0};
            t.urb().NumberOfPackets = c.numberOfPackets;
            t.urb().TransferBufferLength = c.transferBufferLength;
            // 200 frames are more than 64 bytes can carry in any of the formats, so the ring
            // cannot run dry and the result depends on the layout alone.
            Ring ring(2, 256);
            const auto frames = testFrames(200, 2);
            for (size_t i = 0; i < 200; ++i) ring.push(&frames[i * 2]);
            EXPECT_EQ(USBAudioFormat::encode(format, 2, t.view(), ring), c.ok);
            EXPECT_TRUE(t.guardsIntact());
        }
    }
}

TEST(HostileTransfer, SilenceStaysInsideTheBufferAndEachPacket) {
    std::vector<Hostile> cases(std::begin(kCases), std::end(kCases));
    cases.insert(cases.end(), std::begin(kOutputCases), std::end(kOutputCases));
    for (ULONG format : kFormats) {
        for (const Hostile& h : cases) {
            SCOPED_TRACE(testing::Message() << "format " << format << ": " << h.name);
            Transfer t(kMaxPackets, kBuffer);
            t.packet(0) = {0, 13, 0};  // ends inside a marker row (Korva2) and a word pair (Korva3)
            t.packet(1) = h.bad;
            // These cover the last byte of the buffer, so a packet ending exactly at the end is
            // exercised when the packet count reaches them.
            for (ULONG j = 2; j < kMaxPackets; ++j) t.packet(j) = {kBuffer - 1, 1, 0};
            t.urb().NumberOfPackets = h.numberOfPackets;
            t.urb().TransferBufferLength = h.transferBufferLength;
            USBAudioFormat::fillSilence(format, 4, t.view());
            EXPECT_TRUE(t.guardsIntact());
            // Bytes from the smaller of the two lengths onward must keep the guard value. With a
            // transfer length of 32 that checks bytes 32 to 63; with 64 or more the range is
            // empty.
            const ULONG zeroed = h.transferBufferLength < kBuffer ? h.transferBufferLength : kBuffer;
            EXPECT_TRUE(
                std::all_of(t.data() + zeroed, t.data() + kBuffer, [](uint8_t b) { return b == kGuard; }));
        }
    }
}

// Random descriptors, lengths, channel counts, ring states and bytes: every codec stays inside the
// buffer, decoders never write over unread frames and encoders never read past the write index.
TEST(HostileTransfer, RandomTransfersKeepBuffersAndRingsIntact) {
    // The fixed seed repeats the same sequence on every run, so the traced iteration number is
    // enough to find a failing case again.
    std::mt19937 rng(20261218);
    // Mixes values near the limits with arbitrary ones. For a size of 64 the cases give 0 to 71,
    // 57 to 64, the top 64 values of 32 bits, anything, and 0, 16, 32 or 48.
    auto pick = [&](ULONG size) -> ULONG {
        switch (rng() % 5) {
            case 0:
                return rng() % (size + 8);
            case 1:
                // The min keeps a size below 7 from wrapping under zero.
                return size - std::min<ULONG>(size, rng() % 8);
            case 2:
                return 0xFFFFFFFF - rng() % 64;
            case 3:
                return rng();
            default:
                return (rng() % 4) * 16;
        }
    };
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const ULONG format = kFormats[rng() % 4];
        const ULONG channels = 2 + rng() % 15;
        const ULONG maxPackets = 1 + rng() % 8;
        // Zero is possible, so empty buffers are covered too.
        const ULONG size = rng() % 300;
        SCOPED_TRACE(testing::Message() << "iteration " << iteration);
        Transfer t(maxPackets, size);
        for (ULONG i = 0; i < size; ++i) t.data()[i] = UCHAR(rng() % 3 ? rng() % 8 : rng());
        for (ULONG j = 0; j < maxPackets; ++j)
            t.packet(j) = {pick(size), pick(size), rng() % 4 ? USBD_STATUS_SUCCESS : USBD_STATUS_CRC};
        // Two times in three the count lies between 0 and one more than the descriptors present;
        // otherwise it is any 32-bit value.
        t.urb().NumberOfPackets = rng() % 3 ? rng() % (maxPackets + 2) : rng();
        t.urb().TransferBufferLength = pick(size);

        const ULONG frames = 3 + rng() % 40;
        Ring ring(channels, frames);
        const auto fill = testFrames(frames, channels, iteration);
        // The slots are written directly instead of pushed, so each one holds a known sample
        // wherever the indexes are placed next.
        for (ULONG i = 0; i < frames; ++i)
            for (ULONG c = 0; c < channels; ++c) ring.m_arrChannels[c][i] = fill[i * channels + c];
        // The indexes are drawn independently, so the unread run may be empty or wrap round the
        // ring's end.
        ring.m_nReadIndex = rng() % frames;
        ring.m_nWriteIndex = rng() % frames;
        const ULONG unread = ring.available();
        const ULONG read = ring.m_nReadIndex, write = ring.m_nWriteIndex;
        // Copy of the unread frames, taken before decoding so that an overwrite shows up
        // afterwards.
        std::vector<int32_t> before;
        for (ULONG i = 0; i < unread; ++i) {
            auto f = ring.frame(read + i);
            before.insert(before.end(), f.begin(), f.end());
        }
        const LONG gains[kNumInputGainShifts] = {LONG(rng() % 5), 1, 2, 3};

        (void)USBAudioFormat::decode(format, channels, t.view(), ring, gains);
        // The codecs' results are ignored, since a random transfer may rightly be refused; only
        // the memory and index rules are checked.
        ASSERT_TRUE(t.guardsIntact());
        // Decoding may advance the write index only; the read index belongs to the reader.
        ASSERT_EQ(ring.m_nReadIndex, read);
        ASSERT_LT(ring.m_nWriteIndex, frames);
        ASSERT_GE(ring.available(), unread);  // the write index never passed the read index
        const auto after = ring.readable();
        // Taking before.size() samples from after relies on the assertion that available() did not
        // shrink, which ends the test before this range could run past the end.
        ASSERT_EQ(std::vector<int32_t>(after.begin(), after.begin() + before.size()), before);

        // Drops what decode appended. With the read index already proven unchanged, the encoder
        // starts with exactly unread frames, which makes the later comparison with unread valid.
        ring.m_nWriteIndex = write;
        (void)USBAudioFormat::encode(format, channels, t.view(), ring);
        ASSERT_TRUE(t.guardsIntact());
        // The mirror of the decoder's rule: encoding consumes frames and leaves the write index
        // alone.
        ASSERT_EQ(ring.m_nWriteIndex, write);
        ASSERT_LE(ring.available(), unread);  // the read index never passed the write index

        USBAudioFormat::fillSilence(format, channels, t.view());
        ASSERT_TRUE(t.guardsIntact());
    }
}

}  // namespace
}  // namespace codectest
