// Packet descriptors come from the USB stack and, in the end, from the device: whatever Offset,
// Length, NumberOfPackets and TransferBufferLength say, no codec reads or writes outside the
// transfer's buffer or past its descriptors. Decoders skip such packets, encoders stop at them.
#include <algorithm>
#include <span>

#include "codec_fixture.h"
#include "wire/korvawire.h"

namespace codectest {
namespace {

using namespace QV::DRV;

constexpr ULONG kBuffer = 64;
constexpr ULONG kMaxPackets = 4;

struct Hostile {
    const char* name;
    USBD_ISO_PACKET_DESCRIPTOR bad;  // packet 1; packet 0 is one good frame at offset 0
    ULONG numberOfPackets;
    ULONG transferBufferLength;
};
const Hostile kCases[] = {
    {"offset at the end", {kBuffer, 16, 0}, 2, kBuffer},
    {"runs past the end", {kBuffer - 8, 16, 0}, 2, kBuffer},
    {"offset plus length wraps", {0xFFFFFFF0, 0x20, 0}, 2, kBuffer},
    {"huge length", {16, 0xFFFFFFFF, 0}, 2, kBuffer},
    {"huge offset", {0x80000000, 4, 0}, 2, kBuffer},
    {"past the transfer length", {32, 16, 0}, 2, 32},
    {"more packets than descriptors", {kBuffer, 1, 0}, 1000, kBuffer},
    {"transfer length beyond the buffer", {kBuffer - 8, 16, 0}, 2, 0xFFFFFFFF},
};

const ULONG kFormats[] = {eWireFormatKorva0, eWireFormatKorva2, eWireFormatKorva3, eWireFormatPCM24};

TEST(HostileTransfer, DecodersSkipPacketsOutsideTheBuffer) {
    for (ULONG format : kFormats) {
        for (const Hostile& h : kCases) {
            SCOPED_TRACE(testing::Message() << "format " << format << ": " << h.name);
            Transfer t(kMaxPackets, kBuffer);
            simwire::InputWriter device(simwire::Format(format), 2);
            const auto frames = testFrames(2, 2);
            const ULONG fb = ULONG(simwire::frameBytes(simwire::Format(format), 2));
            ASSERT_EQ(device.writePacket(std::span(t.data(), fb), frames).bytes, fb);
            t.packet(0) = {0, fb, 0};
            t.packet(1) = h.bad;
            for (ULONG j = 2; j < kMaxPackets; ++j) t.packet(j) = {kBuffer, 8, 0};
            t.urb().NumberOfPackets = h.numberOfPackets;
            t.urb().TransferBufferLength = h.transferBufferLength;
            Ring ring(2, 16);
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
        std::vector<ULONG> lengths;
        ULONG numberOfPackets;
        ULONG transferBufferLength;
        bool ok;
    };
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
            Ring ring(2, 256);
            const auto frames = testFrames(200, 2);
            for (size_t i = 0; i < 200; ++i) ring.push(&frames[i * 2]);
            EXPECT_EQ(USBAudioFormat::encode(format, 2, t.view(), ring), c.ok);
            EXPECT_TRUE(t.guardsIntact());
        }
    }
}

TEST(HostileTransfer, SilenceStaysInsideTheBufferAndEachPacket) {
    for (ULONG format : kFormats) {
        for (const Hostile& h : kCases) {
            SCOPED_TRACE(testing::Message() << "format " << format << ": " << h.name);
            Transfer t(kMaxPackets, kBuffer);
            t.packet(0) = {0, 13, 0};  // ends inside a marker row (Korva2) and a word pair (Korva3)
            t.packet(1) = h.bad;
            for (ULONG j = 2; j < kMaxPackets; ++j) t.packet(j) = {kBuffer - 1, 1, 0};
            t.urb().NumberOfPackets = h.numberOfPackets;
            t.urb().TransferBufferLength = h.transferBufferLength;
            USBAudioFormat::fillSilence(format, 4, t.view());
            EXPECT_TRUE(t.guardsIntact());
            const ULONG zeroed = h.transferBufferLength < kBuffer ? h.transferBufferLength : kBuffer;
            EXPECT_TRUE(
                std::all_of(t.data() + zeroed, t.data() + kBuffer, [](uint8_t b) { return b == kGuard; }));
        }
    }
}

}  // namespace
}  // namespace codectest
