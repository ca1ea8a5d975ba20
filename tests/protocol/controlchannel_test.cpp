// The control channel against the device model: the streaming command at every rate and wire
// format, the device's answer to it, the features reply in its cut and short forms, the 500 ms
// time-out with the late reply going on to the event path, and a failed write.
#include <cstring>

#include "protocolfixture.h"

namespace protocoltest {
namespace {

using Bytes = std::vector<uint8_t>;
using kmachine::kMillisecond;

class ControlChannel : public ProtocolFixture {
  protected:
    void SetUp() override {
        ProtocolFixture::SetUp();
        bringUp();
        takeOutput();
    }
};

TEST_F(ControlChannel, TheStreamingCommandCarriesRateCodeAndPacketSize) {
    struct Case {
        tStreamFormat format;
        Bytes command;
        NTSTATUS status;  // the device model takes packet sizes from 16 bytes x the frames of a microframe
    } cases[] = {
        {{44100, 2, 4, 4}, {0x09, 0x00, 0x02, 0x70, 0x00, 0x01}, STATUS_SUCCESS},  // 4 x 4 x 7 = 112
        {{48000, 2, 4, 4}, {0x09, 0x01, 0x02, 0x70, 0x00, 0x01}, STATUS_SUCCESS},
        {{88200, 2, 4, 4}, {0x09, 0x04, 0x02, 0xD0, 0x00, 0x01}, STATUS_SUCCESS},            // k = 13: 208
        {{96000, 0, 4, 4}, {0x09, 0x02, 0x02, 0xA8, 0x00, 0x01}, STATUS_INVALID_PARAMETER},  // 3 x 4 x 14
        {{192000, 2, 4, 4}, {0x09, 0x03, 0x02, 0xB0, 0x01, 0x01}, STATUS_SUCCESS},           // 432
        {{192000, 2, 4, 8}, {0x09, 0x03, 0x02, 0x00, 0x02, 0x01}, STATUS_SUCCESS},   // 864 sent as 512
        {{48000, 129, 4, 4}, {0x09, 0x01, 0x02, 0x70, 0x00, 0x01}, STATUS_SUCCESS},  // PCM24: 4 bytes
        {{44100, 3, 4, 2}, {0x09, 0x00, 0x02, 0x38, 0x00, 0x01}, STATUS_INVALID_PARAMETER},  // 56
    };
    std::vector<Bytes> expected = {{0x01}};  // the features command of the start
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.command));
        EXPECT_EQ(device().startAudioStreamingOnDevice(c.format), c.status);
        const std::string output = takeOutput();
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(output, "");
            EXPECT_EQ(m_pModel->audio().sampleRate(), c.format.m_nSampleRate);
        } else {
            EXPECT_EQ(output,
                      "QV::Korva::USBDevice::startAudioStreamingOnDevice: failed to configure device, reply "
                      "0x09 0x00\n");
        }
        expected.push_back(c.command);
    }

    // A rate without a code is refused before anything is sent.
    EXPECT_EQ(device().startAudioStreamingOnDevice({32000, 2, 4, 4}), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(takeOutput(), "");

    EXPECT_EQ(device().stopAudioStreamingOnDevice(), STATUS_SUCCESS);
    EXPECT_FALSE(m_pModel->audio().streaming());
    expected.push_back({0x09, 0xFF, 0x00, 0x00, 0x00, 0x01});

    EXPECT_EQ(bulkOutMessages(trace()), expected);
}

TEST_F(ControlChannel, NoReplyWithinHalfASecondTimesOutAndTheLateReplyGoesToTheEventPath) {
    m_pModel->setReplyDelay(600 * kMillisecond);
    QV::Korva::tDeviceFeatures features;
    std::memset(&features, 0xEE, sizeof(features));
    const kmachine::Time start = machine().now();
    EXPECT_EQ(device().readDeviceFeatures(&features), STATUS_IO_TIMEOUT);
    // Half a second after the command went out, well before the reply.
    EXPECT_GE(machine().now() - start, 500 * kMillisecond);
    EXPECT_LT(machine().now() - start, 600 * kMillisecond);
    EXPECT_EQ(takeOutput(),
              "QV::Korva::USBDevice::sendInternalCommand: KeWaitForSingleObject() failed with status 102 "
              "(TIMEOUT)!\n");
    EXPECT_FALSE(device().protocolSnapshot().m_bReplyPending) << "nothing is pending any more";

    run(200 * kMillisecond);
    ASSERT_EQ(g_world.eventPackets.size(), 1u);
    EXPECT_EQ(g_world.eventPackets[0].size(), 15u);
    EXPECT_EQ(g_world.eventPackets[0][0], 0x01);
    for (UCHAR b : features.m_arrBytes)
        EXPECT_EQ(b, 0xEE) << "the late reply never reaches the caller's buffer";

    // The channel is idle again: the next command gets its own reply, and a packet that arrives
    // while nothing is pending goes on to the event path whatever its first byte.
    m_pModel->setReplyDelay(2000);
    EXPECT_EQ(device().readDeviceFeatures(&features), STATUS_SUCCESS);
    EXPECT_EQ(features.m_arrBytes[0], 0x01);
    ASSERT_TRUE(m_pModel->injectRaw(Bytes{0x09, 0x01}));
    run(1 * kMillisecond);
    ASSERT_EQ(g_world.eventPackets.size(), 2u);
    EXPECT_EQ(g_world.eventPackets[1], (Bytes{0x09, 0x01}));
}

