// Codec rules at their edges: empty transfers, full and empty rings at the start and in the middle of
// a transfer, failed packets, markers, gain, sample packing, silence and dispatch.
#include <algorithm>
#include <span>

#include "codec_fixture.h"
#include "wire/korvawire.h"

namespace codectest {
namespace {

using namespace QV::DRV;

struct Codec {
    const char* name;
    ULONG format;
};
const Codec kCodecs[] = {{"Korva0", eWireFormatKorva0},
                         {"Korva2", eWireFormatKorva2},
                         {"Korva3", eWireFormatKorva3},
                         {"PCM24", eWireFormatPCM24}};

// One input transfer of whole frames from the device's side, in one packet.
void deviceSends(Transfer& t, ULONG format, unsigned channels, const std::vector<int32_t>& frames) {
    simwire::InputWriter device(simwire::Format(format), channels);
    auto w = device.writePacket(std::span(t.data(), t.size()), frames);
    t.packet(0) = {0, ULONG(w.bytes), 0};
    t.urb().NumberOfPackets = 1;
    t.urb().TransferBufferLength = t.size();
}

void fillRing(Ring& ring, ULONG nFrames) {
    auto frames = testFrames(nFrames, ring.m_nNumChannels, 3);
    for (ULONG i = 0; i < nFrames; ++i) ring.push(&frames[i * ring.m_nNumChannels]);
}

using CodecEdges = Messages;

TEST_F(CodecEdges, EmptyTransferIsDoneWithoutLookingAtTheRing) {
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        Transfer t(1, 64);
        t.urb().TransferBufferLength = 0;
        t.packet(0) = {0, 64, 0};
        Ring full(4, 4);
        fillRing(full, 3);
        Ring empty(4, 4);
        EXPECT_TRUE(USBAudioFormat::decode(c.format, 4, t.view(), full, nullptr));
        EXPECT_TRUE(USBAudioFormat::encode(c.format, 4, t.view(), empty));
        EXPECT_EQ(full.m_nWriteIndex, 3u);
        EXPECT_EQ(empty.m_nReadIndex, 0u);
        EXPECT_TRUE(std::all_of(t.data(), t.data() + t.size(), [](uint8_t b) { return b == kGuard; }));
    }
    EXPECT_EQ(text(), "");
}

TEST_F(CodecEdges, FullRingAtStartFailsBeforeWritingAnything) {
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        kdebug::clear();
        Transfer t(1, 256);
        deviceSends(t, c.format, 4, testFrames(4, 4));
        t.urb().StartFrame = 4711;
        Ring ring(4, 4);
        fillRing(ring, 3);
        ring.m_nReadIndex = 1, ring.m_nWriteIndex = 0;  // full: the free slot is 0
        const auto before = ring.frame(0);
        EXPECT_FALSE(USBAudioFormat::decode(c.format, 4, t.view(), ring, nullptr));
        EXPECT_EQ(ring.m_nWriteIndex, 0u);
        EXPECT_EQ(ring.frame(0), before);
        EXPECT_EQ(text(), std::string("QV::DRV::USBAudioFormat::decode") + c.name +
                              ": sample buffer overrun! (frame 4711)\n");
    }
}

// A transfer that brings more frames than the ring has room for stops where the ring is full instead
// of running the write index over unread frames.
TEST_F(CodecEdges, RingFillingUpMidTransferStopsWithOverrun) {
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        kdebug::clear();
        Transfer t(1, 512);
        deviceSends(t, c.format, 4, testFrames(6, 4));
        t.urb().StartFrame = 9;
        Ring ring(4, 8);
        fillRing(ring, 5);
        ring.m_nReadIndex = 2;  // 3 unread frames; room for 4 more before the write index reaches 1
        const auto unread = ring.readable();
        const auto oldest = ring.frame(1);
        EXPECT_FALSE(USBAudioFormat::decode(c.format, 4, t.view(), ring, nullptr));
        EXPECT_TRUE(ring.isFull());
        EXPECT_EQ(ring.m_nWriteIndex, 1u);
        const auto now = ring.readable();
        EXPECT_EQ(std::vector<int32_t>(now.begin(), now.begin() + 12), unread);
        EXPECT_EQ(ring.frame(1), oldest);  // the one free slot stays untouched
        EXPECT_EQ(text(), std::string("QV::DRV::USBAudioFormat::decode") + c.name +
                              ": sample buffer overrun! (frame 9)\n");
    }
}

