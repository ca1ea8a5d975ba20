// Isochronous audio of the simulated interface against the driver's codecs:
// frames per microframe at every rate, the marker layout, output parsing,
// loopback and clock drift.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>

#include "device/korvadevice.h"
#include "fakeport.h"
#include "hostcodec.h"
#include "wavfile/wavfile.h"

using namespace korvasim;
using namespace simtest;

namespace {

struct Rate {
    uint8_t code;
    uint32_t rate;
    uint16_t packet;
};
constexpr Rate kRates[] = {
    {0, 44100, 112}, {1, 48000, 112}, {4, 88200, 208}, {2, 96000, 224}, {3, 192000, 432}};

// The IN packet of microframe uf (absolute numbering frame x 8 + microframe).
std::vector<uint8_t> isoIn(KorvaDevice& d, uint64_t uf) {
    std::vector<uint8_t> p(1024);
    p.resize(d.isoIn(0x82, static_cast<uint32_t>(uf / 8), static_cast<uint8_t>(uf % 8), p));
    return p;
}
void isoOut(KorvaDevice& d, uint64_t uf, std::span<const uint8_t> data) {
    d.isoOut(0x06, static_cast<uint32_t>(uf / 8), static_cast<uint8_t>(uf % 8), data);
}

void startStreaming(KorvaDevice& d, FakePort& port, const Rate& r) {
    d.bulkOut(0x01, simusb::Bytes{0x09, r.code, 0x02, static_cast<uint8_t>(r.packet),
                                  static_cast<uint8_t>(r.packet >> 8), 0x01});
    port.run(100000);
    ASSERT_EQ(port.take(), (std::vector<simusb::Bytes>{{0x09, 0x01}}));
}

class AudioTest : public ::testing::Test {
  protected:
    AudioTest() : port(dev) { selectStreamingSetting(dev); }

    void start(const Rate& r) { startStreaming(dev, port, r); }
    std::vector<uint8_t> in(uint64_t uf) { return isoIn(dev, uf); }
    void out(uint64_t uf, std::span<const uint8_t> data) { isoOut(dev, uf, data); }

