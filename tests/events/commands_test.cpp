// User-mode commands, MIDI output, injected MIDI input and the device-information record of the
// product device, through the application calls against the device model.
#include <cstring>

#include "korva_events.h"

#include "productfixture.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;
using Bytes = std::vector<uint8_t>;

class CommandTest : public ProductFixture {
  protected:
    void SetUp() override {
        ProductFixture::SetUp();
        bringUp();
        m_hFile = open();
        ASSERT_NE(m_hFile, nullptr);
    }
    HANDLE m_hFile = nullptr;
};

TEST_F(CommandTest, ClassesAndTheProductMask) {
    struct Case {
        Bytes input;
        NTSTATUS status;
    };
    const Case cases[] = {
        {{0x05, 0x01, 0x02}, STATUS_SUCCESS},                              // send only, allowed
        {{0x0B}, STATUS_SUCCESS},                                          // send only, allowed
        {{0x09, 0x00, 0x02, 0x70, 0x00, 0x01}, STATUS_INVALID_PARAMETER},  // with reply, not allowed
        {{0x08}, STATUS_INVALID_PARAMETER},                                // send only, not allowed
        {{0x02}, STATUS_INVALID_PARAMETER},                                // an event code, never a command
        {{0x07, 0x00, 0x01, 0x90}, STATUS_INVALID_PARAMETER},  // MIDI goes through its own control
        {{0x20}, STATUS_INVALID_PARAMETER},
        {{0xFF}, STATUS_INVALID_PARAMETER},
        {{}, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(ioctl(m_hFile, IOCTL_SEND_COMMAND, c.input, 64).status, c.status);
    }
    run(5 * kMillisecond);
    // Only the two accepted commands reached the device, as they were sent.
    EXPECT_EQ(device().controlValue(1), 2);
    EXPECT_TRUE(device().identifying());
}

TEST_F(CommandTest, TheFeaturesReplyIsCutToTheOutputBuffer) {
    const std::array<uint8_t, 15> features = device().features();
    IoResult whole = ioctl(m_hFile, IOCTL_SEND_COMMAND, {0x01}, 64);
    ASSERT_EQ(whole.status, STATUS_SUCCESS);
    EXPECT_EQ(whole.output, Bytes(features.begin(), features.end()));
    IoResult cut = ioctl(m_hFile, IOCTL_SEND_COMMAND, {0x01}, 4);
    ASSERT_EQ(cut.status, STATUS_SUCCESS);
    EXPECT_EQ(cut.output, Bytes(features.begin(), features.begin() + 4));
}

TEST_F(CommandTest, WaitingCommandsOfTwoHandlesAreAnsweredOldestFirst) {
    HANDLE other = open();
    device().setReplyDelay(20 * kMillisecond);
    // The status reply's last byte is the identify flag: the first reply says 0, the second 1.
    auto first = ioctlPending(m_hFile, IOCTL_SEND_COMMAND, {0x00}, 16);
    ASSERT_EQ(ioctl(other, IOCTL_SEND_COMMAND, {0x0B}, 0).status, STATUS_SUCCESS);
    auto second = ioctlPending(other, IOCTL_SEND_COMMAND, {0x00}, 16);
    EXPECT_FALSE(first->done());
    EXPECT_FALSE(second->done());
    ASSERT_TRUE(wait(*first));
    ASSERT_TRUE(wait(*second));
    ASSERT_EQ(first->bytes().size(), 8u);
    ASSERT_EQ(second->bytes().size(), 8u);
    EXPECT_EQ(first->bytes()[7], 0);
    EXPECT_EQ(second->bytes()[7], 1);
}

TEST_F(CommandTest, AFailedWriteCompletesItsOwnRequestAndLeavesNothingQueued) {
    device().setReplyDelay(20 * kMillisecond);
    auto older = ioctlPending(m_hFile, IOCTL_SEND_COMMAND, {0x00}, 16);
    m_pBus->failTransfer(0x01, 1, USBD_STATUS_XACT_ERROR);
    IoResult failed = ioctl(m_hFile, IOCTL_SEND_COMMAND, {0x00}, 16);
    EXPECT_FALSE(NT_SUCCESS(failed.status));
    // The older command of the same handle still waits for its own reply, and gets it.
    EXPECT_FALSE(older->done());
    ASSERT_TRUE(wait(*older));
    EXPECT_EQ(older->status(), STATUS_SUCCESS);
    EXPECT_EQ(older->bytes().size(), 8u);
    // A later reply with the same byte finds no request left behind by the failed write.
    auto probe = ioctlPending(m_hFile, IOCTL_SEND_COMMAND, {0x00}, 16);
    ASSERT_TRUE(wait(*probe));
    EXPECT_EQ(probe->status(), STATUS_SUCCESS);
}

TEST_F(CommandTest, AWaitingCommandIsCancelledBySleep) {
    device().setReplyDelay(50 * kMillisecond);
    auto io = ioctlPending(m_hFile, IOCTL_SEND_COMMAND, {0x00}, 16);
    ASSERT_EQ(system().sleep(node()), STATUS_SUCCESS);
    ASSERT_TRUE(io->done());
    EXPECT_EQ(io->status(), STATUS_CANCELLED);
    ASSERT_EQ(system().resume(node()), STATUS_SUCCESS);
    IoResult again = ioctl(m_hFile, IOCTL_SEND_COMMAND, {0x01}, 64);
    EXPECT_EQ(again.status, STATUS_SUCCESS);
}

TEST_F(CommandTest, MidiOutput) {
    struct Case {
        Bytes input;
        NTSTATUS status;
    };
    Bytes full = {0x00, 61};
    for (int i = 0; i < 61; ++i) full.push_back(uint8_t(i));
    Bytes tooMany = {0x00, 62};
    for (int i = 0; i < 62; ++i) tooMany.push_back(0);
    const Case cases[] = {
        {{0x00, 0x03, 0x90, 0x40, 0x7F}, STATUS_SUCCESS},
        {{0x00, 0x03, 0x90, 0x40, 0x7F, 0x11}, STATUS_SUCCESS},  // bytes beyond n are ignored
        {full, STATUS_SUCCESS},
        {tooMany, STATUS_INVALID_PARAMETER},
        {{0x01, 0x01, 0x90}, STATUS_INVALID_PARAMETER},        // the device has one output port
        {{0x00, 0x03, 0x90, 0x40}, STATUS_INVALID_PARAMETER},  // fewer bytes than n
        {{0x00, 0x00}, STATUS_INVALID_PARAMETER},
        {{}, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(ioctl(m_hFile, IOCTL_SEND_MIDI, c.input, 0).status, c.status);
    }
    run(10 * kMillisecond);
    const auto& out = device().midiOut();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].port, 0);
    EXPECT_EQ(out[0].bytes, (Bytes{0x90, 0x40, 0x7F}));
    EXPECT_EQ(out[1].bytes, (Bytes{0x90, 0x40, 0x7F}));
    EXPECT_EQ(out[2].bytes, Bytes(full.begin() + 2, full.end()));
    EXPECT_EQ(device().controlCounters().malformed, 0u);
}