TEST_F(CodecEdges, EmptyRingFailsTheEncoderWithItsUnderrun) {
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        kdebug::clear();
        Transfer t(1, 64);
        t.setOutputPackets({64});
        t.urb().StartFrame = 77;
        Ring ring(4, 8);
        EXPECT_FALSE(USBAudioFormat::encode(c.format, 4, t.view(), ring));
        EXPECT_TRUE(std::all_of(t.data(), t.data() + t.size(), [](uint8_t b) { return b == kGuard; }));
        EXPECT_EQ(text(), std::string("QV::DRV::USBAudioFormat::encode") + c.name +
                              ": output buffer underrun! (frame 77)\n");
    }
}

TEST_F(CodecEdges, EncoderRunningDryMidTransferKeepsWhatItSent) {
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        Ring ring(4, 8);
        fillRing(ring, 2);
        Transfer t(1, 256);
        t.setOutputPackets({256});
        EXPECT_FALSE(USBAudioFormat::encode(c.format, 4, t.view(), ring));
        EXPECT_TRUE(ring.isEmpty());
    }
}

TEST_F(CodecEdges, FailedPacketIsSkippedWithoutAdvancingThePhase) {
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        const auto frames = testFrames(3, 4);
        Transfer t(2, 512);
        simwire::InputWriter device(simwire::Format(c.format), 4);
        std::memset(t.data(), 0x33, 5);  // five bytes of garbage in a failed packet
        t.packet(0) = {0, 5, USBD_STATUS_CRC};
        auto w = device.writePacket(std::span(t.data() + 8, 500), frames);
        t.packet(1) = {8, ULONG(w.bytes), 0};
        Ring ring(4, 16);
        ASSERT_TRUE(USBAudioFormat::decode(c.format, 4, t.view(), ring, nullptr));
        auto expected = std::vector<int32_t>(frames.begin(), frames.end());
        // Korva0: the first row completes the (silent) open slot; the device ran its last frame to the end.
        if (c.format == eWireFormatKorva0) expected.insert(expected.begin(), 4, 0);
        EXPECT_EQ(ring.readable(), expected);
    }
}

TEST_F(CodecEdges, MarkerMismatchFailsSilentlyAndLeavesTheFrameOpen) {
    struct Case {
        ULONG format;
        size_t badByte;  // index into the device's bytes
    };
    for (const Case& k : {Case{eWireFormatKorva2, 0}, Case{eWireFormatKorva2, 16 + 9},
                          Case{eWireFormatKorva3, 3}, Case{eWireFormatKorva3, 16 + 7}}) {
        SCOPED_TRACE(testing::Message() << k.format << " byte " << k.badByte);
        Transfer t(1, 256);
        deviceSends(t, k.format, 4, testFrames(2, 4));
        t.data()[k.badByte] ^= 0x40;
        Ring ring(4, 8);
        EXPECT_FALSE(USBAudioFormat::decode(k.format, 4, t.view(), ring, nullptr));
        EXPECT_EQ(ring.m_nWriteIndex, k.badByte / 16);
    }
    EXPECT_EQ(text(), "");
}

TEST_F(CodecEdges, Korva2GainEntryNAppliesToChannelNAndClamps) {
    const std::vector<int32_t> frames = {0x100000,  0x100000, 0x100000, -0x100000,  // gains 8, 2, 1, 4
                                         -0x100000, 0x3FFFFF, 5,        0x200000};
    const LONG gains[kNumInputGainShifts] = {3, 1, 0, 2};
    Transfer t(1, 64);
    deviceSends(t, eWireFormatKorva2, 4, frames);
    Ring ring(4, 8);
    ASSERT_TRUE(USBAudioFormat::decodeKorva2(4, t.view(), ring, gains));
    EXPECT_EQ(ring.readable(), (std::vector<int32_t>{0x7FFFFF, 0x200000, 0x100000, -0x400000, -0x800000,
                                                     0x7FFFFE, 5, 0x7FFFFF}));

    // Entries outside 0..3 and channels past the table get no gain.
    const LONG odd[kNumInputGainShifts] = {-1, 4, 31, 0x7FFFFFFF};
    Transfer t8(1, 64);
    deviceSends(t8, eWireFormatKorva2, 6, testFrames(1, 6));
    Ring ring8(6, 8);
    ASSERT_TRUE(USBAudioFormat::decodeKorva2(6, t8.view(), ring8, odd));
    EXPECT_EQ(ring8.readable(), testFrames(1, 6));
}

