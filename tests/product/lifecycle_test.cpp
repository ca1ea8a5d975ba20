// The whole product on the simulated system, from plug-in to unplug: load, firmware upload,
// re-enumeration, start, an application and an audio driver using the device, events and MIDI
// both ways, sleep and resume with handles open and reads pending, surprise removal and unload,
// with the verifier on and nothing left in the pool.
#include "korva_events.h"

#include "control/pool.h"
#include "frame/driver.h"
#include "frame/pool.h"
#include "productfixture.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;
using Bytes = std::vector<uint8_t>;

class LifecycleTest : public ProductFixture {};

TEST_F(LifecycleTest, FromPlugInToUnplug) {
    loadDriver();
    plug(korvasim::DeviceConfig{});  // boots the old release
    ASSERT_EQ(system().start(node()), STATUS_SUCCESS);
    run(20 * kMillisecond);
    ASSERT_TRUE(device().runsLoadedFirmware());
    EXPECT_EQ(device().loaderCounters().bootFailures, 0u);

    // The device came back with the image's release: this start loads nothing.
    const uint64_t nStarts = device().loaderCounters().cpuStarts;
    ASSERT_EQ(system().start(node()), STATUS_SUCCESS);
    run(10 * kMillisecond);
    EXPECT_EQ(device().loaderCounters().cpuStarts, nStarts);

    QV::DRV::AudioMidiDeviceClient* pClient = attachAudioDriver();
    ASSERT_NE(pClient, nullptr);
    ASSERT_FALSE(m_audioDriver.m_notifications.empty());
    EXPECT_EQ(m_audioDriver.m_notifications.back().m_nMidiInPorts, 1u);

    HANDLE app = open();
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(ioctl(app, IOCTL_SET_EVENT_QUEUE_SIZE, {8, 0, 0, 0}, 0).status, STATUS_SUCCESS);
    IoResult features = ioctl(app, IOCTL_SEND_COMMAND, {0x01}, 64);
    ASSERT_EQ(features.status, STATUS_SUCCESS);
    ASSERT_EQ(features.output.size(), 15u);

    // Events and MIDI both ways.
    ASSERT_TRUE(device().injectEvent(0x02, Bytes{0x03, 0x40}));
    ASSERT_TRUE(device().injectMidiInput(0, Bytes{0x90, 0x40, 0x7F}));
    run(5 * kMillisecond);
    EXPECT_EQ(ioctl(app, IOCTL_READ_EVENT, {}, 64).output, (Bytes{0x02, 0x03, 0x40}));
    EXPECT_EQ(ioctl(app, IOCTL_READ_EVENT, {}, 64).output, (Bytes{0x06, 0x00, 0x03, 0x90, 0x40, 0x7F}));
    ASSERT_EQ(m_audioDriver.m_midi.size(), 1u);
    EXPECT_EQ(m_audioDriver.m_midi[0].bytes, (Bytes{0x90, 0x40, 0x7F}));
    ASSERT_EQ(ioctl(app, IOCTL_SEND_MIDI, {0x00, 0x02, 0xB0, 0x07}, 0).status, STATUS_SUCCESS);
    const UCHAR clock[] = {0xF8};
    pClient->writeMIDI(0, clock, 1, 0);
    run(5 * kMillisecond);
    ASSERT_EQ(device().midiOut().size(), 2u);
    EXPECT_EQ(device().midiOut()[0].bytes, (Bytes{0xB0, 0x07}));
    EXPECT_EQ(device().midiOut()[1].bytes, (Bytes{0xF8}));
    EXPECT_EQ(ioctl(app, IOCTL_READ_EVENT, {}, 64).output, (Bytes{0x07, 0x00, 0x01, 0xF8}));

    // Sleep and resume with a read and a command waiting and an event buffered.
    ASSERT_TRUE(device().injectEvent(0x03, Bytes{0x01, 0x01}));
    run(5 * kMillisecond);
    HANDLE reader = open();
    auto read = ioctlPending(reader, IOCTL_READ_EVENT_WITH_HEADER, {}, 64);
    device().setReplyDelay(100 * kMillisecond);
    auto command = ioctlPending(app, IOCTL_SEND_COMMAND, {0x00}, 16);
    ASSERT_EQ(system().sleep(node()), STATUS_SUCCESS);
    EXPECT_EQ(read->status(), STATUS_CANCELLED);
    EXPECT_EQ(command->status(), STATUS_CANCELLED);
    device().setReplyDelay(2000);
    ASSERT_EQ(system().resume(node()), STATUS_SUCCESS);
    run(150 * kMillisecond);  // the late reply of the cancelled command finds nobody
    auto after = ioctlPending(app, IOCTL_READ_EVENT, {}, 64);
    run(5 * kMillisecond);
    EXPECT_FALSE(after->done()) << "the event buffered before the sleep must be gone";
    ASSERT_TRUE(device().injectEvent(0x04, Bytes{0x01}));
    ASSERT_TRUE(wait(*after));
    EXPECT_EQ(after->bytes(), (Bytes{0x04, 0x01}));

    // Surprise removal with a read waiting, then unload: nothing may be left.
    auto last = ioctlPending(reader, IOCTL_READ_EVENT, {}, 64);
    unplug();
    ASSERT_TRUE(wait(*last));
    EXPECT_NE(last->status(), STATUS_SUCCESS);
    EXPECT_EQ(m_audioDriver.m_nReleased, 1);
    close(app);
    close(reader);
    system().unloadDriver("korva", QV::DRV::kPoolTag);
    EXPECT_EQ(QV::DRV::g_pDriver, nullptr);
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
}

}  // namespace
}  // namespace producttest
