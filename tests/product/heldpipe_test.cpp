// A device that stops taking data on its control-out pipe (every OUT token answered with NAK): each
// synchronous write gives up after its time-out with STATUS_IO_TIMEOUT and says so, whether it
// was the power-up's features command, a streaming start, an application's command or its MIDI
// output beyond the writes in flight, and the
// channel works again once the device takes data.
#include "korva_events.h"

#include "frame/debug.h"
#include "standinproduct.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;
using kmachine::kSecond;
using korvasim::KorvaDevice;

class HeldControlPipe : public StandinProduct {
  protected:
    void hold(bool bHeld) { m_pBus->setBulkOutHeld(KorvaDevice::kEpControlOut, bHeld); }
    static constexpr const char* kTimedOut =
        "QV::Korva::USBDevice::sendControlMessage: UsbTargetPipeWriteSynchronously() failed with status "
        "C00000B5 (IO_TIMEOUT)!";
};

TEST_F(HeldControlPipe, EveryWriteTimesOutAndTheChannelRecovers) {
    g_nDebugLevel = 1;

    // The power-up waits for the features command: the start fails instead of hanging.
    hold(true);
    takeOutput();
    plug(currentFirmwareDevice());
    run(2 * kSecond);
    EXPECT_EQ(system().state(node()), wdfsim::DeviceState::Failed);
    std::string text = takeOutput();
    EXPECT_NE(text.find(kTimedOut), std::string::npos) << text;
    EXPECT_NE(text.find("readDeviceFeatures() failed with status C00000B5"), std::string::npos);
    hold(false);
    unplug();
    run(10 * kMillisecond);

    plug(currentFirmwareDevice());
    run(30 * kMillisecond);
    ASSERT_EQ(system().state(node()), wdfsim::DeviceState::Started);
    HANDLE h = open();
    ASSERT_NE(h, nullptr);

    // An application's command, with and without a reply.
    hold(true);
    takeOutput();
    const kmachine::Time before = machine().now();
    EXPECT_EQ(ioctl(h, IOCTL_SEND_COMMAND, {0x00}, 64).status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(ioctl(h, IOCTL_SEND_COMMAND, {0x0B}, 0).status, STATUS_IO_TIMEOUT);
    EXPECT_GE(machine().now() - before, 2 * kSecond);
    EXPECT_NE(takeOutput().find(kTimedOut), std::string::npos);

    // MIDI output: the asynchronous writes wait on the held pipe up to their limit, and the next
    // one, written synchronously, gives up as well.
    const std::vector<uint8_t> clock = {0x00, 0x01, 0xF8};
    for (LONG i = 1; i < QV::Korva::kMaxMIDIWritesInFlight; ++i)
        ASSERT_EQ(ioctl(h, IOCTL_SEND_MIDI, clock, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(ioctl(h, IOCTL_SEND_MIDI, clock, 0).status, STATUS_IO_TIMEOUT);
    EXPECT_NE(takeOutput().find("sendMIDIMessage: UsbTargetPipeWriteSynchronously() failed with status "
                                "C00000B5 (IO_TIMEOUT)!"),
              std::string::npos);

    // A streaming start asked for by the audio driver gives up as well; the stream stays off.
    korvastandin::StandinAudioDriver* pStandin = standin();
    ASSERT_NE(pStandin, nullptr);
    pStandin->registerStream(48000);
    EXPECT_EQ(driverDevice()->streamingState(), QV::DRV::eStreamingStopped);
    EXPECT_NE(takeOutput().find(kTimedOut), std::string::npos);
    pStandin->registerStream(0);

    // The device takes data again: the channel answers.
    hold(false);
    run(10 * kMillisecond);
    g_nDebugLevel = 0;
    const IoResult status = ioctl(h, IOCTL_SEND_COMMAND, {0x00}, 64);
    EXPECT_EQ(status.status, STATUS_SUCCESS);
    EXPECT_EQ(status.output.size(), 8u);
}

}  // namespace
}  // namespace producttest
