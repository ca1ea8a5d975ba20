// The operations the audio driver calls and the calls it receives, through the interface as the
// stand-in obtained it: the notification and when it comes, MIDI output in messages and the release
// of the hardware on the product's device; pin names, dropping the callback (also against a
// notification running on another thread) and the verifier's view of a callback that blocks on
// the small parent, which exercises the interface's own part alone.
#include <atomic>
#include <cstring>
#include <thread>

#include "control/verifier.h"
#include "korvaevents.h"
#include "ksfixture.h"
#include "standinfixture.h"

namespace kstest {
namespace {

using korvastandin::StandinAudioDriver;

constexpr GUID kNameLineIn = {0x185FEDF9, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr GUID kNamePcSpeaker = {
    0x185FEDFF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr GUID kNameMidi = {0x185FEDF8, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

// Features reply with bytes 8 to 13 as given, the rest 0.
std::array<UCHAR, QV::DRV::kFeaturesLength> features(std::array<UCHAR, 6> b8to13) {
    std::array<UCHAR, QV::DRV::kFeaturesLength> f{};
    f[0] = 0x01;
    std::copy(b8to13.begin(), b8to13.end(), f.begin() + 8);
    return f;
}

std::vector<uint32_t> fields(const tClientNotification& n) {
    return {n.m_nSize,        n.m_nType,        n.m_nFeatureAverageA, n.m_nFeatureAverageB,
            n.m_nMidiInPorts, n.m_nMidiOutPorts};
}

class AudioDriverInterface : public KsFixture {
  protected:
    // The record as a WDM audio driver on the child obtains it (the child has no function driver).
    tAudioMidiInterface queryRecord() {
        tAudioMidiInterface record{};
        EXPECT_EQ(system().queryInterface(child(), kAudioMidiInterfaceGuid, sizeof record, 0x0101,
                                          &record.m_header),
                  STATUS_SUCCESS);
        return record;
    }
};

TEST_F(AudioDriverInterface, PinNamesByKindWhateverTheIndex) {
    startParent();
    struct Case {
        LONG kind, index;
        const GUID* expected;
    } cases[] = {
        {1, 0, &kNameLineIn}, {1, 3, &kNameLineIn}, {2, 0, &kNamePcSpeaker}, {3, 0, &kNameMidi},
        {4, 7, &kNameMidi},   {0, 0, nullptr},      {5, 0, nullptr},         {-1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " index " << c.index);
        const GUID* name = standin()->pinName(c.kind, c.index);
        if (c.expected == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_TRUE(*name == *c.expected);
        }
    }
    EXPECT_EQ(standin()->reserved(), 0u);
}

TEST(ClientNotification, AveragesAndPortsFromTheFeaturesReply) {
    struct Case {
        std::array<UCHAR, 6> bytes8to13;
        std::vector<uint32_t> expected;
    } cases[] = {
        {{4, 2, 6, 3, 1, 2}, {24, 5, 2, 5, 2, 1}},
        {{255, 255, 255, 255, 16, 8}, {24, 5, 255, 255, 8, 16}},  // sums do not wrap at 8 bits
        {{0, 1, 0, 0, 0, 0}, {24, 5, 0, 0, 0, 0}},                // halves round down
    };
    for (const Case& c : cases) {
        auto f = features(c.bytes8to13);
        EXPECT_EQ(fields(QV::DRV::makeClientNotification(f.data())), c.expected);
    }
}

// The product's device with the stand-in on its child.
class ProductInterface : public StandinFixture {};

TEST_F(ProductInterface, NotificationComesAtOnceWhenReadyElseAtTheNextPowerUp) {
    // Features bytes 8 to 13 as the model reports them: 5, 2, 5, 2, one MIDI output, two inputs.
    korvasim::DeviceConfig config = producttest::currentFirmwareDevice();
    config.outputLatency = 5;
    config.inputLatency = 2;
    config.midiOutPorts = 1;
    config.midiInPorts = 2;
    start(config);
    // The stand-in set its callback while the device was ready: notified before it returned.
    EXPECT_EQ(m_pStandin->m_counters.m_nNotifications, 1u);
    EXPECT_EQ(fields(m_pStandin->m_lastNotification), (std::vector<uint32_t>{24, 5, 2, 5, 2, 1}));
    EXPECT_EQ(m_pStandin->m_nNotificationIrql, PASSIVE_LEVEL);  // no lock of the device held

    // Asleep, a callback set anew gets nothing until the device is back in D0.
    ASSERT_EQ(system().sleep(node()), STATUS_SUCCESS);
    m_pStandin->detach();
    ASSERT_EQ(m_pStandin->attach(queryRecord()), STATUS_SUCCESS);
    EXPECT_EQ(m_pStandin->m_counters.m_nNotifications, 1u);
    ASSERT_EQ(system().resume(node()), STATUS_SUCCESS);
    run(5 * kmachine::kMillisecond);
    EXPECT_EQ(m_pStandin->m_counters.m_nNotifications, 2u);
}

TEST_F(ProductInterface, FromInsideItsNotificationTheAudioDriverMaySetOrDropItsCallback) {
    start();
    using Action = korvastandin::StandinAudioDriver::eOnNotification;
    const ULONG nBefore = m_pStandin->m_counters.m_nNotifications;
    // Handing the same callback over again from inside the notification is not told again, nested
    // inside it: one notification, and the callback stays set.
    m_pStandin->m_eOnNotification = Action::Reattach;
    m_pStandin->requestNotification();
    EXPECT_EQ(m_pStandin->m_counters.m_nNotifications, nBefore + 1);
    m_pStandin->m_eOnNotification = Action::Keep;
    device().notifyClient();
    EXPECT_EQ(m_pStandin->m_counters.m_nNotifications, nBefore + 2);
    // Dropping it there returns (the wait for running notifications does not wait for this one),
    // and no notification follows.
    m_pStandin->m_eOnNotification = Action::Detach;
    m_pStandin->requestNotification();
    EXPECT_EQ(m_pStandin->m_counters.m_nNotifications, nBefore + 3);
    EXPECT_EQ(m_pStandin->m_pClient, nullptr);
    device().notifyClient();
    run(5 * kmachine::kMillisecond);
    EXPECT_EQ(m_pStandin->m_counters.m_nNotifications, nBefore + 3);
}

TEST_F(ProductInterface, WriteMIDISplitsIntoMessagesForTheDeviceAndTheOpenHandles) {
    struct Case {
        const char* name;
        bool handlesOpen;
        bool ready;
        UCHAR port;
        ULONG length;
        std::vector<size_t> toDevice;  // message payload lengths
        std::vector<size_t> echoes;    // event data lengths
    } cases[] = {
        {"130 bytes to port 0", false, true, 0, 130, {61, 61, 8}, {}},
        {"61 bytes, handles open", true, true, 0, 61, {61}, {63}},
        {"port 1 of 1, handles open", true, true, 1, 70, {}, {63, 11}},
        {"port 1 of 1, no handle", false, true, 1, 70, {}, {}},
        {"not ready", true, false, 0, 10, {}, {}},
        {"nothing to send", true, true, 0, 0, {}, {}},
    };
    start();  // one MIDI output port
    std::vector<UCHAR> bytes(130);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = UCHAR(i & 0x7F);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        korvaclient::EventChannel channel;
        if (c.handlesOpen) {
            ASSERT_TRUE(channel.open().ok());
            ASSERT_TRUE(channel.setQueueSize(16).ok());
        }
        const size_t nBefore = model().midiOut().size();
        device().m_bDeviceReady = c.ready;
        m_pStandin->sendMIDI(c.port, bytes.data(), c.length, 0x1234);
        device().m_bDeviceReady = true;
        run(5 * kmachine::kMillisecond);

        std::vector<size_t> lengths;
        std::vector<UCHAR> sent;
        for (size_t i = nBefore; i < model().midiOut().size(); ++i) {
            const korvasim::MidiOutMessage& m = model().midiOut()[i];
            lengths.push_back(m.bytes.size());
            EXPECT_EQ(m.port, c.port);
            sent.insert(sent.end(), m.bytes.begin(), m.bytes.end());
        }
        EXPECT_EQ(lengths, c.toDevice);
        if (!c.toDevice.empty()) {
            EXPECT_EQ(sent, std::vector<UCHAR>(bytes.begin(), bytes.begin() + c.length));
        }
        EXPECT_EQ(model().controlCounters().malformed, 0u) << "every message well-formed";

        lengths.clear();
        std::vector<UCHAR> echoed;
        korvaclient::Event e;
        while (c.handlesOpen && channel.readEvent(e, 10).ok()) {
            ASSERT_EQ(e.m_nCode, 0x07);
            ASSERT_GE(e.m_payload.size(), 2u);
            lengths.push_back(e.m_payload.size());
            EXPECT_EQ(e.m_payload[0], c.port);
            EXPECT_EQ(e.m_payload[1], e.m_payload.size() - 2);
            EXPECT_EQ(e.m_nTimestamp, 0x1234u);
            echoed.insert(echoed.end(), e.m_payload.begin() + 2, e.m_payload.end());
        }
        EXPECT_EQ(lengths, c.echoes);
        if (!c.echoes.empty()) {
            EXPECT_EQ(echoed, std::vector<UCHAR>(bytes.begin(), bytes.begin() + c.length));
        }
    }
}

// MIDI input from the device goes to the audio driver for whatever port the packet names: the
// driver does not hold it against the features reply, which may be short (its bytes 12 and 13
// then stay 0). Only packets without a MIDI byte stay behind; a count is cut to the bytes held.
TEST_F(ProductInterface, MIDIInputReachesTheAudioDriverWhateverPortsTheFeaturesReport) {
    korvasim::DeviceConfig config = producttest::currentFirmwareDevice();
    config.midiInPorts = 3;
    // The features reply comes back as its code byte alone.
    start(config, [](korvasim::KorvaDevice& m) { m.setReplyFault(korvasim::ReplyFault::Truncate, 1); });
    ASSERT_EQ(m_pStandin->m_counters.m_nNotifications, 1u);
    ASSERT_EQ(m_pStandin->m_lastNotification.m_nMidiInPorts, 0u) << "the short reply reported no port";

    const std::vector<UCHAR> note = {0x90, 0x40, 0x7F};
    ASSERT_TRUE(model().injectMidiInput(0, note));
    ASSERT_TRUE(model().injectMidiInput(2, note));
    ASSERT_TRUE(model().injectRaw(std::vector<UCHAR>{0x06, 0x01, 0x05, 0x80, 0x40}));  // count cut to 2
    ASSERT_TRUE(model().injectRaw(std::vector<UCHAR>{0x06, 0xFF, 0x01, 0xF8}));        // a port no device has
    ASSERT_TRUE(model().injectRaw(std::vector<UCHAR>{0x06, 0x00, 0x01}));              // no MIDI byte
    ASSERT_TRUE(model().injectRaw(std::vector<UCHAR>{0x06, 0x00}));
    run(5 * kmachine::kMillisecond);

    std::vector<std::pair<UCHAR, std::vector<UCHAR>>> received;
    korvastandin::tMidiInMessage m;
    while (m_pStandin->takeMidiIn(&m))
        received.emplace_back(m.m_nPort, std::vector<UCHAR>(m.m_arrBytes, m.m_arrBytes + m.m_nLength));
    const std::vector<std::pair<UCHAR, std::vector<UCHAR>>> expected = {
        {0, note}, {2, note}, {1, {0x80, 0x40}}, {0xFF, {0xF8}}};
    EXPECT_EQ(received, expected);
    EXPECT_EQ(m_pStandin->m_counters.m_nWrongLevel, 0u);
}

TEST_F(ProductInterface, WriteMIDIWithoutATimestampTakesThePerformanceCounter) {
    start();
    korvaclient::EventChannel channel;
    ASSERT_TRUE(channel.open().ok());
    ASSERT_TRUE(channel.setQueueSize(4).ok());
    LONGLONG before = KeQueryPerformanceCounter(nullptr).QuadPart;
    run(kmachine::kMillisecond);
    const UCHAR note[3] = {0x90, 0x40, 0x7F};
    m_pStandin->sendMIDI(0, note, 3, 0);
    const LONGLONG after = KeQueryPerformanceCounter(nullptr).QuadPart;
    korvaclient::Event e;
    ASSERT_TRUE(channel.readEvent(e, 10).ok());
    EXPECT_EQ(e.m_nCode, 0x07);
    EXPECT_GT(LONGLONG(e.m_nTimestamp), before);
    EXPECT_LE(LONGLONG(e.m_nTimestamp), after);
}

TEST_F(ProductInterface, ReleaseOfTheHardwareTellsTheAudioDriverAndDropsIt) {
    // A WDM audio driver that still holds the interface, streaming, when its device goes away.
    start(producttest::currentFirmwareDevice(), {}, false);
    korvastandin::StandinAudioDriver* pStandin = korvastandin::StandinAudioDriver::create();
    ASSERT_NE(pStandin, nullptr);
    ASSERT_EQ(pStandin->attach(queryRecord()), STATUS_SUCCESS);
    pStandin->registerStream(48000);
    EXPECT_EQ(device().streamingState(), QV::DRV::eStreamingRunning);
    EXPECT_EQ(device().snapshot().m_streamFormat.m_nSampleRate, 48000u);
    run(50 * kmachine::kMillisecond);
    EXPECT_TRUE(model().audio().streaming());

    system().remove(node());
    EXPECT_EQ(pStandin->m_counters.m_nDeviceReleased, 1u);
    EXPECT_EQ(pStandin->m_counters.m_nWrongLevel, 0u);  // under the device's spin locks
    EXPECT_EQ(pStandin->m_pClient, nullptr);
    EXPECT_FALSE(model().audio().streaming());
    pStandin->detach();  // nothing left to call: the device is gone
    korvastandin::StandinAudioDriver::destroy(pStandin);
}

TEST_F(AudioDriverInterface, AfterClearingNoCallbackIsCalled) {
    startParent();
    StandinAudioDriver* pStandin = standin();
    QV::DRV::AudioMidiDeviceClient* pClient = pStandin->m_pClient;
    pStandin->detach();
    EXPECT_EQ(g_parent.pDevice->m_pClientCallback, nullptr);
    pClient->notifyClient();
    ASSERT_EQ(system().sleep(m_parent), STATUS_SUCCESS);
    ASSERT_EQ(system().resume(m_parent), STATUS_SUCCESS);
    EXPECT_EQ(pStandin->m_counters.m_nNotifications, 1u);  // the one at attach
}

TEST_F(AudioDriverInterface, ReleasingTheAudioClientReportsTheChildRemoved) {
    startParent();
    StandinAudioDriver* pStandin = standin();
    wdfsim::NodeId kid = child();
    g_parent.pDevice->releaseAudioClient();  // the release step of the parent's release-hardware
    EXPECT_EQ(pStandin->m_counters.m_nDeviceReleased, 1u);
    EXPECT_EQ(g_parent.pDevice->m_pClientCallback, nullptr);
    EXPECT_EQ(g_parent.pDevice->m_interface.m_pClient, nullptr);
    EXPECT_EQ(g_parent.pDevice->m_hChildDevice, nullptr);

    // The system takes the child's stack down after the call; the stand-in does not call back.
    machine().runFor(kmachine::kMillisecond);
    EXPECT_EQ(system().state(kid), wdfsim::DeviceState::Removed);
    EXPECT_EQ(system().state(m_parent), wdfsim::DeviceState::Started);
    EXPECT_TRUE(g_parent.ksRegistrations.empty());
}

// Stands for a callback object the audio driver frees once clearClientCallback returns: a
// notification that arrives or is still running after that is a use after free.
class FreedAfterClear final : public QV::DRV::AudioMidiClientCallback {
  public:
    virtual ~FreedAfterClear() = default;
    void onNotification(const tClientNotification*) override {
        if (freed.load()) ++usedAfterFree;
        ++calls;
        for (int i = 0; i < 200; ++i) std::this_thread::yield();  // widens the window
        if (freed.load()) ++usedAfterFree;
    }
    void onDeviceReleased() override {}
    void onMIDIInput(UCHAR, const UCHAR*, UCHAR, LONGLONG) override {}
    bool processAudio(QV::DRV::AudioBuffer&, QV::DRV::AudioBuffer&, ULONG, ULONG) override { return true; }

    std::atomic<bool> freed{false};
    std::atomic<int> usedAfterFree{0};
    std::atomic<int> calls{0};
};

TEST_F(AudioDriverInterface, ClearingWaitsForANotificationRunningOnAnotherThread) {
    startParent(false);
    QV::DRV::AudioMidiDeviceClient* pClient = queryRecord().m_pClient;
    ASSERT_NE(pClient, nullptr);
    FreedAfterClear callback;
    std::atomic<bool> stop{false};
    // The notifier yields between notifications: on a crowded machine with fewer cores than
    // threads, a notifier that never yields made each of the owner's yields cost a time slice.
    std::thread notifier([&] {
        while (!stop.load()) {
            pClient->notifyClient();
            std::this_thread::yield();
        }
    });
    std::thread owner([&] {
        for (int i = 0; i < 300; ++i) {
            callback.freed = false;
            pClient->setClientCallback(&callback);
            for (int k = 0; k < 50; ++k) std::this_thread::yield();
            pClient->clearClientCallback();
            callback.freed = true;  // the audio driver would free it now
            for (int k = 0; k < 50; ++k) std::this_thread::yield();
        }
        stop = true;
    });
    owner.join();
    notifier.join();
    EXPECT_GT(callback.calls.load(), 300);
    EXPECT_EQ(callback.usedAfterFree.load(), 0);
}

// A callback that blocks where the calling rules forbid it.
class BlockingOnRelease final : public QV::DRV::AudioMidiClientCallback {
  public:
    virtual ~BlockingOnRelease() = default;
    void onNotification(const tClientNotification*) override {}
    void onDeviceReleased() override {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10 * 1000;  // 1 ms
        (void)KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
    }
    void onMIDIInput(UCHAR, const UCHAR*, UCHAR, LONGLONG) override {}
    bool processAudio(QV::DRV::AudioBuffer&, QV::DRV::AudioBuffer&, ULONG, ULONG) override { return true; }
};

TEST_F(AudioDriverInterface, TheVerifierReportsACallbackThatBlocksUnderTheLocks) {
    startParent(false);
    BlockingOnRelease callback;
    queryRecord().m_pClient->setClientCallback(&callback);
    kmachine::Verifier::Capture capture(machine().verifier());
    system().remove(m_parent);
    EXPECT_GT(
        capture.count(kmachine::Rule::WaitAtDispatch) + capture.count(kmachine::Rule::WaitWithSpinLockHeld),
        0u);
}

}  // namespace
}  // namespace kstest