    KorvaDevice dev;
    FakePort port;
};

TEST_F(AudioTest, InPacketsCarryTheRatesFramesWithMarkerRowsFirst) {
    for (const Rate& r : kRates) {
        SCOPED_TRACE(r.rate);
        start(r);
        const uint32_t low = r.rate / 8000, high = (r.rate + 7999) / 8000;
        uint64_t frames = 0;
        for (uint64_t uf = 1000; uf < 1000 + 8000; ++uf) {  // one second
            const std::vector<uint8_t> p = in(uf);
            ASSERT_EQ(p.size() % 16, 0u);
            const size_t n = p.size() / 16;
            ASSERT_TRUE(n == low || n == high) << n;
            for (size_t f = 0; f < n; ++f) {
                // Input order: marker row 1 3, odd channels' rows, marker row 0 2, even channels' rows.
                ASSERT_EQ(p[16 * f + 0], 1);
                ASSERT_EQ(p[16 * f + 1], 3);
                ASSERT_EQ(p[16 * f + 8], 0);
                ASSERT_EQ(p[16 * f + 9], 2);
            }
            frames += n;
        }
        EXPECT_EQ(frames, r.rate);
        EXPECT_TRUE(dev.audio().clean());
    }
}

TEST_F(AudioTest, InputDecodesWithTheDriversCodecToTheSources) {
    ASSERT_TRUE(dev.audio().setSource(0, InputSource::tone(1000, 0.5)));
    std::vector<int32_t> ramp(300);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int32_t>(i * 40000) - 6000000;
    ASSERT_TRUE(dev.audio().setSource(1, InputSource::fromSamples(ramp, false)));
    ASSERT_TRUE(dev.audio().setSource(3, InputSource::fromSamples({-8388608, 8388607, -1}, true)));
    start(kRates[1]);

    // Transfers of 8 packets (1 ms), each packet in its own 1024-byte slot.
    HostRing host(4096);
    ASSERT_TRUE(host.ok);
    HostTransfer t(8, 1024);
    std::vector<AudioFrame> got;
    uint64_t uf = 0;
    for (int ms = 0; ms < 100; ++ms) {
        std::vector<ULONG> lengths;
        t.layout(std::vector<ULONG>(8, 1024), false);
        for (int i = 0; i < 8; ++i, ++uf) {
            const std::vector<uint8_t> p = in(uf);
            std::memcpy(t.packet(i), p.data(), p.size());
            lengths.push_back(static_cast<ULONG>(p.size()));
        }
        for (int i = 0; i < 8; ++i) t.transfer().m_pUrb->IsoPacket[i].Length = lengths[i];
        ASSERT_TRUE(QV::DRV::USBAudioFormat::decodeKorva2(4, t.transfer(), host.ring, nullptr));
        while (!host.ring.isEmpty()) got.push_back(host.pop());
    }
    ASSERT_EQ(got.size(), 4800u);
    for (uint32_t g = 0; g < 4800; ++g) {
        const AudioFrame& f = got[g];
        const int32_t tone =
            static_cast<int32_t>(std::lround(0.5 * 8388607.0 * std::sin(2 * M_PI * 1000.0 * g / 48000)));
        ASSERT_EQ(f[0], tone) << g;
        ASSERT_EQ(f[1], g < ramp.size() ? ramp[g] : 0) << g;
        ASSERT_EQ(f[2], 0);
        ASSERT_EQ(f[3], (std::array<int32_t, 3>{-8388608, 8388607, -1})[g % 3]);
    }
}

TEST_F(AudioTest, OutputStreamParsesBackToTheSamplesWritten) {
    for (const Rate& r : {kRates[0], kRates[4]}) {
        SCOPED_TRACE(r.rate);
        dev.audio().clearOutput();
        dev.audio().resetCounters();
        start(r);
        HostRing host(8192);
        ASSERT_TRUE(host.ok);
        std::vector<AudioFrame> written;
        // The encoder ends every transfer inside the frame after the last one it completes,
        // so the host keeps one frame more than it sends.
        written.push_back({});
        host.push({});
        HostTransfer t(8, 1024);
        uint64_t uf = 0;
        for (int ms = 0; ms < 200; ++ms) {
            std::vector<ULONG> lengths;
            for (int i = 0; i < 8; ++i, ++uf) {
                const size_t n = in(uf).size() / 16;
                lengths.push_back(static_cast<ULONG>(n * 16));
                for (size_t k = 0; k < n; ++k) {
                    const int32_t s = static_cast<int32_t>(written.size());
                    AudioFrame f{s * 8, -s * 16, s ^ 0x5A5A5,
                                 static_cast<int32_t>((s * 2654435761u) & 0xFFFFFF)};
                    f[3] = (f[3] << 8) >> 8;
                    written.push_back(f);
                    host.push(f);
                }
            }
            // Output transfers go out with the same packet sizes, packed back to back.
            t.layout(lengths, true);
            ASSERT_TRUE(QV::DRV::USBAudioFormat::encodeKorva2(4, t.transfer(), host.ring));
            for (int i = 0; i < 8; ++i)
                out(uf - 8 + i, {t.packet(i), t.transfer().m_pUrb->IsoPacket[i].Length});
        }
        // The encoder starts a stream at phase 5h of its first frame, so that frame arrives
        // incomplete and is dropped; each transfer ends inside the frame the next one finishes.
        const auto& got = dev.audio().outputFrames();
        ASSERT_EQ(got.size(), written.size() - 2);  // the open frame has not been finished
        for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], written[i + 1]) << i;
        EXPECT_EQ(dev.audio().counters().outputMarkerErrors, 0u);
        EXPECT_TRUE(dev.audio().clean());
        dev.bulkOut(0x01, simusb::Bytes{0x09, 0xFF, 0, 0, 0, 1});
        port.run(100000);
        port.take();
    }
}

// A host as the driver runs one: every IN microframe polled, each millisecond's input
// answered in the next millisecond by an output transfer of the same packet sizes,
// encoded by the driver's codec from the frames `next` makes.
struct HostLoop {
    std::function<bool(uint64_t uf)> skipIn = [](uint64_t) { return false; };
    std::function<bool(uint64_t ms)> dropOut = [](uint64_t) { return false; };
    std::function<AudioFrame(uint64_t index)> next = [](uint64_t i) {
        const int32_t v = static_cast<int32_t>(i % 100000) + 1000;
        return AudioFrame{v, v + 1, -v, v * 2};
    };
    std::vector<AudioFrame> input;  // decoded by the driver's codec
    uint64_t written = 0;           // frames put into the output ring
    uint64_t sent = 0;              // frames of the output transfers handed to the device

