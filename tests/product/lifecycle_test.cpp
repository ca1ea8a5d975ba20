// The whole product on the simulated system, from plug-in to unplug: load, firmware upload,
// re-enumeration, start, the stand-in audio driver and an application client streaming through the
// device model's loopback bit-exact, events and MIDI both ways through the client library, sleep and
// resume with handles open and reads pending, surprise removal and unload, with the verifier on and
// nothing left in either driver's pool.
#include <optional>

#include "korva_events.h"

#include "control/pool.h"
#include "frame/driver.h"
#include "frame/pool.h"
#include "korvaclient.h"
#include "korvaevents.h"
#include "loopbacksamples.h"
#include "productfixture.h"
#include "standin.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;
using korvastandin::kChannels;
using Bytes = std::vector<uint8_t>;

using testsupport::applicationSample;
using testsupport::firstNonzero;
using testsupport::standinPlayback;
using testsupport::standinSample;

class LifecycleTest : public ProductFixture {
  protected:
    korvastandin::StandinAudioDriver* standin() {
        for (wdfsim::NodeId child : system().children(node())) {
            if (auto* p = korvastandin::standinForDevice(system().functionDevice(child))) return p;
        }
        return nullptr;
    }
};

TEST_F(LifecycleTest, FromPlugInToUnplug) {
    ASSERT_EQ(system().loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry),
              STATUS_SUCCESS);
    system().bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
    loadDriver();
    m_pBus->connectSystem(system(), true);
    korvasim::DeviceConfig config;  // boots the old release: the first start uploads the image
    plug(config);
    for (unsigned c = 0; c < korvasim::kAudioChannels; ++c)
        ASSERT_TRUE(device().audio().setSource(c, korvasim::InputSource::loopback(c)));
    run(30 * kMillisecond);
    ASSERT_TRUE(device().runsLoadedFirmware());
    EXPECT_EQ(device().loaderCounters().cpuStarts, 1u);
    EXPECT_EQ(device().loaderCounters().bootFailures, 0u);
    // The device came back with the image's release and started without another upload.
    ASSERT_EQ(system().state(node()), wdfsim::DeviceState::Started);
    korvastandin::StandinAudioDriver* pStandin = standin();
    ASSERT_NE(pStandin, nullptr);
    EXPECT_EQ(pStandin->m_counters.m_nNotifications, 1u);

    // Streaming: the stand-in plays channels 0 and 1, the application channel 2.
    constexpr uint32_t kPlayed = 40000;
    std::vector<int32_t> play = standinPlayback(kPlayed, kChannels);
    ASSERT_EQ(pStandin->queuePlayback(play.data(), kPlayed), kPlayed);
    pStandin->registerStream(48000);

    korvaclient::Device app;
    ASSERT_TRUE(app.open().ok());
    korvaclient::AudioClient client(app);
    ASSERT_TRUE(client.registerClient().ok());
    ASSERT_TRUE(client.attach(~0u, 1u << 2).ok());
    korvaclient::EventChannel events;
    ASSERT_TRUE(events.open().ok());
    ASSERT_TRUE(events.setQueueSize(16).ok());

    std::vector<int32_t> appInput;
    uint32_t nAppPlayed = 0;
    korvaclient::Status status = client.run(testsupport::applicationLoopback(2, appInput, nAppPlayed),
                                            24000 / client.framesPerBlock());
    ASSERT_TRUE(status.ok()) << status.name();

    std::vector<int32_t> recorded(size_t(kPlayed) * kChannels);
    const ULONG nRecorded = pStandin->takeRecorded(recorded.data(), kPlayed);
    std::vector<int32_t> ch0;
    for (ULONG i = 0; i < nRecorded; ++i) ch0.push_back(recorded[size_t(i) * kChannels + 0]);
    std::optional<size_t> start = firstNonzero(ch0);
    ASSERT_TRUE(start.has_value());
    EXPECT_GT(ch0.size() - *start, 15000u);
    for (size_t i = 0; i < ch0.size() - *start; ++i)
        ASSERT_EQ(ch0[*start + i], standinSample(uint32_t(i))) << "stand-in frame " << i;
    start = firstNonzero(appInput);
    ASSERT_TRUE(start.has_value());
    EXPECT_GT(appInput.size() - *start, 15000u);
    for (size_t i = 0; i < appInput.size() - *start; ++i)
        ASSERT_EQ(appInput[*start + i], applicationSample(uint32_t(i))) << "application frame " << i;
    EXPECT_EQ(client.stats().m_nLostBlocks, 0u);

    // Events and MIDI both ways while streaming runs.
    ASSERT_TRUE(device().injectEvent(0x02, Bytes{0x03, 0x40}));
    ASSERT_TRUE(device().injectMidiInput(0, Bytes{0x90, 0x40, 0x7F}));
    run(5 * kMillisecond);
    korvaclient::Event event;
    ASSERT_TRUE(events.readEvent(event, 100).ok());
    EXPECT_EQ(event.m_nCode, 0x02);
    EXPECT_EQ(event.m_payload, (Bytes{0x03, 0x40}));
    EXPECT_NE(event.m_nTimestamp, 0u);
    ASSERT_TRUE(events.readEvent(event, 100).ok());
    EXPECT_EQ(event.m_nCode, 0x06);
    EXPECT_EQ(event.m_payload, (Bytes{0x00, 0x03, 0x90, 0x40, 0x7F}));
    korvastandin::tMidiInMessage midiIn{};
    ASSERT_TRUE(pStandin->takeMidiIn(&midiIn));
    EXPECT_EQ(Bytes(midiIn.m_arrBytes, midiIn.m_arrBytes + midiIn.m_nLength), (Bytes{0x90, 0x40, 0x7F}));
    ASSERT_TRUE(events.injectMidiInput(0, Bytes{0xB0, 0x01, 0x10}).ok());
    ASSERT_TRUE(pStandin->takeMidiIn(&midiIn));
    EXPECT_EQ(midiIn.m_nTimestamp, 0);
    ASSERT_TRUE(events.sendMidi(0, Bytes{0xC0, 0x05}).ok());
    const UCHAR clock[] = {0xF8};
    pStandin->sendMIDI(0, clock, 1);
    run(5 * kMillisecond);
    ASSERT_EQ(device().midiOut().size(), 2u);
    EXPECT_EQ(device().midiOut()[0].bytes, (Bytes{0xC0, 0x05}));
    EXPECT_EQ(device().midiOut()[1].bytes, (Bytes{0xF8}));
    ASSERT_TRUE(events.readEvent(event, 100).ok());
    EXPECT_EQ(event.m_nCode, 0x07);
    EXPECT_EQ(event.m_payload, (Bytes{0x00, 0x01, 0xF8}));
    Bytes features;
    ASSERT_TRUE(events.sendCommand(Bytes{0x01}, &features).ok());
    EXPECT_EQ(features.size(), 15u);
    tDeviceInfo info{};
    ASSERT_TRUE(events.getDeviceInfo(info).ok());
    EXPECT_STREQ(info.m_szSerialNumber, config.serial->c_str());

    // Sleep and resume with a read waiting on one handle and an event buffered on the other.
    ASSERT_TRUE(client.detach().ok());
    ASSERT_TRUE(device().injectEvent(0x03, Bytes{0x01, 0x01}));
    run(5 * kMillisecond);
    HANDLE reader = open();
    auto read = ioctlPending(reader, IOCTL_READ_EVENT_WITH_HEADER, {}, 64);
    ASSERT_EQ(system().sleep(node()), STATUS_SUCCESS);
    EXPECT_EQ(read->status(), STATUS_CANCELLED);
    ASSERT_EQ(system().resume(node()), STATUS_SUCCESS);
    run(10 * kMillisecond);
    EXPECT_EQ(events.readEvent(event, 5).code, STATUS_IO_TIMEOUT)
        << "the event buffered before the sleep is gone";
    ASSERT_TRUE(device().injectEvent(0x04, Bytes{0x01}));
    ASSERT_TRUE(events.readEvent(event, 100).ok());
    EXPECT_EQ(event.m_nCode, 0x04);

    // Surprise removal with a read waiting, then unload: nothing may be left.
    auto last = ioctlPending(reader, IOCTL_READ_EVENT, {}, 64);
    pStandin->registerStream(0);
    unplug();
    ASSERT_TRUE(wait(*last));
    EXPECT_NE(last->status(), STATUS_SUCCESS);
    close(reader);
    events.close();
    app.close();
    system().unloadDriver("korva", QV::DRV::kPoolTag);
    system().unloadDriver(korvastandin::kDriverName, korvastandin::kPoolTag);
    EXPECT_EQ(QV::DRV::g_pDriver, nullptr);
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
    EXPECT_EQ(kpool::outstanding(korvastandin::kPoolTag).blocks, 0u);
}