TEST_F(CommandTest, MidiOutputIsNotEchoedToTheHandles) {
    auto io = ioctlPending(m_hFile, IOCTL_READ_EVENT, {}, 64);
    ASSERT_EQ(ioctl(m_hFile, IOCTL_SEND_MIDI, {0x00, 0x01, 0xF8}, 0).status, STATUS_SUCCESS);
    run(10 * kMillisecond);
    EXPECT_FALSE(io->done());
}

TEST_F(CommandTest, InjectionNeedsAnAudioDriver) {
    EXPECT_EQ(ioctl(m_hFile, IOCTL_INJECT_MIDI_INPUT, {0x00, 0x01, 0x90}, 0).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(CommandTest, DeviceInformation) {
    IoResult info = ioctl(m_hFile, IOCTL_GET_DEVICE_INFO, {}, 512);
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    ASSERT_EQ(info.output.size(), sizeof(tDeviceInfo));
    tDeviceInfo record;
    memcpy(&record, info.output.data(), sizeof(record));
    EXPECT_EQ(record.m_nProductId, device().config().productId);
    EXPECT_STREQ(record.m_szSerialNumber, "KV2600000001");
    Bytes expected(sizeof(tDeviceInfo), 0);
    memcpy(expected.data(), &record.m_nProductId, 4);
    memcpy(expected.data() + 44, "KV2600000001", 12);
    EXPECT_EQ(info.output, expected);

    EXPECT_EQ(ioctl(m_hFile, IOCTL_GET_DEVICE_INFO, {}, sizeof(tDeviceInfo) - 1).status,
              STATUS_BUFFER_TOO_SMALL);
}

class DeviceInfoTest : public ProductFixture {};

TEST_F(DeviceInfoTest, WithoutSerialNumberOnlyTheProductIdIsSet) {
    korvasim::DeviceConfig config = currentFirmwareDevice();
    config.serial.reset();
    bringUp(config);
    HANDLE h = open();
    IoResult info = ioctl(h, IOCTL_GET_DEVICE_INFO, {}, sizeof(tDeviceInfo));
    ASSERT_EQ(info.status, STATUS_SUCCESS);
    Bytes expected(sizeof(tDeviceInfo), 0);
    const uint32_t nProduct = config.productId;
    memcpy(expected.data(), &nProduct, 4);
    EXPECT_EQ(info.output, expected);
}

}  // namespace
}  // namespace producttest

