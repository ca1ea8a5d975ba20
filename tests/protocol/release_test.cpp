// Release of the hardware while the audio driver is registered as the kernel-streaming client and
// streaming runs: the stream stops on the device, the settings are saved, the audio driver is told
// once, its child device goes, and nothing of the driver is left.
#include "protocolfixture.h"

#include "audio/usbaudiodevice.h"
#include "korva_audiomidi.h"

namespace protocoltest {
namespace {

using Bytes = std::vector<uint8_t>;
using kmachine::kMillisecond;

class StreamingAudioDriver : public QV::DRV::AudioMidiClientCallback {
  public:
    void onNotification(const tClientNotification*) override {}
    void onDeviceReleased() override { ++nReleased; }
    void onMIDIInput(UCHAR, const UCHAR*, UCHAR, LONGLONG) override {}
    bool processAudio(QV::DRV::AudioBuffer&, QV::DRV::AudioBuffer&, ULONG, ULONG) override {
        ++nProcessed;
        return true;
    }
    int nReleased = 0;
    int nProcessed = 0;
};

class Release : public ProtocolFixture {
  protected:
    // Brings the device up with the audio driver registered at 48 kHz and streaming.
    void startStreaming(StreamingAudioDriver& audio) {
        bringUp();
        const wdfsim::NodeId child = m_pSystem->children(lastNode()).at(0);
        tAudioMidiInterface record = {};
        ASSERT_EQ(
            m_pSystem->queryInterface(child, kAudioMidiInterfaceGuid, sizeof(record),
                                      kAudioMidiInterfaceVersion, reinterpret_cast<PINTERFACE>(&record)),
            STATUS_SUCCESS);
        record.m_pClient->setClientCallback(&audio);
        record.m_pClient->registerKSClient(48000);
        // The first input request is scheduled 100 frames ahead; 32 silent answers follow.
        run(300 * kMillisecond);
        ASSERT_EQ(device().streamingState(), QV::DRV::eStreamingRunning) << takeOutput();
        ASSERT_TRUE(m_pModel->audio().streaming());
        ASSERT_GT(audio.nProcessed, 0);
        m_instance = m_pSystem->identity(lastNode()).instancePath;
    }
    std::u16string m_instance;
};

TEST_F(Release, AnOrderlyRemovalWhileStreamingStopsTheDeviceSavesTheSettingsAndTellsTheAudioDriver) {
    StreamingAudioDriver audio;
    startStreaming(audio);
    const wdfsim::NodeId node = lastNode();
    const wdfsim::NodeId child = m_pSystem->children(node).at(0);
    m_pSystem->remove(node);

    EXPECT_EQ(audio.nReleased, 1);
    EXPECT_EQ(m_pSystem->state(child), wdfsim::DeviceState::Removed);
    EXPECT_EQ(g_world.pDevice, nullptr);
    EXPECT_FALSE(m_pModel->audio().streaming());
    EXPECT_EQ(m_pSystem->registry().query(m_instance, PLUGPLAY_REGKEY_DRIVER, u"SampleRate"), 48000u)
        << std::string(m_instance.begin(), m_instance.end()) << takeOutput();
    // The stop command went out before the device was unconfigured.
    const std::vector<Bytes> messages = bulkOutMessages(trace());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), (Bytes{0x09, 0xFF, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(g_world.events.back(), "releaseHardware 00000000");
}

TEST_F(Release, ASurpriseRemovalWhileStreamingLeavesNothingBehind) {
    StreamingAudioDriver audio;
    startStreaming(audio);
    unplug();
    run(100 * kMillisecond);
    EXPECT_EQ(audio.nReleased, 1);
    EXPECT_EQ(g_world.pDevice, nullptr);
    EXPECT_EQ(m_pBus->inFlight(), 0u);
    // The pool and object checks of the fixture's teardown finish the test.
}

}  // namespace
}  // namespace protocoltest