// A reply too late for its timed-out command, then new commands: the late reply arrives while the
// next command (another code) waits and is not taken for its reply; that command returns with its
// own. The command after it, whose reply never comes, times out rather than returning at once.
TEST_F(ControlChannel, AfterATimedOutCommandTheNextOnesReturnOnlyTheirOwnReplies) {
    m_pModel->setReplyDelay(600 * kMillisecond);
    QV::Korva::tDeviceFeatures features;
    std::memset(&features, 0xEE, sizeof(features));
    ASSERT_EQ(device().readDeviceFeatures(&features), STATUS_IO_TIMEOUT);
    const kmachine::Time timedOut = machine().now();

    // The late features reply comes about 100 ms from now, the streaming reply about 200 ms.
    m_pModel->setReplyDelay(200 * kMillisecond);
    EXPECT_EQ(device().startAudioStreamingOnDevice({48000, 2, 4, 4}), STATUS_SUCCESS);
    EXPECT_GE(machine().now() - timedOut, 200 * kMillisecond) << "returned with its own reply";
    EXPECT_TRUE(m_pModel->audio().streaming());
    ASSERT_EQ(g_world.eventPackets.size(), 1u);
    EXPECT_EQ(g_world.eventPackets[0][0], 0x01) << "the late reply went on to the event path";
    for (UCHAR b : features.m_arrBytes) EXPECT_EQ(b, 0xEE);

    m_pModel->setReplyDelay(2000);
    m_pModel->setReplyFault(korvasim::ReplyFault::Drop, 1);
    const kmachine::Time start = machine().now();
    EXPECT_EQ(device().readDeviceFeatures(&features), STATUS_IO_TIMEOUT);
    EXPECT_GE(machine().now() - start, 500 * kMillisecond);
    for (UCHAR b : features.m_arrBytes) EXPECT_EQ(b, 0xEE);
    takeOutput();
}

TEST_F(ControlChannel, TheFeaturesReplyIsCutToFifteenBytesAndAShortOneLeavesTheRest) {
    Bytes twenty(20);
    for (size_t i = 0; i < twenty.size(); ++i) twenty[i] = uint8_t(i == 0 ? 0x01 : 0x40 + i);
    struct Case {
        const char* name;
        korvasim::ReplyFault fault;
        Bytes injected;  // sent in place of the device's own reply
        size_t nStored;  // leading bytes of the reply that land in the record
    } cases[] = {
        {"code byte only", korvasim::ReplyFault::Truncate, {}, 1},
        {"ten bytes", korvasim::ReplyFault::Drop, Bytes(twenty.begin(), twenty.begin() + 10), 10},
        {"twenty bytes", korvasim::ReplyFault::Drop, twenty, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_pModel->setReplyFault(c.fault, 1);
        if (!c.injected.empty()) {
            machine().postAfter(1 * kMillisecond, PASSIVE_LEVEL, "features reply",
                                [this, &c] { EXPECT_TRUE(m_pModel->injectRaw(c.injected)); });
        }
        // The bytes after the record show a reply copied beyond it.
        struct {
            QV::Korva::tDeviceFeatures features;
            uint8_t after[8];
        } record;
        std::memset(&record, 0xAA, sizeof(record));
        ASSERT_EQ(device().readDeviceFeatures(&record.features), STATUS_SUCCESS);
        const Bytes reply = c.injected.empty() ? Bytes{0x01} : c.injected;
        for (size_t i = 0; i < 15; ++i)
            EXPECT_EQ(record.features.m_arrBytes[i], i < c.nStored ? reply[i] : 0xAA) << "byte " << i;
        for (uint8_t b : record.after) EXPECT_EQ(b, 0xAA) << "nothing written past the record";
    }
    EXPECT_TRUE(g_world.eventPackets.empty());
}

TEST_F(ControlChannel, AFailedWriteReturnsItsStatusAndLeavesTheChannelIdle) {
    m_pBus->failTransfer(0x01, 1, USBD_STATUS_STALL_PID);
    QV::Korva::tDeviceFeatures features = {};
    const NTSTATUS status = device().readDeviceFeatures(&features);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_NE(takeOutput().find("QV::Korva::USBDevice::sendControlMessage: UsbTargetPipeWriteSynchronously() "
                                "failed with status"),
              std::string::npos);
    EXPECT_FALSE(device().protocolSnapshot().m_bReplyPending);
    EXPECT_EQ(device().protocolSnapshot().m_nPendingCommand, 0);

    // A reply with the command's byte that arrives now is an event, not a reply.
    ASSERT_TRUE(m_pModel->injectRaw(Bytes{0x01, 0x02}));
    run(1 * kMillisecond);
    EXPECT_EQ(g_world.eventPackets, std::vector<Bytes>{Bytes({0x01, 0x02})});
    EXPECT_EQ(features.m_arrBytes[0], 0x00);

    m_pBus->resetEndpoint(m_port, 0x01);
    EXPECT_EQ(device().readDeviceFeatures(&features), STATUS_SUCCESS);
    EXPECT_EQ(features.m_arrBytes[0], 0x01);
}

}  // namespace
}  // namespace protocoltest