namespace producttest {
namespace {

class AudioDriverMidiTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        m_pClient = attachAudioDriver();
        ASSERT_NE(m_pClient, nullptr);
    }
    QV::DRV::AudioMidiDeviceClient* m_pClient = nullptr;
};

TEST_F(AudioDriverMidiTest, MidiInputFromTheDevice) {
    struct Case {
        Bytes packet;
        bool bToAudioDriver;
        Bytes midi;  // what the audio driver gets
    };
    const Case cases[] = {
        {{0x06, 0x00, 0x05, 0x90, 0x40, 0x7F}, true, {0x90, 0x40, 0x7F}},  // count cut to the bytes held
        {{0x06, 0x00, 0x02, 0x80, 0x40, 0x00}, true, {0x80, 0x40}},        // bytes beyond the count ignored
        {{0x06, 0x00, 0x00}, false, {}},                                   // no MIDI byte
        {{0x06, 0x00}, false, {}},
        {{0x06, 0x01, 0x01, 0xF8}, true, {0xF8}},  // a port the device did not report goes on too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packet));
        m_audioDriver.m_midi.clear();
        auto io = ioctlPending(m_hFile, IOCTL_READ_EVENT, {}, 64);
        ASSERT_TRUE(device().injectRaw(c.packet));
        run(2 * kMillisecond);
        // The handles get the packet as it came, whatever the audio driver got.
        ASSERT_TRUE(io->done());
        EXPECT_EQ(io->bytes(), c.packet);
        ASSERT_EQ(m_audioDriver.m_midi.size(), c.bToAudioDriver ? 1u : 0u);
        if (c.bToAudioDriver) {
            EXPECT_EQ(m_audioDriver.m_midi[0].nPort, c.packet[1]);
            EXPECT_EQ(m_audioDriver.m_midi[0].bytes, c.midi);
            EXPECT_NE(m_audioDriver.m_midi[0].nTimestamp, 0);
        }
    }
}

