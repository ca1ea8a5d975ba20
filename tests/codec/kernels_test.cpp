// The vector kernels against the portable ones: the same transfer and ring state through both must
// give the same result, indexes, samples, bytes and messages, at the edges where the vector kernels
// change over to the portable code (part steps, part frames, wrong markers, ring ends, gain, samples
// with bits above 24).
#include <span>

#include "audio/wirecodec.h"
#include "codec_fixture.h"
#include "wire/korvawire.h"

namespace codectest {
namespace {

using namespace QV::DRV;
using QV::DRV::wire::tKernels;

constexpr ULONG kChannels = 4;
constexpr ULONG kFrameBytes = 16;  // Korva2 at 4 channels

// Runs f with the given kernels selected, the vector ones again afterwards.
template <class F>
void withKernels(tKernels eKernels, F&& f) {
    wire::selectKernels(eKernels);
    f();
    wire::selectKernels(tKernels::eVector);
}

// Everything a codec may have changed.
struct Outcome {
    bool result = false;
    ULONG read = 0, write = 0;
    std::vector<std::vector<int32_t>> samples;
    std::vector<uint8_t> bytes;
    std::string messages;
    bool operator==(const Outcome&) const = default;
};

Outcome outcome(bool result, Ring& ring, Transfer& t) {
    Outcome o{result, ring.m_nReadIndex, ring.m_nWriteIndex, {}, t.bytes(), kdebug::text()};
    for (ULONG c = 0; c < ring.m_nNumChannels; ++c)
        o.samples.emplace_back(ring.m_arrChannels[c], ring.m_arrChannels[c] + ring.m_nNumFrames);
    EXPECT_TRUE(t.guardsIntact());
    return o;
}

class Kernels : public Messages {
  protected:
    void SetUp() override {
        Messages::SetUp();
        if (!wire::vectorKernels()) GTEST_SKIP() << "no vector kernels on this processor";
    }
};

struct DecodeCase {
    const char* name;
    ULONG frames;                     // frames the device sends
    std::vector<ULONG> packets;       // packet lengths, in bytes; the last takes the rest
    std::vector<ULONG> wrongMarkers;  // byte offsets whose marker is spoiled
    std::vector<LONG> gains;          // empty: no table
    ULONG ringFrames, ringWrite, ringRead;
};

const DecodeCase kDecodeCases[] = {
    {"one frame", 1, {}, {}, {}, 64, 0, 0},
    {"a part step after whole steps", 11, {}, {}, {}, 64, 0, 0},
    {"a microframe at 192 kHz", 24, {}, {}, {}, 64, 5, 5},
    {"packets ending inside frames", 40, {5 * kFrameBytes + 3, 7, 17 * kFrameBytes + 9}, {}, {}, 128, 0, 0},
    {"wrong marker in the first frame of a step", 16, {}, {4 * kFrameBytes}, {}, 64, 0, 0},
    {"wrong marker in the last frame of a step", 16, {}, {7 * kFrameBytes + 9}, {}, 64, 0, 0},
    {"wrong marker in the part step", 14, {}, {13 * kFrameBytes + 1}, {}, 64, 0, 0},
    {"wrong marker after a part packet", 20, {3 * kFrameBytes + 5}, {9 * kFrameBytes + 8}, {}, 64, 0, 0},
    {"wrong marker in a frame before the first step", 24, {}, {1 * kFrameBytes + 9}, {}, 64, 2, 2},
    {"wrong marker in a step after single frames", 24, {}, {9 * kFrameBytes}, {1, 2, 0, 3}, 64, 1, 1},
    {"gain, invalid entries ignored", 24, {}, {}, {1, -1, 3, 4}, 64, 0, 0},
    {"gain that clamps", 24, {}, {}, {3, 3, 2, 1}, 64, 0, 0},
    {"run ends at the ring's end", 24, {}, {}, {2, 0, 0, 1}, 32, 27, 27},
    {"ring fills inside a step", 24, {}, {}, {}, 32, 3, 13},
    // Packets of 6 frames, as at 48 kHz: pairs before and after the step of four.
    {"packets of six frames", 24, std::vector<ULONG>(3, 6 * kFrameBytes), {}, {}, 64, 0, 0},
    {"packets of six frames, unaligned, with gain",
     24,
     std::vector<ULONG>(3, 6 * kFrameBytes),
     {},
     {2, 0, 1, 3},
     64,
     1,
     1},
    {"wrong marker in the first frame of a pair", 6, {}, {4 * kFrameBytes}, {}, 64, 0, 0},
    {"wrong marker in the second frame of a pair", 6, {}, {5 * kFrameBytes + 8}, {}, 64, 0, 0},
    {"wrong marker in a pair before the first step", 12, {}, {1 * kFrameBytes + 1}, {}, 64, 2, 2},
};

TEST_F(Kernels, DecodeGivesThePortableResult) {
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        // Full-scale samples as well, so that gain clamps both ways.
        std::vector<int32_t> frames = testFrames(c.frames, kChannels, c.frames);
        for (size_t i = 0; i < frames.size(); i += 5) frames[i] = (i & 1) ? kMaxSample : kMinSample;

        Outcome arrOutcome[2];
        for (tKernels k : {tKernels::ePortable, tKernels::eVector}) {
            kdebug::clear();
            const ULONG nBytes = c.frames * kFrameBytes;
            Transfer t(ULONG(c.packets.size() + 1), nBytes + 64);
            simwire::InputWriter device(simwire::Format::Korva2, kChannels);
            device.writePacket(std::span(t.data(), nBytes), frames);
            for (ULONG at : c.wrongMarkers) t.data()[at] ^= 0x40;
            // Packets spread over the slot with gaps, as a completed input slot lays them out.
            std::vector<uint8_t> stream(t.data(), t.data() + nBytes);
            std::fill(t.data(), t.data() + t.size(), uint8_t(0x5A));
            ULONG nFrom = 0, nAt = 0, j = 0;
            for (; j <= c.packets.size(); ++j) {
                const ULONG n = j < c.packets.size() ? c.packets[j] : nBytes - nFrom;
                std::copy_n(stream.begin() + nFrom, n, t.data() + nAt);
                t.packet(j) = {nAt, n, 0};
                nFrom += n;
                nAt += n + 16;
            }
            t.urb().NumberOfPackets = j;
            t.urb().TransferBufferLength = nBytes;

            Ring ring(kChannels, c.ringFrames);
            ring.m_nWriteIndex = c.ringWrite;
            ring.m_nReadIndex = c.ringRead;
            bool bResult = false;
            withKernels(k, [&] {
                bResult = USBAudioFormat::decodeKorva2(kChannels, t.view(), ring,
                                                       c.gains.empty() ? nullptr : c.gains.data());
            });
            arrOutcome[k == tKernels::eVector] = outcome(bResult, ring, t);
        }
        EXPECT_EQ(arrOutcome[1], arrOutcome[0]);
        EXPECT_GT(arrOutcome[0].write, 0u);
    }
}

struct EncodeCase {
    const char* name;
    std::vector<ULONG> packets;  // bytes
    ULONG ringFrames, ringRead, available;
};

const EncodeCase kEncodeCases[] = {
    {"a microframe at 192 kHz", {24 * kFrameBytes}, 64, 0, 40},
    {"4 ms at 192 kHz", std::vector<ULONG>(32, 24 * kFrameBytes), 1024, 100, 800},
    {"packets ending inside frames", {3 * kFrameBytes + 5, 7, 9 * kFrameBytes + 2}, 64, 0, 40},
    {"a run shorter than a step", {3 * kFrameBytes}, 64, 0, 10},
    {"run ends at the ring's end", {24 * kFrameBytes}, 32, 21, 28},
    {"underrun inside a step", {24 * kFrameBytes}, 64, 0, 10},
    {"1 ms at 48 kHz", std::vector<ULONG>(8, 6 * kFrameBytes), 64, 0, 60},
};

TEST_F(Kernels, EncodeGivesThePortableResult) {
    for (const EncodeCase& c : kEncodeCases) {
        SCOPED_TRACE(c.name);
        Outcome arrOutcome[2];
        for (tKernels k : {tKernels::ePortable, tKernels::eVector}) {
            kdebug::clear();
            ULONG nBytes = 0;
            for (ULONG n : c.packets) nBytes += n;
            Transfer t(ULONG(c.packets.size()), nBytes);
            t.setOutputPackets(c.packets);
            Ring ring(kChannels, c.ringFrames);
            // Samples straight from an application may carry bits above 24; only the low three bytes
            // go out.
            const std::vector<int32_t> samples = testFrames(c.ringFrames, kChannels, 7);
            for (ULONG f = 0; f < c.ringFrames; ++f)
                for (ULONG ch = 0; ch < kChannels; ++ch)
                    ring.m_arrChannels[ch][f] = samples[f * kChannels + ch] ^ int32_t(0xA5000000u * ch);
            ring.m_nReadIndex = c.ringRead;
            ring.m_nWriteIndex = (c.ringRead + c.available) % c.ringFrames;
            bool bResult = false;
            withKernels(k, [&] { bResult = USBAudioFormat::encodeKorva2(kChannels, t.view(), ring); });
            arrOutcome[k == tKernels::eVector] = outcome(bResult, ring, t);
        }
        EXPECT_EQ(arrOutcome[1], arrOutcome[0]);
    }
}

}  // namespace
}  // namespace codectest
