// The stand-in audio driver streaming through the engine beside an application client, with the
// device model looping every output channel back to the input channel of the same number: what
// each plays comes back bit-exact in what it records. Also the device information from the
// device's own features reply, and MIDI both ways through the control pipes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "datapathrules.h"
#include "frame/pool.h"
#include "korvaclient.h"
#include "loopbacksamples.h"
#include "standinfixture.h"

namespace kstest {
namespace {

using kmachine::kMillisecond;
using korvastandin::kChannels;
using korvastandin::StandinAudioDriver;

using testsupport::applicationSample;
using testsupport::firstNonzero;
using testsupport::standinPlayback;
using testsupport::standinSample;

class Streaming : public StandinFixture {
  protected:
    void SetUp() override {
        StandinFixture::SetUp();
        // Every output channel looped back to the input channel of the same number.
        start(producttest::currentFirmwareDevice(), [](korvasim::KorvaDevice& model) {
            for (unsigned c = 0; c < korvasim::kAudioChannels; ++c)
                ASSERT_TRUE(model.audio().setSource(c, korvasim::InputSource::loopback(c)));
        });
    }
};

TEST_F(Streaming, StandinAndApplicationClientComeBackBitExactThroughTheLoopback) {
    // The stand-in plays channels 0 and 1, the application channel 2; each leaves the others silent.
    constexpr uint32_t kPlayed = 40000;
    std::vector<int32_t> play = standinPlayback(kPlayed, kChannels);
    ASSERT_EQ(m_pStandin->queuePlayback(play.data(), kPlayed), kPlayed);
    m_pStandin->registerStream(48000);
    ASSERT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
    EXPECT_EQ(device().snapshot().m_streamFormat.m_nSampleRate, 48000u);

    korvaclient::Device handle;
    ASSERT_TRUE(handle.open().ok());
    korvaclient::AudioClient client(handle);
    ASSERT_TRUE(client.registerClient().ok());
    ASSERT_TRUE(client.attach(~0u, 1u << 2).ok());
    std::vector<int32_t> appInput;  // input channel 2 as the application received it
    uint32_t nAppPlayed = 0;
    {
        // The whole product's data path, the stand-in's part included, allocates nothing and waits
        // for nothing while it streams (the stand-in counts the packets it was asked for at
        // another level than DISPATCH_LEVEL, below).
        testsupport::DataPathRules rules("the product streaming", QV::DRV::kPoolTag);
        korvaclient::Status status = client.run(testsupport::applicationLoopback(2, appInput, nAppPlayed),
                                                24000 / client.framesPerBlock());  // half a second
        ASSERT_TRUE(status.ok()) << status.name();
        rules.expectKept(0);
    }

    // The stand-in's channels, as it recorded them: its own samples, in order, none lost.
    std::vector<int32_t> recorded(size_t(kPlayed) * kChannels);
    const ULONG nRecorded = m_pStandin->takeRecorded(recorded.data(), kPlayed);
    std::vector<int32_t> ch0, ch1;
    for (ULONG i = 0; i < nRecorded; ++i) {
        ch0.push_back(recorded[size_t(i) * kChannels + 0]);
        ch1.push_back(recorded[size_t(i) * kChannels + 1]);
    }
    std::optional<size_t> start = firstNonzero(ch0);
    ASSERT_TRUE(start.has_value());
    const size_t nStandinBack = ch0.size() - *start;
    EXPECT_GT(nStandinBack, 15000u);
    for (size_t i = 0; i < nStandinBack; ++i) {
        ASSERT_EQ(ch0[*start + i], standinSample(uint32_t(i))) << "frame " << i;
        ASSERT_EQ(ch1[*start + i], -standinSample(uint32_t(i))) << "frame " << i;
    }

    // The application's channel, as it received it in its input blocks.
    start = firstNonzero(appInput);
    ASSERT_TRUE(start.has_value());
    const size_t nAppBack = appInput.size() - *start;
    EXPECT_GT(nAppBack, 15000u);
    for (size_t i = 0; i < nAppBack; ++i)
        ASSERT_EQ(appInput[*start + i], applicationSample(uint32_t(i))) << "frame " << i;

    // The stand-in was asked for every packet's frames at DISPATCH_LEVEL and never ran dry.
    const StandinAudioDriver::tCounters& c = m_pStandin->m_counters;
    EXPECT_EQ(c.m_nWrongLevel, 0u);
    EXPECT_EQ(c.m_nLastSampleRate, 48000u);
    EXPECT_EQ(c.m_nFramesPlayed + c.m_nSilenceFrames, c.m_nFramesRequested);
    EXPECT_EQ(c.m_nSilenceFrames, 0u);
    EXPECT_EQ(c.m_nOutputFull + c.m_nRecordOverruns, 0u);
    EXPECT_EQ(device().snapshot().streamErrors(), 0u);
    EXPECT_EQ(client.stats().m_nLostBlocks, 0u);

    ASSERT_TRUE(client.detach().ok());
    m_pStandin->registerStream(0);
}

TEST_F(Streaming, DeviceInformationComesFromTheFeaturesReply) {
    // The model reports DAC latency in bytes 8 and 10, ADC latency in 9 and 11, one MIDI port each.
    ASSERT_EQ(m_pStandin->m_counters.m_nNotifications, 1u);
    const tClientNotification& n = m_pStandin->m_lastNotification;
    EXPECT_EQ(n.m_nSize, 24u);
    EXPECT_EQ(n.m_nType, 5u);
    EXPECT_EQ(n.m_nFeatureAverageA, model().config().inputLatency);
    EXPECT_EQ(n.m_nFeatureAverageB, model().config().outputLatency);
    EXPECT_EQ(n.m_nMidiInPorts, 1u);
    EXPECT_EQ(n.m_nMidiOutPorts, 1u);
}

TEST_F(Streaming, MIDIReachesTheDeviceInMessagesAndComesBackFromIt) {
    std::vector<UCHAR> bytes(130);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = UCHAR(i & 0x7F);
    ASSERT_TRUE(m_pStandin->queueMIDIOut(0, bytes.data(), ULONG(bytes.size())));
    EXPECT_EQ(m_pStandin->flushMIDIOut(), 1u);
    machine().runFor(5 * kMillisecond);
    const auto& out = model().midiOut();
    ASSERT_EQ(out.size(), 3u);
    std::vector<size_t> sizes;
    std::vector<UCHAR> joined;
    for (const auto& m : out) {
        EXPECT_EQ(m.port, 0);
        sizes.push_back(m.bytes.size());
        joined.insert(joined.end(), m.bytes.begin(), m.bytes.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{61, 61, 8}));
    EXPECT_EQ(joined, bytes);

    // MIDI input reaches the audio driver at DISPATCH_LEVEL without an allocation or a wait.
    const UCHAR note[3] = {0x90, 0x40, 0x7F};
    {
        testsupport::DataPathRules rules("MIDI input", QV::DRV::kPoolTag);
        ASSERT_TRUE(model().injectMidiInput(0, note));
        machine().runFor(5 * kMillisecond);
        rules.expectKept(0);
    }
    korvastandin::tMidiInMessage m;
    ASSERT_TRUE(m_pStandin->takeMidiIn(&m));
    EXPECT_EQ(m.m_nPort, 0);
    EXPECT_EQ(std::vector<UCHAR>(m.m_arrBytes, m.m_arrBytes + m.m_nLength),
              std::vector<UCHAR>(note, note + 3));
    EXPECT_NE(m.m_nTimestamp, 0);
    EXPECT_EQ(m_pStandin->m_counters.m_nWrongLevel, 0u);
}

}  // namespace
}  // namespace kstest