// A PnP stop and restart (resource rebalance): the driver releases the hardware and prepares it
// again on the same device, and comes back whole: the audio driver's child again, commands answered,
// an application streaming.
TEST_F(LifecycleTest, ARebalanceReleasesAndPreparesTheHardwareAndTheDeviceComesBack) {
    ASSERT_EQ(system().loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry),
              STATUS_SUCCESS);
    system().bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
    loadDriver();
    m_pBus->connectSystem(system(), true);
    korvasim::DeviceConfig config;
    plug(config);
    run(30 * kMillisecond);
    ASSERT_EQ(system().state(node()), wdfsim::DeviceState::Started);
    ASSERT_NE(standin(), nullptr);
    const WDFDEVICE before = system().functionDevice(node());

    ASSERT_EQ(system().rebalance(node()), STATUS_SUCCESS);
    run(10 * kMillisecond);
    EXPECT_EQ(system().state(node()), wdfsim::DeviceState::Started);
    EXPECT_EQ(system().functionDevice(node()), before);
    korvastandin::StandinAudioDriver* pStandin = standin();
    ASSERT_NE(pStandin, nullptr);

    korvaclient::EventChannel events;
    ASSERT_TRUE(events.open().ok());
    Bytes features;
    ASSERT_TRUE(events.sendCommand(Bytes{0x01}, &features).ok());
    EXPECT_EQ(features.size(), 15u);
    korvaclient::Device app;
    ASSERT_TRUE(app.open().ok());
    korvaclient::AudioClient client(app);
    ASSERT_TRUE(client.registerClient().ok());
    ASSERT_TRUE(client.attach(~0u, 1u << 2).ok());
    std::vector<int32_t> appInput;
    uint32_t nAppPlayed = 0;
    korvaclient::Status status =
        client.run(testsupport::applicationLoopback(2, appInput, nAppPlayed), 4800 / client.framesPerBlock());
    ASSERT_TRUE(status.ok()) << status.name();
    EXPECT_EQ(client.stats().m_nLostBlocks, 0u);
    ASSERT_TRUE(client.detach().ok());
    events.close();
    app.close();
    unplug();
    system().unloadDriver("korva", QV::DRV::kPoolTag);
    system().unloadDriver(korvastandin::kDriverName, korvastandin::kPoolTag);
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
}

}  // namespace
}  // namespace producttest
