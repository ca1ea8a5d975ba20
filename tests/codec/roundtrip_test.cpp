// Round trips through the device's side of each wire format, 2 to 16 channels: what the device sends
// decodes into the ring frame for frame, and what the encoders send parses back on the device. Packets
// split frames (row formats) or hold varying numbers of frames (interleaved formats); three transfers
// in a row show the phase carried across packets and restarted at each transfer.
#include <algorithm>
#include <span>
#include <string>
#include <tuple>

#include "codec_fixture.h"
#include "wire/korvawire.h"

namespace codectest {
namespace {

constexpr size_t kFramesPerTransfer = 12;
constexpr int kTransfers = 3;
constexpr ULONG kPackets = 8;

bool isRowFormat(ULONG f) {
    return f == QV::DRV::eWireFormatKorva0 || f == QV::DRV::eWireFormatKorva2;
}

// Eight packet lengths for one transfer of whole frames: cuts inside frames for the row formats,
// 0 to 3 frames per packet for the interleaved ones.
std::vector<ULONG> packetLengths(ULONG format, size_t frameBytes) {
    std::vector<ULONG> lengths;
    if (isRowFormat(format)) {
        const size_t total = kFramesPerTransfer * frameBytes;
        size_t prev = 0;
        for (ULONG i = 1; i <= kPackets; ++i) {
            size_t cut = i == kPackets ? total : i * total / kPackets + (i % 2);
            lengths.push_back(ULONG(cut - prev));
            prev = cut;
        }
    } else {
        for (size_t n : {1, 2, 0, 3, 1, 2, 1, 2}) lengths.push_back(ULONG(n * frameBytes));
    }
    return lengths;
}

// The frames as the format carries them: an odd last channel of a Korva format stays 0.
std::vector<int32_t> carried(std::vector<int32_t> frames, ULONG format, unsigned channels) {
    if (format != QV::DRV::eWireFormatPCM24 && channels % 2)
        for (size_t i = channels - 1; i < frames.size(); i += channels) frames[i] = 0;
    return frames;
}

std::vector<int32_t> slice(const std::vector<int32_t>& v, size_t firstFrame, size_t nFrames,
                           unsigned channels) {
    return {v.begin() + firstFrame * channels, v.begin() + (firstFrame + nFrames) * channels};
}

class RoundTrip : public testing::TestWithParam<std::tuple<ULONG, unsigned>> {
  protected:
    ULONG format() const { return std::get<0>(GetParam()); }
    unsigned channels() const { return std::get<1>(GetParam()); }
    simwire::Format wireFormat() const { return simwire::Format(format()); }
};

TEST_P(RoundTrip, WhatTheDeviceSendsDecodesFrameForFrame) {
    const unsigned C = channels();
    const size_t fb = simwire::frameBytes(wireFormat(), C);
    const auto lengths = packetLengths(format(), fb);
    const ULONG stride = *std::max_element(lengths.begin(), lengths.end());
    const auto src = testFrames(kTransfers * kFramesPerTransfer + 1, C);
    simwire::InputWriter device(wireFormat(), C);
    Ring ring(C, 256);
    const LONG noGain[QV::DRV::kNumInputGainShifts] = {};

    size_t sent = 0;
    for (int n = 0; n < kTransfers; ++n) {
        Transfer t(kPackets, kPackets * stride);
        device.beginTransfer();
        for (ULONG j = 0; j < kPackets; ++j) {
            auto w = device.writePacket(std::span(t.data() + j * stride, lengths[j]),
                                        std::span(src).subspan(sent * C));
            ASSERT_EQ(w.bytes, lengths[j]);
            sent += w.frames;
            t.packet(j) = {j * stride, lengths[j], 0};
        }
        t.urb().StartFrame = 100 + n;
        ASSERT_TRUE(USBAudioFormat::decode(format(), C, t.view(), ring, noGain)) << "transfer " << n;
        EXPECT_TRUE(t.guardsIntact());
    }
    ASSERT_EQ(sent, kTransfers * kFramesPerTransfer);
    auto expected = carried(slice(src, 0, sent, C), format(), C);
    if (format() == QV::DRV::eWireFormatKorva0) {
        // Each transfer's first row completes the frame the last one left open: the stream's first
        // slot holds that row alone (silence here), and the last frame sent waits for the next transfer.
        expected.insert(expected.begin(), C, 0);
        expected.resize(sent * C);
    }
    EXPECT_EQ(ring.readable(), expected);
}

TEST_P(RoundTrip, WhatTheEncodersSendParsesBackOnTheDevice) {
    const unsigned C = channels();
    const size_t fb = simwire::frameBytes(wireFormat(), C);
    const auto lengths = packetLengths(format(), fb);
    const size_t total = kTransfers * kFramesPerTransfer;
    const auto src = testFrames(total + 4, C, 7);
    Ring ring(C, 256);
    for (size_t i = 0; i < total + 4; ++i) ring.push(&src[i * C]);
    simwire::OutputParser device(wireFormat(), C);

    std::vector<int32_t> parsed;
    uint64_t markerErrors = 0;
    for (int n = 0; n < kTransfers; ++n) {
        Transfer t(kPackets, ULONG(kFramesPerTransfer * fb));
        t.setOutputPackets(lengths);
        ASSERT_TRUE(USBAudioFormat::encode(format(), C, t.view(), ring)) << "transfer " << n;
        EXPECT_TRUE(t.guardsIntact());
        device.beginTransfer();
        for (ULONG j = 0; j < kPackets; ++j)
            markerErrors +=
                device.parsePacket(std::span(t.data() + t.packet(j).Offset, lengths[j]), parsed).markerErrors;
    }
    EXPECT_EQ(markerErrors, 0u);
    EXPECT_EQ(ring.m_nReadIndex, total);
    if (isRowFormat(format())) {
        // The stream opens inside the first frame, so the device sees that one only in part; the
        // frame begun at the end of the last transfer is finished by the next one.
        EXPECT_EQ(device.partialFrames(), 1u);
        EXPECT_EQ(parsed, carried(slice(src, 1, total - 1, C), format(), C));
    } else {
        EXPECT_EQ(device.partialFrames(), 0u);
        EXPECT_EQ(parsed, carried(slice(src, 0, total, C), format(), C));
    }
}

std::string caseName(const testing::TestParamInfo<std::tuple<ULONG, unsigned>>& info) {
    const ULONG f = std::get<0>(info.param);
    const char* name = f == 0 ? "Korva0" : f == 2 ? "Korva2" : f == 3 ? "Korva3" : "PCM24";
    return std::string(name) + "_" + std::to_string(std::get<1>(info.param)) + "ch";
}

INSTANTIATE_TEST_SUITE_P(
    AllFormats, RoundTrip,
    testing::Combine(testing::Values(ULONG(QV::DRV::eWireFormatKorva0), ULONG(QV::DRV::eWireFormatKorva2),
                                     ULONG(QV::DRV::eWireFormatKorva3), ULONG(QV::DRV::eWireFormatPCM24)),
                     testing::Range(2u, 17u)),
    caseName);

// A transfer that ends inside a frame leaves that frame unpublished; the next transfer starts over
// at the format's start phase, and device and driver agree again at once.
TEST(PhaseRestart, TransferEndingInsideAFrameDoesNotShiftTheNext) {
    for (auto format : {simwire::Format::Korva2, simwire::Format::Korva3, simwire::Format::PCM24}) {
        SCOPED_TRACE(int(format));
        const unsigned C = 4;
        const ULONG fb = ULONG(simwire::frameBytes(format, C));
        const auto src = testFrames(8, C);
        simwire::InputWriter device(format, C);
        Ring ring(C, 32);
        // Transfer 1: one whole frame and half of the next, written by hand after the device's frame.
        Transfer first(1, 2 * fb);
        device.beginTransfer();
        ASSERT_EQ(device.writePacket(std::span(first.data(), fb), src).frames, 1u);
        std::memcpy(first.data() + fb, first.data(), fb / 2);
        first.packet(0) = {0, fb + fb / 2, 0};
        ASSERT_TRUE(USBAudioFormat::decode(ULONG(format), C, first.view(), ring, nullptr));
        EXPECT_EQ(ring.available(), 1u);
        // Transfer 2 restarts the phase: its frames land whole.
        Transfer second(1, 2 * fb);
        device.beginTransfer();
        ASSERT_EQ(device.writePacket(std::span(second.data(), 2 * fb), std::span(src).subspan(C)).frames, 2u);
        second.packet(0) = {0, 2 * fb, 0};
        ASSERT_TRUE(USBAudioFormat::decode(ULONG(format), C, second.view(), ring, nullptr));
        EXPECT_EQ(ring.readable(), slice(src, 0, 3, C));
    }
}

}  // namespace
}  // namespace codectest