    void run(KorvaDevice& d, uint64_t milliseconds) {
        HostRing inRing(4096), outRing(4096);
        ASSERT_TRUE(inRing.ok && outRing.ok);
        HostTransfer inT(1, 1024), outT(8, 1024);
        outRing.push(next(written++));  // the encoder reads one frame ahead of what it finishes
        std::vector<ULONG> previous;    // packet sizes of the millisecond before
        for (uint64_t ms = 0; ms < milliseconds; ++ms) {
            std::vector<ULONG> lengths;
            for (uint64_t i = 0; i < 8; ++i) {
                const uint64_t uf = ms * 8 + i;
                if (!previous.empty()) {
                    const ULONG len = outT.transfer().m_pUrb->IsoPacket[i].Length;
                    isoOut(d, uf, {outT.packet(i), len});
                    sent += len / 16;
                }
                ULONG n = 0;
                if (!skipIn(uf)) {
                    inT.layout({1024}, false);
                    const std::vector<uint8_t> p = isoIn(d, uf);
                    std::memcpy(inT.packet(0), p.data(), p.size());
                    inT.transfer().m_pUrb->IsoPacket[0].Length = static_cast<ULONG>(p.size());
                    ASSERT_TRUE(
                        QV::DRV::USBAudioFormat::decodeKorva2(4, inT.transfer(), inRing.ring, nullptr));
                    while (!inRing.ring.isEmpty()) input.push_back(inRing.pop());
                    n = static_cast<ULONG>(p.size());
                }
                lengths.push_back(n);
            }
            // The next millisecond's output, as many frames as came in.
            for (ULONG len : lengths)
                for (ULONG k = 0; k < len / 16; ++k) outRing.push(next(written++));
            outT.layout(dropOut(ms) ? std::vector<ULONG>(8, 0) : lengths, true);
            if (dropOut(ms)) {
                for (ULONG len : lengths)
                    for (ULONG k = 0; k < len / 16; ++k) outRing.pop();
            } else {
                ASSERT_TRUE(QV::DRV::USBAudioFormat::encodeKorva2(4, outT.transfer(), outRing.ring));
            }
            previous = lengths;
        }
    }
};

TEST_F(AudioTest, LoopbackReturnsTheOutputAfterTheConverterDelay) {
    ASSERT_TRUE(dev.audio().setSource(0, InputSource::loopback(1)));
    ASSERT_TRUE(dev.audio().setSource(2, InputSource::loopback(3)));
    ASSERT_EQ(dev.audio().loopbackDelay(), 44u);  // DAC 24 + ADC 20 frames
    start(kRates[1]);
    HostLoop host;
    host.run(dev, 50);
    ASSERT_TRUE(dev.audio().dacStartFrame());
    const uint64_t start = *dev.audio().dacStartFrame() + dev.audio().loopbackDelay();
    // Before the DAC played, the loopback is silent; from then on it is the output as it
    // arrived (the stream's first frame arrives incomplete and is not played).
    for (uint64_t g = 0; g < start; ++g) ASSERT_EQ(host.input[g][0], 0) << g;
    for (uint64_t g = start; g < host.input.size(); ++g) {
        const AudioFrame sent = host.next(g - start + 1);
        ASSERT_EQ(host.input[g][0], sent[1]) << g;
        ASSERT_EQ(host.input[g][2], sent[3]) << g;
        ASSERT_EQ(host.input[g][1], 0);
    }
    EXPECT_TRUE(dev.audio().clean());
}

TEST_F(AudioTest, EveryChannelLoopingItselfBackReturnsWholeFrames) {
    for (unsigned c = 0; c < kAudioChannels; ++c)
        ASSERT_TRUE(dev.audio().setSource(c, InputSource::loopback(c)));
    ASSERT_TRUE(dev.audio().setLoopbackDelay(300));  // more than a microframe: silence runs over packets
    start(kRates[1]);
    HostLoop host;
    host.run(dev, 50);
    ASSERT_TRUE(dev.audio().dacStartFrame());
    const uint64_t start = *dev.audio().dacStartFrame() + dev.audio().loopbackDelay();
    for (uint64_t g = 0; g < start; ++g) ASSERT_EQ(host.input[g], AudioFrame{}) << g;
    for (uint64_t g = start; g < host.input.size(); ++g)
        ASSERT_EQ(host.input[g], host.next(g - start + 1)) << g;
    EXPECT_TRUE(dev.audio().clean());
}

// A minute of streaming against a device clock 5 ppm fast or slow: exactly the frames the
// drifting clock made reach the host, and the device plays every frame the host sent.
void streamAMinuteWithDrift(int32_t ppb) {
    KorvaDevice d;
    FakePort p(d);
    selectStreamingSetting(d);
    d.audio().setDriftPpb(ppb);
    d.audio().setKeepOutput(false);
    startStreaming(d, p, kRates[1]);
    HostLoop host;
    host.run(d, 60000);
    const uint64_t expected = static_cast<uint64_t>(std::floor(60.0 * 48000 * (1.0 + ppb * 1e-9)));
    EXPECT_EQ(d.audio().counters().inputFrames, expected);
    EXPECT_EQ(host.input.size(), expected);
    EXPECT_EQ(d.audio().counters().outputFrames, host.sent - 1);  // the stream's first frame is partial
    EXPECT_TRUE(d.audio().clean());
    EXPECT_EQ(d.audio().counters().outputMissingFrames, 0u);
    EXPECT_EQ(d.audio().counters().outputOverrunFrames, 0u);
}