// Bits 23..0 travel; bits 31..24 are dropped, so values out of range arrive wrapped.
TEST_F(CodecEdges, SamplesTravelAsTheirLow24Bits) {
    struct Case {
        int32_t sample;
        uint8_t b2, b1, b0;
    };
    for (const Case& k :
         {Case{-1, 0xFF, 0xFF, 0xFF}, Case{0x800000, 0x80, 0x00, 0x00}, Case{0x12345678, 0x34, 0x56, 0x78}}) {
        for (const Codec& c : kCodecs) {
            SCOPED_TRACE(testing::Message() << c.name << " " << k.sample);
            Ring ring(2, 8);
            for (int i = 0; i < 4; ++i) {
                const int32_t f[2] = {k.sample, k.sample};
                ring.push(f);
            }
            const ULONG fb = ULONG(simwire::frameBytes(simwire::Format(c.format), 2));
            Transfer t(1, 2 * fb);
            t.setOutputPackets({2 * fb});
            ASSERT_TRUE(USBAudioFormat::encode(c.format, 2, t.view(), ring));
            simwire::OutputParser device(simwire::Format(c.format), 2);
            std::vector<int32_t> parsed;
            device.parsePacket(std::span(t.data(), 2 * fb), parsed);
            ASSERT_FALSE(parsed.empty());
            const int32_t wrapped = int32_t(uint32_t(k.sample) << 8) >> 8;
            EXPECT_EQ(parsed[0], wrapped);
            if (c.format == eWireFormatPCM24) {
                EXPECT_EQ(std::vector<uint8_t>(t.data(), t.data() + 4),
                          (std::vector<uint8_t>{0, k.b0, k.b1, k.b2}));
            } else if (c.format == eWireFormatKorva3) {
                EXPECT_EQ(std::vector<uint8_t>(t.data(), t.data() + 4),
                          (std::vector<uint8_t>{k.b2, k.b1, k.b0, 0}));
            }
        }
    }
}

TEST_F(CodecEdges, PCM24WordsDecodeSignExtended) {
    const std::vector<uint8_t> words = {0x00, 0x01, 0x00, 0x80, 0xAB, 0x00, 0x00, 0x80,
                                        0x00, 0xFF, 0xFF, 0x7F, 0x99, 0xFF, 0xFF, 0xFF};
    Transfer t(1, 16);
    std::memcpy(t.data(), words.data(), 16);
    t.packet(0) = {0, 16, 0};
    Ring ring(2, 8);
    ASSERT_TRUE(USBAudioFormat::decodePCM24(2, t.view(), ring));
    EXPECT_EQ(ring.readable(), (std::vector<int32_t>{-8388607, -8388608, 8388607, -1}));
}

TEST_F(CodecEdges, InterleavedPacketEndingInsideAFrameIsOverwrittenByTheNext) {
    for (ULONG format : {eWireFormatKorva3, eWireFormatPCM24}) {
        SCOPED_TRACE(format);
        const auto frames = testFrames(3, 4);
        Transfer t(2, 128);
        simwire::InputWriter device(simwire::Format(format), 4);
        device.writePacket(std::span(t.data(), 16), frames);                             // frame 0
        device.writePacket(std::span(t.data() + 16, 16), std::span(frames).subspan(4));  // frame 1 ...
        t.packet(0) = {0, 16 + 8 + 2, 0};  // ... cut after its second word and two stray bytes
        device.writePacket(std::span(t.data() + 64, 16), std::span(frames).subspan(8));
        t.packet(1) = {64, 16, 0};
        Ring ring(4, 8);
        ASSERT_TRUE(USBAudioFormat::decode(format, 4, t.view(), ring, nullptr));
        std::vector<int32_t> expected(frames.begin(), frames.begin() + 4);
        expected.insert(expected.end(), frames.begin() + 8, frames.end());
        EXPECT_EQ(ring.readable(), expected);
    }
}

// One to three bytes after a packet's last whole word, where a frame ends: they begin no frame and
// are never taken as part of one; the next packet starts a frame at its channel 0.
TEST_F(CodecEdges, BytesAfterAnInterleavedPacketsLastWholeWordAreIgnored) {
    for (ULONG format : {eWireFormatKorva3, eWireFormatPCM24}) {
        for (ULONG nStray : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << format << ", " << nStray << " stray bytes");
            const auto frames = testFrames(3, 4);
            Transfer t(2, 128);
            simwire::InputWriter device(simwire::Format(format), 4);
            // Frames 0 and 1 with the stray bytes at the very end of the buffer; then frame 2.
            const ULONG nAt = 128 - 32 - nStray;
            device.writePacket(std::span(t.data() + nAt, 32), frames);
            std::memset(t.data() + nAt + 32, 0x7F, nStray);
            t.packet(0) = {nAt, 32 + nStray, 0};
            device.writePacket(std::span(t.data(), 16), std::span(frames).subspan(8));
            t.packet(1) = {0, 16, 0};
            Ring ring(4, 8);
            ASSERT_TRUE(USBAudioFormat::decode(format, 4, t.view(), ring, nullptr));
            EXPECT_EQ(ring.readable(), frames);
        }
    }
}

