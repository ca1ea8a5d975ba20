// Release of the hardware while the audio driver is registered as the kernel-streaming client,
// two applications are attached as clients and streaming runs: the stream stops on the device, the
// settings are saved, the audio driver is told once, its child device goes, the applications'
// handles stop working, and nothing of the driver is left.
#include "protocolfixture.h"

#include "audio/usbaudiodevice.h"
#include "korva_audiomidi.h"
#include "korvaclient.h"

namespace protocoltest {
namespace {

using Bytes = std::vector<uint8_t>;
using kmachine::kMillisecond;

class StreamingAudioDriver : public QV::DRV::AudioMidiClientCallback {
  public:
    virtual ~StreamingAudioDriver() = default;
    void onNotification(const tClientNotification*) override {}
    void onDeviceReleased() override { ++nReleased; }
    void onMIDIInput(UCHAR, const UCHAR*, UCHAR, LONGLONG) override {}
    // Takes what was recorded, so its input ring never runs over and halts the stream.
    bool processAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer&, ULONG, ULONG) override {
        inBuffer.m_nReadIndex = inBuffer.m_nWriteIndex;
        ++nProcessed;
        return true;
    }
    int nReleased = 0;
    int nProcessed = 0;
};

// An application attached as a client on a handle of its own.
struct Application {
    korvaclient::Device handle;
    korvaclient::AudioClient client{handle};
};

class Release : public ProtocolFixture {
  protected:
    // Brings the device up with the audio driver registered at 48 kHz, two application clients
    // attached and everything streaming.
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
        for (int i = 0; i < 2; ++i) m_apps.push_back(std::make_unique<Application>());
        for (auto& pApp : m_apps) {
            Application& app = *pApp;
            ASSERT_TRUE(app.handle.open().ok());
            ASSERT_TRUE(app.client.registerClient().ok());
            ASSERT_TRUE(app.client.attach().ok());
        }
        for (auto& pApp : m_apps) {
            Application& app = *pApp;
            const korvaclient::Status status = app.client.run([](const korvaclient::Block&) {}, 10, 100);
            ASSERT_TRUE(status.ok()) << status.name();
            ASSERT_GT(app.client.stats().m_nBlocks, 0u) << "the application streams";
        }
        ASSERT_EQ(device().streamingState(), QV::DRV::eStreamingRunning) << takeOutput();
        m_instance = m_pSystem->identity(lastNode()).instancePath;
    }

    // After the release the applications' handles reach no device any more; closing them (and the
    // areas they attached) leaves nothing behind.
    void expectApplicationsCutOff() {
        for (auto& pApp : m_apps) {
            Application& app = *pApp;
            tStreamingStatus status = {};
            EXPECT_FALSE(app.handle.getStatus(status).ok());
            (void)app.client.poll([](const korvaclient::Block&) {});  // what completed before
            const uint64_t nBlocks = app.client.stats().m_nBlocks;
            run(20 * kMillisecond);
            (void)app.client.poll([](const korvaclient::Block&) {});
            EXPECT_EQ(app.client.stats().m_nBlocks, nBlocks) << "no block completes after the release";
        }
    }

    // The applications close their handles before the machine goes.
    void TearDown() override {
        m_apps.clear();
        ProtocolFixture::TearDown();
    }

    std::u16string m_instance;
    std::vector<std::unique_ptr<Application>> m_apps;
};

TEST_F(Release, AnOrderlyRemovalWhileStreamingStopsTheDeviceSavesTheSettingsAndTellsTheAudioDriver) {
    StreamingAudioDriver audio;
    startStreaming(audio);
    const wdfsim::NodeId node = lastNode();
    const wdfsim::NodeId child = m_pSystem->children(node).at(0);
    m_pSystem->remove(node);

    EXPECT_EQ(audio.nReleased, 1);
    EXPECT_EQ(m_pSystem->state(child), wdfsim::DeviceState::Removed);
    EXPECT_FALSE(m_pModel->audio().streaming());
    EXPECT_EQ(m_pSystem->registry().query(m_instance, PLUGPLAY_REGKEY_DRIVER, u"SampleRate"), 48000u)
        << std::string(m_instance.begin(), m_instance.end()) << takeOutput();
    // The stop command went out before the device was unconfigured.
    const std::vector<Bytes> messages = bulkOutMessages(trace());
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), (Bytes{0x09, 0xFF, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ(g_world.events.back(), "releaseHardware 00000000");
    expectApplicationsCutOff();
    // The device object goes with the framework device, once the last handle has closed.
    m_apps.clear();
    EXPECT_EQ(g_world.pDevice, nullptr);
}

TEST_F(Release, ASurpriseRemovalWhileStreamingLeavesNothingBehind) {
    StreamingAudioDriver audio;
    startStreaming(audio);
    unplug();
    run(100 * kMillisecond);
    EXPECT_EQ(audio.nReleased, 1);
    EXPECT_EQ(m_pBus->inFlight(), 0u);
    expectApplicationsCutOff();
    m_apps.clear();
    EXPECT_EQ(g_world.pDevice, nullptr);
    // The pool and object checks of the fixture's teardown finish the test.
}

}  // namespace
}  // namespace protocoltest
