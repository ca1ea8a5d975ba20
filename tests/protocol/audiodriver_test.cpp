// The audio driver's side of the protocol class, as the audio driver sees it through the query
// interface of the child device: the device notification at D0 entry, MIDI output in messages of
// 61 bytes, the audio hand-over only while the device is ready, and the release of the hardware.
#include "protocolfixture.h"

#include "korva_audiomidi.h"

namespace protocoltest {
namespace {

using Bytes = std::vector<uint8_t>;
using kmachine::kMillisecond;

// Stands in for the audio driver: records what this driver calls.
class AudioDriverDouble : public QV::DRV::AudioMidiClientCallback {
  public:
    virtual ~AudioDriverDouble() = default;
    void onNotification(const tClientNotification* p) override { notifications.push_back(*p); }
    void onDeviceReleased() override { ++nReleased; }
    void onMIDIInput(UCHAR, const UCHAR*, UCHAR, LONGLONG) override {}
    bool processAudio(QV::DRV::AudioBuffer& in, QV::DRV::AudioBuffer& out, ULONG, ULONG) override {
        pIn = &in;
        pOut = &out;
        ++nProcessed;
        return bResult;
    }

    std::vector<tClientNotification> notifications;
    int nReleased = 0;
    int nProcessed = 0;
    bool bResult = false;
    QV::DRV::AudioBuffer* pIn = nullptr;
    QV::DRV::AudioBuffer* pOut = nullptr;
};

class AudioDriver : public ProtocolFixture {
  protected:
    // The client operations as the audio driver obtains them, from the child device.
    QV::DRV::AudioMidiDeviceClient* client() {
        std::vector<wdfsim::NodeId> children = m_pSystem->children(lastNode());
        EXPECT_EQ(children.size(), 1u);
        if (children.empty()) return nullptr;
        tAudioMidiInterface record = {};
        EXPECT_EQ(
            m_pSystem->queryInterface(children[0], kAudioMidiInterfaceGuid, sizeof(record),
                                      kAudioMidiInterfaceVersion, reinterpret_cast<PINTERFACE>(&record)),
            STATUS_SUCCESS);
        return record.m_pClient;
    }
};

TEST_F(AudioDriver, ANotificationReachesTheAudioDriverOnceTheDeviceIsReady) {
    korvasim::DeviceConfig config = currentRelease();
    config.outputLatency = 30;
    config.inputLatency = 10;
    config.midiOutPorts = 2;
    config.midiInPorts = 3;
    bringUp(config);
    AudioDriverDouble audio;

    // Set while the device is asleep: nothing yet, the notification comes with the next D0 entry.
    ASSERT_EQ(m_pSystem->sleep(lastNode()), STATUS_SUCCESS);
    client()->setClientCallback(&audio);
    EXPECT_TRUE(audio.notifications.empty());
    ASSERT_EQ(m_pSystem->resume(lastNode()), STATUS_SUCCESS);
    ASSERT_EQ(audio.notifications.size(), 1u);
    const tClientNotification& n = audio.notifications[0];
    EXPECT_EQ(n.m_nSize, 24u);
    EXPECT_EQ(n.m_nType, 5u);
    EXPECT_EQ(n.m_nFeatureAverageA, 10u);  // bytes 9 and 11: the input path
    EXPECT_EQ(n.m_nFeatureAverageB, 30u);  // bytes 8 and 10: the output path
    EXPECT_EQ(n.m_nMidiInPorts, 3u);
    EXPECT_EQ(n.m_nMidiOutPorts, 2u);

    // Set while ready: at once. Released with the hardware: told once, the child goes.
    client()->clearClientCallback();
    client()->setClientCallback(&audio);
    EXPECT_EQ(audio.notifications.size(), 2u);
    const wdfsim::NodeId child = m_pSystem->children(lastNode())[0];
    unplug();
    EXPECT_EQ(audio.nReleased, 1);
    EXPECT_EQ(m_pSystem->state(child), wdfsim::DeviceState::Removed);
}

// Counted exactly over sleeps and resumes: an audio driver that registered while the device was
// ready had its notification at once and gets none at the D0 entries that follow; one that
// registered while the device slept is told at every D0 entry from then on.
TEST_F(AudioDriver, NotificationsAcrossSleepsFollowWhetherTheDeviceWasReadyAtRegistration) {
    bringUp(currentRelease());
    struct Case {
        const char* name;
        bool bAsleepAtRegistration;
        size_t nAtRegistration;
        size_t nAfterEachResume[2];
    };
    const Case cases[] = {
        {"registered while ready", false, 1, {1, 1}},
        {"registered while asleep", true, 0, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioDriverDouble audio;
        if (c.bAsleepAtRegistration) {
            ASSERT_EQ(m_pSystem->sleep(lastNode()), STATUS_SUCCESS);
        }
        client()->setClientCallback(&audio);
        EXPECT_EQ(audio.notifications.size(), c.nAtRegistration);
        bool bAsleep = c.bAsleepAtRegistration;
        for (size_t n : c.nAfterEachResume) {
            const size_t nBefore = audio.notifications.size();
            if (!bAsleep) {
                ASSERT_EQ(m_pSystem->sleep(lastNode()), STATUS_SUCCESS);
            }
            EXPECT_EQ(audio.notifications.size(), nBefore) << "a sleep tells nothing";
            ASSERT_EQ(m_pSystem->resume(lastNode()), STATUS_SUCCESS);
            bAsleep = false;
            EXPECT_EQ(audio.notifications.size(), n);
        }
        client()->clearClientCallback();
    }
}

TEST_F(AudioDriver, MIDIFromTheAudioDriverIsCutIntoMessagesOfSixtyOneBytesForPortsTheDeviceHas) {
    bringUp();  // one MIDI output port
    Bytes bytes(130);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    client()->writeMIDI(0, bytes.data(), ULONG(bytes.size()), 0);
    client()->writeMIDI(1, bytes.data(), 5, 0);  // no such port, no handle open: dropped
    client()->writeMIDI(0, bytes.data(), 0, 0);  // nothing
    run(5 * kMillisecond);

    std::vector<Bytes> messages = bulkOutMessages(trace());
    ASSERT_EQ(messages.size(), 4u);  // the features command, then the three of port 0
    auto expected = [&](size_t from, size_t n) {
        Bytes m = {0x07, 0x00, uint8_t(n)};
        m.insert(m.end(), bytes.begin() + ptrdiff_t(from), bytes.begin() + ptrdiff_t(from + n));
        return m;
    };
    EXPECT_EQ(messages[1], expected(0, 61));
    EXPECT_EQ(messages[2], expected(61, 61));
    EXPECT_EQ(messages[3], expected(122, 8));
    ASSERT_EQ(m_pModel->midiOut().size(), 3u);
    EXPECT_EQ(device().protocolSnapshot().m_nMIDIWritesInFlight, 0);
}

TEST_F(AudioDriver, AudioIsHandedOverOnlyWhileTheDeviceIsReadyAndACallbackIsSet) {
    bringUp();
    QV::DRV::AudioBuffer in, out;
    AudioDriverDouble audio;
    // The engine calls the slot at DISPATCH_LEVEL with its client lock held.
    auto handOver = [&] {
        KIRQL oldIrql;
        KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
        bool bResult = device().processKSClientAudio(in, out, 48000, 48);
        KeLowerIrql(oldIrql);
        return bResult;
    };
    EXPECT_TRUE(handOver()) << "no callback";
    client()->setClientCallback(&audio);
    EXPECT_FALSE(handOver()) << "the audio driver's own result";
    EXPECT_EQ(audio.nProcessed, 1);
    EXPECT_EQ(audio.pIn, &in);
    EXPECT_EQ(audio.pOut, &out);

    ASSERT_EQ(m_pSystem->sleep(lastNode()), STATUS_SUCCESS);
    EXPECT_TRUE(handOver()) << "not ready";
    EXPECT_EQ(audio.nProcessed, 1);
    ASSERT_EQ(m_pSystem->resume(lastNode()), STATUS_SUCCESS);
    EXPECT_FALSE(handOver());
    EXPECT_EQ(audio.nProcessed, 2);
    client()->clearClientCallback();
}

TEST_F(AudioDriver, ReleaseWithoutAnAudioDriverCallsNothing) {
    bringUp();
    AudioDriverDouble audio;
    client()->setClientCallback(&audio);
    client()->clearClientCallback();
    unplug();
    EXPECT_EQ(audio.nReleased, 0);
    EXPECT_EQ(g_world.pDevice, nullptr);
}

}  // namespace
}  // namespace protocoltest