TEST_F(AudioDriverMidiTest, InjectedMidiInput) {
    struct Case {
        Bytes input;
        NTSTATUS status;
    };
    Bytes tooMany = {0x00, 62};
    tooMany.resize(64, 0x01);
    const Case cases[] = {
        {{0x00, 0x03, 0x90, 0x40, 0x7F}, STATUS_SUCCESS},
        {{0x00, 0x00}, STATUS_SUCCESS},
        {{0x01, 0x01, 0x90}, STATUS_INVALID_PARAMETER},  // one input port
        {{0x00, 0x03, 0x90, 0x40}, STATUS_INVALID_PARAMETER},
        {tooMany, STATUS_INVALID_PARAMETER},
        {{0x00}, STATUS_INVALID_PARAMETER},
        {{}, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(ioctl(m_hFile, IOCTL_INJECT_MIDI_INPUT, c.input, 0).status, c.status);
    }
    ASSERT_EQ(m_audioDriver.m_midi.size(), 2u);
    EXPECT_EQ(m_audioDriver.m_midi[0].bytes, (Bytes{0x90, 0x40, 0x7F}));
    EXPECT_EQ(m_audioDriver.m_midi[0].nTimestamp, 0);
    EXPECT_TRUE(m_audioDriver.m_midi[1].bytes.empty());
}

TEST_F(AudioDriverMidiTest, TheAudioDriversMidiOutputIsEchoedToTheHandlesAsCode7) {
    auto io = ioctlPending(m_hFile, IOCTL_READ_EVENT_WITH_HEADER, {}, 64);
    const uint8_t bytes[] = {0x90, 0x3C, 0x64};
    m_pClient->writeMIDI(0, bytes, sizeof(bytes), 0);
    run(5 * kMillisecond);
    ASSERT_TRUE(io->done());
    Bytes record = io->bytes();
    ASSERT_EQ(record.size(), 16u + 6u);
    EXPECT_EQ(Bytes(record.begin() + 16, record.end()), (Bytes{0x07, 0x00, 0x03, 0x90, 0x3C, 0x64}));
    ASSERT_EQ(device().midiOut().size(), 1u);
    EXPECT_EQ(device().midiOut()[0].bytes, (Bytes{0x90, 0x3C, 0x64}));
}

}  // namespace
}  // namespace producttest

namespace producttest {
namespace {

TEST_F(CommandTest, ACommandCancelledWhileItsMessageIsWrittenIsCompletedOnceAndTheDeviceGetsItsBytes) {
    // The application cancels the command as soon as it waits in the queue, while the bus has not
    // yet taken the message: the request and its buffer are gone before the write has finished.
    device().setReplyDelay(20 * kMillisecond);
    const uint64_t nReplies = device().controlCounters().repliesSent;
    HANDLE h = m_hFile;
    kmachine::Process* pProcess = m_pProcess;
    machine().post(machine().now(), PASSIVE_LEVEL, "test.cancel", [h, pProcess] {
        kmachine::ProcessScope scope(pProcess);
        (void)CancelIo(h);
    });
    auto io = ioctlPending(m_hFile, IOCTL_SEND_COMMAND, {0x00}, 16);
    ASSERT_TRUE(wait(*io));
    EXPECT_EQ(io->status(), STATUS_CANCELLED);
    run(30 * kMillisecond);
    // The device got the status command (it answered one), and nothing else.
    EXPECT_EQ(device().controlCounters().malformed + device().controlCounters().unknown, 0u);
    EXPECT_EQ(device().controlCounters().repliesSent, nReplies + 1) << "one reply, to the status command";
}

}  // namespace
}  // namespace producttest

namespace producttest {
namespace {

TEST_F(CommandTest, ACommandCancelledDuringItsFailingWriteLeavesTheNextCommandInItsMemoryAlone) {
    // The first command is cancelled while its write is on the bus, and the framework hands its
    // memory to the next command, from another handle, before that write fails: the failure
    // belongs to the first command alone, the second waits for its own reply and gets it.
    HANDLE other = open();
    ASSERT_NE(other, nullptr);
    device().setReplyDelay(20 * kMillisecond);
    m_pBus->failTransfer(0x01, 1, USBD_STATUS_XACT_ERROR);
    HANDLE h = m_hFile;
    kmachine::Process* pProcess = m_pProcess;
    std::shared_ptr<PendingIo> second;
    machine().post(machine().now(), PASSIVE_LEVEL, "test.cancel-and-send", [&, h, pProcess, other] {
        kmachine::ProcessScope scope(pProcess);
        (void)CancelIo(h);
        second = ioctlPending(other, IOCTL_SEND_COMMAND, {0x00}, 16);
    });
    auto first = ioctlPending(m_hFile, IOCTL_SEND_COMMAND, {0x00}, 16);
    ASSERT_TRUE(wait(*first));
    EXPECT_EQ(first->status(), STATUS_CANCELLED);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(wait(*second));
    EXPECT_EQ(second->status(), STATUS_SUCCESS);
    EXPECT_EQ(second->bytes().size(), 8u);
}

}  // namespace
}  // namespace producttest
