// Every wire format through the whole path: the product's driver streaming with the device model in
// that format, the stand-in audio driver and an application client on the stream at every rate.
// Channels 0 and 1 carry the stand-in's samples and channel 2 the application's, each looped back
// by the model and compared bit for bit; channel 3 is a tone the model makes, recorded by both.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "korvaclient.h"
#include "loopbacksamples.h"
#include "standinfixture.h"

namespace simtest {
namespace {

using kmachine::kMillisecond;
using korvastandin::kChannels;
using testsupport::applicationSample;
using testsupport::firstNonzero;
using testsupport::standinSample;

struct Case {
    const char* name;
    simwire::Format format;
    ULONG rate;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name << " at " << c.rate << " Hz";
}

std::vector<Case> cases() {
    const std::pair<const char*, simwire::Format> formats[] = {{"Korva0", simwire::Format::Korva0},
                                                               {"Korva2", simwire::Format::Korva2},
                                                               {"Korva3", simwire::Format::Korva3},
                                                               {"PCM24", simwire::Format::PCM24}};
    std::vector<Case> all;
    for (const auto& [name, format] : formats)
        for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 192000u}) all.push_back({name, format, rate});
    return all;
}

constexpr double kToneHz = 997.0;  // not a divisor of any rate: every phase of the sine shows up
constexpr double kToneAmplitude = 0.5;

// The model's tone sample at device frame g.
int32_t toneSample(uint64_t g, ULONG rate) {
    return int32_t(std::lround(kToneAmplitude * 8388607.0 *
                               std::sin(2.0 * std::numbers::pi * kToneHz * double(g) / rate)));
}

// A recorded tone: where it sits in the device's frames (the frame of recorded[0]) and whether
// every sample from nFrom on is the model's, bit for bit.
std::optional<uint64_t> toneOffset(const std::vector<int32_t>& recorded, size_t nFrom, ULONG rate) {
    for (uint64_t g = 0; g < 4 * rate; ++g) {
        bool match = true;
        for (size_t j = 0; j < 32 && match; ++j) match = recorded[nFrom + j] == toneSample(g + j, rate);
        if (match) return g - nFrom;
    }
    return std::nullopt;
}

// Frequency (from the rising zero crossings) and RMS level in dB of full scale.
struct Measured {
    double hz, dbfs;
};
Measured measure(const std::vector<int32_t>& s, size_t from, ULONG rate) {
    size_t first = 0, last = 0, crossings = 0;
    double sum = 0;
    for (size_t i = from + 1; i < s.size(); ++i) {
        sum += double(s[i]) * double(s[i]);
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (crossings++ == 0) first = i;
            last = i;
        }
    }
    const double hz = crossings > 1 ? double(crossings - 1) * rate / double(last - first) : 0;
    const double rms = std::sqrt(sum / double(s.size() - from - 1)) / 8388608.0;
    return {hz, 20 * std::log10(rms)};
}

class WireFormatStream : public kstest::StandinFixture, public ::testing::WithParamInterface<Case> {
  protected:
    void SetUp() override {
        kstest::StandinFixture::SetUp();
        korvasim::DeviceConfig config = producttest::currentFirmwareDevice();
        config.wireFormat = GetParam().format;
        start(config, [](korvasim::KorvaDevice& model) {
            for (unsigned c = 0; c < 3; ++c)
                ASSERT_TRUE(model.audio().setSource(c, korvasim::InputSource::loopback(c)));
            ASSERT_TRUE(model.audio().setSource(3, korvasim::InputSource::tone(kToneHz, kToneAmplitude)));
        });
        // The product class streams Korva2; a product of another format sets its own, while stopped.
        ASSERT_TRUE(device().selectWireFormatWhileStopped(ULONG(GetParam().format)));
    }
};