TEST_F(CodecEdges, SilenceOfEachFormat) {
    Transfer t(2, 40);
    auto fill = [&](ULONG format) {
        std::memset(t.data(), 0x5A, t.size());
        t.packet(0) = {0, 20, 0};
        t.packet(1) = {20, 19, 0};
        t.urb().TransferBufferLength = 40;
        USBAudioFormat::fillSilence(format, 4, t.view());
        return t.bytes();
    };
    EXPECT_EQ(fill(eWireFormatKorva0), std::vector<uint8_t>(40, 0));
    EXPECT_EQ(fill(eWireFormatPCM24), std::vector<uint8_t>(40, 0));
    EXPECT_EQ(fill(77), std::vector<uint8_t>(40, 0x5A));
    EXPECT_EQ(fill(eWireFormatNone), std::vector<uint8_t>(40, 0x5A));
    // Korva3: byte 3 of the words of each pair 2d, 2d+1, d = 0, 1, 0, ...; each packet starts at d = 0
    // and a marker past the packet's end is not written.
    std::vector<uint8_t> k3(40, 0);
    for (size_t base : {0, 20}) k3[base + 7] = 1, k3[base + 11] = 2, k3[base + 15] = 3;
    EXPECT_EQ(fill(eWireFormatKorva3), k3);
}

TEST_F(CodecEdges, UnknownFormatOrChannelCountTouchesNothing) {
    Transfer t(1, 64);
    t.setOutputPackets({64});
    Ring ring(4, 8);
    fillRing(ring, 3);
    EXPECT_FALSE(USBAudioFormat::decode(eWireFormatNone, 4, t.view(), ring, nullptr));
    EXPECT_FALSE(USBAudioFormat::encode(1, 4, t.view(), ring));
    EXPECT_EQ(text(), "");
    for (const Codec& c : kCodecs) {
        SCOPED_TRACE(c.name);
        for (ULONG channels : {0u, 1u, 5u, 17u}) {                        // the ring has 4
            if (channels == 5 && c.format != eWireFormatPCM24) continue;  // Korva formats carry 4 of 5
            EXPECT_FALSE(USBAudioFormat::decode(c.format, channels, t.view(), ring, nullptr));
            EXPECT_FALSE(USBAudioFormat::encode(c.format, channels, t.view(), ring));
        }
    }
    EXPECT_EQ(ring.m_nReadIndex, 0u);
    EXPECT_EQ(ring.m_nWriteIndex, 3u);
    EXPECT_TRUE(std::all_of(t.data(), t.data() + t.size(), [](uint8_t b) { return b == kGuard; }));
    EXPECT_NE(text().find(
                  "QV::DRV::USBAudioFormat::decodeKorva2: channel count 17 does not fit the sample buffer!"),
              std::string::npos);
}

