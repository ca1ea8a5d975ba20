// The client library's event and command channel against the product driver and the device model:
// what it makes of records, time-outs, cancelled reads and long MIDI both ways, as an application
// sees it.
#include <memory>

#include "korvaevents.h"

#include "productfixture.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;
using Bytes = std::vector<uint8_t>;

class EventChannelClientTest : public ProductFixture {
  protected:
    void SetUp() override {
        ProductFixture::SetUp();
        bringUp();
        ASSERT_TRUE(m_channel.open().ok());
    }
    void TearDown() override {
        m_channel.close();
        ProductFixture::TearDown();
    }
    korvaclient::EventChannel m_channel;
};

TEST_F(EventChannelClientTest, EventsWithTheirTimestampCutAndMissing) {
    ASSERT_TRUE(m_channel.setQueueSize(4).ok());
    ASSERT_TRUE(device().injectEvent(0x02, Bytes{0x05, 0x7F}));
    ASSERT_TRUE(device().injectRaw(Bytes{0x06, 0x00, 0x03, 0x90, 0x40, 0x7F}));
    run(5 * kMillisecond);

    korvaclient::Event event;
    ASSERT_TRUE(m_channel.readEvent(event, 10).ok());
    EXPECT_EQ(event.m_nCode, 0x02);
    EXPECT_EQ(event.m_payload, (Bytes{0x05, 0x7F}));
    EXPECT_NE(event.m_nTimestamp, 0u);
    const uint64_t nFirst = event.m_nTimestamp;
    // A record cut to the buffer says so and keeps what fitted.
    EXPECT_EQ(m_channel.readEvent(event, 10, 19).code, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(event.m_nCode, 0x06);
    EXPECT_EQ(event.m_payload, (Bytes{0x00, 0x03}));
    EXPECT_GE(event.m_nTimestamp, nFirst);
    // Nothing left: the read gives up after its time-out and leaves nothing waiting.
    EXPECT_EQ(m_channel.readEvent(event, 10).code, STATUS_IO_TIMEOUT);
    ASSERT_TRUE(device().injectEvent(0x03, Bytes{0x01, 0x00}));
    run(5 * kMillisecond);
    ASSERT_TRUE(m_channel.readEvent(event, 10).ok());
    EXPECT_EQ(event.m_nCode, 0x03);
}

TEST_F(EventChannelClientTest, CommandsRepliesAndTimeOuts) {
    Bytes reply;
    ASSERT_TRUE(m_channel.sendCommand(Bytes{0x00}, &reply).ok());
    EXPECT_EQ(reply.size(), 8u);
    EXPECT_TRUE(m_channel.sendCommand(Bytes{0x0B}).ok());
    EXPECT_EQ(m_channel.sendCommand(Bytes{0x09}).code, STATUS_INVALID_PARAMETER);
    device().setReplyFault(korvasim::ReplyFault::Drop, 1);
    EXPECT_EQ(m_channel.sendCommand(Bytes{0x00}, &reply, 64, 20).code, STATUS_IO_TIMEOUT);
    // The command given up on is gone: the next reply goes to the next command.
    ASSERT_TRUE(m_channel.sendCommand(Bytes{0x00}, &reply).ok());
    EXPECT_EQ(reply.back(), 1) << "identify flag set by 0x0B";
}

TEST_F(EventChannelClientTest, LongMidiGoesInMessagesOf61) {
    Bytes bytes(130);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i & 0x7F);
    ASSERT_TRUE(m_channel.sendMidi(0, bytes).ok());
    ASSERT_TRUE(m_channel.sendMidi(0, {}).ok());
    EXPECT_EQ(m_channel.sendMidi(1, bytes).code, STATUS_INVALID_PARAMETER);
    run(5 * kMillisecond);
    const auto& out = device().midiOut();
    ASSERT_EQ(out.size(), 3u);
    Bytes joined;
    for (const auto& m : out) joined.insert(joined.end(), m.bytes.begin(), m.bytes.end());
    EXPECT_EQ(out[0].bytes.size(), 61u);
    EXPECT_EQ(joined, bytes);
    EXPECT_EQ(m_channel.injectMidiInput(0, Bytes{0x90}).code, STATUS_INVALID_DEVICE_REQUEST)
        << "no audio driver";

    tDeviceInfo info{};
    ASSERT_TRUE(m_channel.getDeviceInfo(info).ok());
    EXPECT_EQ(info.m_nProductId, device().config().productId);
}

// The raw records, with and without header, and the end of a handle's buffer: cancelling drops
// what was buffered and the queue size with it, so a later event no longer waits for a read.
TEST_F(EventChannelClientTest, RawRecordsAndCancelledReads) {
    ASSERT_TRUE(m_channel.setQueueSize(3).ok());
    const Bytes packet = {0x02, 0x05, 0x7F};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device().injectRaw(packet));
    run(5 * kMillisecond);
    Bytes record;
    ASSERT_TRUE(m_channel.readRecord(record, false, 10).ok());
    EXPECT_EQ(record, packet);
    ASSERT_TRUE(m_channel.readRecord(record, true, 10).ok());
    ASSERT_EQ(record.size(), 16u + packet.size());
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), (Bytes{1, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(Bytes(record.begin() + 16, record.end()), packet);

    ASSERT_TRUE(m_channel.cancelReads().ok());
    korvaclient::Event event;
    EXPECT_EQ(m_channel.readEvent(event, 10).code, STATUS_IO_TIMEOUT) << "the third event was dropped";
    ASSERT_TRUE(device().injectRaw(packet));
    run(5 * kMillisecond);
    EXPECT_EQ(m_channel.readEvent(event, 10).code, STATUS_IO_TIMEOUT) << "nothing buffers any more";
}

// Opening by link, as findDevices lists them, and a link that names nothing.
TEST_F(EventChannelClientTest, OpenByLink) {
    const std::vector<std::u16string> links = korvaclient::findDevices();
    ASSERT_EQ(links.size(), 1u);
    korvaclient::EventChannel channel;
    EXPECT_FALSE(channel.openLink(links[0] + u"x").ok());
    EXPECT_FALSE(channel.isOpen());
    EXPECT_EQ(channel.getDeviceInfo(*std::make_unique<tDeviceInfo>()).name(), "STATUS_INVALID_HANDLE");
    EXPECT_EQ(channel.open(1).name(), "STATUS_NO_SUCH_DEVICE");
    ASSERT_TRUE(channel.openLink(links[0]).ok());
    tDeviceInfo info{};
    EXPECT_TRUE(channel.getDeviceInfo(info).ok());
}

// Injected MIDI input longer than one message reaches the audio driver whole and in order, on the
// port it was given.
TEST_F(EventChannelClientTest, LongInjectedMidiReachesTheAudioDriverWhole) {
    ASSERT_NE(attachAudioDriver(), nullptr);
    Bytes bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t((i * 7) & 0x7F);
    ASSERT_TRUE(m_channel.injectMidiInput(0, bytes).ok());
    run(5 * kMillisecond);
    Bytes joined;
    for (const auto& m : m_audioDriver.m_midi) {
        EXPECT_EQ(m.nPort, 0);
        joined.insert(joined.end(), m.bytes.begin(), m.bytes.end());
    }
    EXPECT_EQ(m_audioDriver.m_midi.size(), 2u);
    EXPECT_EQ(joined, bytes);
}

}  // namespace
}  // namespace producttest