TEST(DeviceAudio, FastClockStreamsAMinuteWithoutALostFrame) {
    streamAMinuteWithDrift(5000);
}
TEST(DeviceAudio, SlowClockStreamsAMinuteWithoutALostFrame) {
    streamAMinuteWithDrift(-5000);
}

// At -1e9 ppb the clock would stand still and below it the frame arithmetic would wrap; such a
// drift is refused and the clock keeps the one it had.
TEST(DeviceAudio, DriftThatStopsTheClockIsRefused) {
    KorvaDevice d;
    ASSERT_TRUE(d.audio().setDriftPpb(-999'999'999));
    ASSERT_TRUE(d.audio().setDriftPpb(1500));
    for (int32_t ppb : {-1'000'000'000, -1'000'000'001, INT32_MIN}) {
        EXPECT_FALSE(d.audio().setDriftPpb(ppb)) << ppb;
        EXPECT_EQ(d.audio().driftPpb(), 1500);
    }
}

TEST(DeviceAudio, AccountingCatchesAHostThatMissesMicroframes) {
    struct Case {
        const char* name;
        std::function<void(HostLoop&)> spoil;
        uint64_t AudioCounters::*counter;
    };
    const std::vector<Case> cases = {
        {"IN microframe not polled", [](HostLoop& h) { h.skipIn = [](uint64_t uf) { return uf == 400; }; },
         &AudioCounters::inputFramesLost},
        {"output transfer not sent", [](HostLoop& h) { h.dropOut = [](uint64_t ms) { return ms == 60; }; },
         &AudioCounters::outputEmptyPackets},
        {"DAC runs dry", [](HostLoop& h) { h.dropOut = [](uint64_t ms) { return ms >= 60 && ms < 70; }; },
         &AudioCounters::outputMissingFrames},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KorvaDevice d;
        FakePort p(d);
        selectStreamingSetting(d);
        startStreaming(d, p, kRates[1]);
        HostLoop host;
        c.spoil(host);
        host.run(d, 100);
        EXPECT_GT(d.audio().counters().*(c.counter), 0u);
        EXPECT_FALSE(d.audio().clean());
    }
}

}  // namespace

namespace {

TEST_F(AudioTest, WavFileSourceAndSink) {
    const std::string dir = ::testing::TempDir();
    const std::string in = dir + "/korva_source.wav", out = dir + "/korva_sink.wav";
    {
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
        SNDFILE* f = sf_open(in.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int> frames;
        for (int i = 0; i < 20; ++i) {
            frames.push_back(i << 8);
            frames.push_back((-1000 * i - 8388608 / 2) << 8);
        }
        sf_writef_int(f, frames.data(), 20);
        sf_close(f);
    }
    std::string error;
    EXPECT_FALSE(korvasim::loadWavSource(dev.audio(), 1, dir + "/missing.wav", 0, false, &error));
    EXPECT_NE(error.find("missing.wav"), std::string::npos);
    EXPECT_FALSE(
        korvasim::loadWavSource(dev.audio(), 1, in, 2, false, &error));  // the file has channels 0 and 1
    ASSERT_TRUE(korvasim::loadWavSource(dev.audio(), 1, in, 1, false, &error)) << error;

    start(kRates[1]);
    HostLoop host;
    host.run(dev, 20);
    ASSERT_GE(host.input.size(), 40u);
    for (int g = 0; g < 40; ++g) EXPECT_EQ(host.input[g][1], g < 20 ? -1000 * g - 8388608 / 2 : 0) << g;

    // The device does not resample: a stream at another rate than the file's leaves the channel
    // silent instead of playing the samples at the wrong pitch.
    dev.audio().stop();
    start(kRates[0]);
    HostLoop other;
    other.run(dev, 20);
    ASSERT_GE(other.input.size(), 40u);
    for (int g = 0; g < 40; ++g) EXPECT_EQ(other.input[g][1], 0) << g;
    start(kRates[1]);

    // What the device played back, as a 24-bit WAV file.
    ASSERT_TRUE(korvasim::saveOutputWav(dev.audio(), out, &error)) << error;
    SF_INFO info{};
    SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(static_cast<size_t>(info.frames), dev.audio().outputFrames().size());
    std::vector<int> back(static_cast<size_t>(info.frames) * 4);
    sf_readf_int(f, back.data(), info.frames);
    sf_close(f);
    for (size_t i = 0; i < dev.audio().outputFrames().size(); ++i)
        for (unsigned c = 0; c < 4; ++c) ASSERT_EQ(back[i * 4 + c] >> 8, dev.audio().outputFrames()[i][c]);
}

}  // namespace
