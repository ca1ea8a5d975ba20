// The client library's event and command channel against the product driver and the device model:
// what it makes of records, time-outs and long MIDI, as an application sees it.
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

}  // namespace
}  // namespace producttest