// Whether a Korva2 decode ends where a frame opens, from the packets it takes: part frames that
// packets complete between them count as whole, failed packets and those outside the buffer count
// as nothing, and the other formats never say so.
TEST(InputEndsOnFrame, CountsTheBytesTheDecoderTakes) {
    struct Case {
        const char* name;
        std::vector<USBD_ISO_PACKET_DESCRIPTOR> packets;  // at 4 channels: 16 bytes per frame
        bool whole;
    };
    const Case cases[] = {
        {"whole frames", {{0, 48, 0}, {64, 32, 0}}, true},
        {"a part frame completed by the next packet", {{0, 20, 0}, {64, 12, 0}}, true},
        {"a part frame at the end", {{0, 48, 0}, {64, 8, 0}}, false},
        {"a failed packet takes nothing", {{0, 48, 0}, {64, 8, -1}}, true},
        {"a packet outside the buffer takes nothing", {{0, 48, 0}, {120, 24, 0}}, true},
        {"nothing taken", {{0, 0, 0}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Transfer t(ULONG(c.packets.size()), 128);
        for (ULONG j = 0; j < c.packets.size(); ++j) t.packet(j) = c.packets[j];
        EXPECT_EQ(USBAudioFormat::inputEndsOnFrame(eWireFormatKorva2, 4, t.view()), c.whole);
        EXPECT_FALSE(USBAudioFormat::inputEndsOnFrame(eWireFormatPCM24, 4, t.view()));
    }
}

// The row formats' decoders take packets that lie back to back in the buffer as one run of bytes:
// the same stream in the same packets, back to back or each at its own offset with bytes between,
// gives the same result, ring and messages, with part frames at packet edges, a wrong marker or an
// overrun inside the run, a failed packet between two others, and the ring's end inside the run.
TEST_F(CodecEdges, BackToBackPacketsDecodeAsSpreadOnes) {
    constexpr ULONG kNone = ~0u;
    struct Case {
        const char* name;
        ULONG format, channels, frames;
        std::vector<ULONG> packets;  // lengths in bytes; the last takes the rest
        ULONG failed;                // packet with a failed status
        ULONG wrongMarker;           // byte of the stream whose marker is spoiled
        ULONG ringFrames, ringWrite, ringRead;
    };
    const Case cases[] = {
        {"whole frames", eWireFormatKorva2, 4, 72, {384, 384}, kNone, kNone, 128, 0, 0},
        {"part frames at packet edges", eWireFormatKorva2, 4, 40, {83, 7, 281}, kNone, kNone, 128, 0, 0},
        {"a wrong marker in a later packet",
         eWireFormatKorva2,
         4,
         72,
         {384, 384},
         kNone,
         37 * 16 + 8,
         128,
         0,
         0},
        {"a failed packet between two", eWireFormatKorva2, 4, 72, {384, 384}, 1, kNone, 128, 0, 0},
        {"the ring fills inside the run", eWireFormatKorva2, 4, 72, {384, 384}, kNone, kNone, 64, 10, 40},
        {"the ring's end inside the run", eWireFormatKorva2, 4, 72, {384, 384}, kNone, kNone, 128, 100, 90},
        {"six channels, wrong marker", eWireFormatKorva2, 6, 30, {100, 200}, kNone, 21 * 24 + 9, 64, 0, 0},
        {"Korva0 with part frames", eWireFormatKorva0, 4, 40, {50, 70, 61}, kNone, kNone, 64, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> stream(c.frames * 64);
        simwire::InputWriter device(simwire::Format(c.format), c.channels);
        stream.resize(device.writePacket(stream, testFrames(c.frames, c.channels)).bytes);
        if (c.wrongMarker != kNone) stream[c.wrongMarker] ^= 0x40;
        std::vector<ULONG> lengths = c.packets;
        ULONG nLast = ULONG(stream.size());
        for (ULONG n : c.packets) nLast -= n;
        lengths.push_back(nLast);

        std::string arrMessages[2];
        std::vector<std::vector<int32_t>> arrSamples[2];
        ULONG arrWrite[2] = {};
        bool arrResult[2] = {};
        for (int nGap : {0, 16}) {
            kdebug::clear();
            Transfer t(ULONG(lengths.size()), ULONG(stream.size() + 16 * lengths.size()));
            std::fill(t.data(), t.data() + t.size(), uint8_t(0x5A));
            ULONG nFrom = 0, nAt = 0;
            for (ULONG j = 0; j < lengths.size(); ++j) {
                std::copy_n(stream.begin() + nFrom, lengths[j], t.data() + nAt);
                t.packet(j) = {nAt, lengths[j], j == c.failed ? -1 : 0};
                nFrom += lengths[j];
                nAt += lengths[j] + ULONG(nGap);
            }
            t.urb().TransferBufferLength = ULONG(stream.size());
            Ring ring(c.channels, c.ringFrames);
            ring.m_nWriteIndex = c.ringWrite, ring.m_nReadIndex = c.ringRead;
            const int i = nGap != 0;
            arrResult[i] = USBAudioFormat::decode(c.format, c.channels, t.view(), ring, nullptr);
            arrWrite[i] = ring.m_nWriteIndex;
            for (ULONG ch = 0; ch < c.channels; ++ch)
                arrSamples[i].emplace_back(ring.m_arrChannels[ch], ring.m_arrChannels[ch] + c.ringFrames);
            arrMessages[i] = text();
            EXPECT_TRUE(t.guardsIntact());
        }
        EXPECT_EQ(arrResult[0], arrResult[1]);
        EXPECT_EQ(arrWrite[0], arrWrite[1]);
        EXPECT_EQ(arrSamples[0], arrSamples[1]);
        EXPECT_EQ(arrMessages[0], arrMessages[1]);
        EXPECT_NE(arrWrite[0], c.ringWrite);
    }
}
}  // namespace
}  // namespace codectest