TEST_P(WireFormatStream, LoopbackComesBackBitExactAndAToneIsRecordedAtItsFrequencyAndLevel) {
    const ULONG rate = GetParam().rate;
    const uint32_t nPlayed = rate * 3 / 10;  // more than the quarter of a second the stream runs
    std::vector<int32_t> play = testsupport::standinPlayback(nPlayed, kChannels);
    ASSERT_EQ(m_pStandin->queuePlayback(play.data(), nPlayed), nPlayed);
    m_pStandin->registerStream(rate);
    ASSERT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
    ASSERT_EQ(model().audio().sampleRate(), rate);

    korvaclient::Device handle;
    ASSERT_TRUE(handle.open().ok());
    korvaclient::AudioClient client(handle);
    ASSERT_TRUE(client.registerClient().ok());
    ASSERT_TRUE(client.attach(~0u, 1u << 2).ok());
    std::vector<int32_t> appInput, appTone;
    uint32_t nAppPlayed = 0;
    auto loopback = testsupport::applicationLoopback(2, appInput, nAppPlayed);
    korvaclient::Status status = client.run(
        [&](const korvaclient::Block& block) {
            loopback(block);
            appTone.insert(appTone.end(), block.input(3), block.input(3) + block.m_nFrames);
        },
        rate / 4 / client.framesPerBlock());
    ASSERT_TRUE(status.ok()) << status.name();

    std::vector<int32_t> recorded(size_t(nPlayed) * kChannels);
    const ULONG nRecorded = m_pStandin->takeRecorded(recorded.data(), nPlayed);
    std::vector<int32_t> standin[kChannels];
    for (ULONG i = 0; i < nRecorded; ++i)
        for (unsigned c = 0; c < kChannels; ++c) standin[c].push_back(recorded[size_t(i) * kChannels + c]);

    // What the stand-in and the application played, as each recorded it: in order, none lost.
    const std::optional<size_t> sStart = firstNonzero(standin[0]);
    ASSERT_TRUE(sStart.has_value());
    EXPECT_GT(standin[0].size() - *sStart, rate / 8);
    for (size_t i = *sStart; i < standin[0].size(); ++i) {
        ASSERT_EQ(standin[0][i], standinSample(uint32_t(i - *sStart))) << "frame " << i;
        ASSERT_EQ(standin[1][i], -standinSample(uint32_t(i - *sStart))) << "frame " << i;
    }
    const std::optional<size_t> aStart = firstNonzero(appInput);
    ASSERT_TRUE(aStart.has_value());
    EXPECT_GT(appInput.size() - *aStart, rate / 8);
    for (size_t i = *aStart; i < appInput.size(); ++i)
        ASSERT_EQ(appInput[i], applicationSample(uint32_t(i - *aStart))) << "frame " << i;

    // The tone: every sample the model's (so nothing was lost or repeated in between), measured at
    // its frequency and at -9.03 dBFS (a sine at half of full scale), in both recordings.
    for (const std::vector<int32_t>* tone : {&appTone, &standin[3]}) {
        ASSERT_GT(tone->size(), size_t(rate / 8));
        const size_t from = tone->size() / 4;
        const std::optional<uint64_t> offset = toneOffset(*tone, from, rate);
        ASSERT_TRUE(offset.has_value());
        for (size_t i = from; i < tone->size(); ++i)
            ASSERT_EQ((*tone)[i], toneSample(*offset + i, rate)) << "frame " << i;
        const Measured m = measure(*tone, from, rate);
        EXPECT_NEAR(m.hz, kToneHz, 1.0);
        EXPECT_NEAR(m.dbfs, 20 * std::log10(kToneAmplitude / std::numbers::sqrt2), 0.05);
    }

    const korvastandin::StandinAudioDriver::tCounters& c = m_pStandin->m_counters;
    EXPECT_EQ(c.m_nSilenceFrames, 0u);
    EXPECT_EQ(c.m_nOutputFull + c.m_nRecordOverruns, 0u);
    EXPECT_EQ(device().snapshot().streamErrors(), 0u);
    EXPECT_EQ(client.stats().m_nLostBlocks, 0u);
    EXPECT_TRUE(model().audio().clean());
    EXPECT_EQ(model().audio().counters().outputMarkerErrors, 0u);
    EXPECT_EQ(model().audio().counters().outputWhileStopped, 0u);

    ASSERT_TRUE(client.detach().ok());
    m_pStandin->registerStream(0);
}

INSTANTIATE_TEST_SUITE_P(FormatsAndRates, WireFormatStream, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             return std::string(i.param.name) + "_" + std::to_string(i.param.rate);
                         });

}  // namespace
}  // namespace simtest
