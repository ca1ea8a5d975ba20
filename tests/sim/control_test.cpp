// The control protocol of the simulated interface on its bulk pipes: features,
// streaming configuration, MIDI both ways, events and fault knobs.
#include <gtest/gtest.h>

#include "device/korvadevice.h"
#include "fakeport.h"

using namespace korvasim;
using namespace simtest;

namespace {

class ControlTest : public ::testing::Test {
  protected:
    ControlTest() : port(dev) { selectStreamingSetting(dev); }

    // Sends one message and returns what the device answered within 10 ms.
    std::vector<simusb::Bytes> send(const simusb::Bytes& message) {
        dev.bulkOut(0x01, message);
        port.run(100000);
        return port.take();
    }

    KorvaDevice dev;
    FakePort port;
};

TEST_F(ControlTest, FeaturesReplyCarriesPortCountsAndLatencies) {
    DeviceConfig cfg;
    cfg.midiOutPorts = 2;
    cfg.midiInPorts = 3;
    cfg.outputLatency = 30;
    cfg.inputLatency = 10;
    KorvaDevice d(cfg);
    FakePort p(d);
    selectStreamingSetting(d);
    d.bulkOut(0x01, simusb::Bytes{0x01});
    EXPECT_TRUE(p.take().empty());  // the reply comes after the device's reply delay
    p.run(cfg.replyDelay);
    const auto replies = p.take();
    ASSERT_EQ(replies.size(), 1u);
    const simusb::Bytes& f = replies[0];
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[0], 0x01);
    EXPECT_EQ(f[12], 2);
    EXPECT_EQ(f[13], 3);
    // What the driver derives: (b9 + b11) / 2 input and (b8 + b10) / 2 output latency.
    EXPECT_EQ((f[9] + f[11]) / 2, 10);
    EXPECT_EQ((f[8] + f[10]) / 2, 30);
}

// Every wire format at every rate with the host's packet size (bytes per sample x 4 channels x k),
// and none with a size that cannot carry a microframe's frames in that format; the features reply
// names the format.
TEST(DeviceControl, StreamingCommandAcceptsEveryFormatAndRateWithTheHostsPacketSize) {
    struct Rate {
        uint8_t code;
        uint32_t rate;
        unsigned k;
    };
    const Rate rates[] = {{0, 44100, 7}, {1, 48000, 7}, {4, 88200, 13}, {2, 96000, 14}, {3, 192000, 27}};
    for (const simwire::Format format : {simwire::Format::Korva0, simwire::Format::Korva2,
                                         simwire::Format::Korva3, simwire::Format::PCM24}) {
        DeviceConfig config;
        config.wireFormat = format;
        KorvaDevice dev(config);
        FakePort p(dev);
        selectStreamingSetting(dev);
        auto send = [&](simusb::Bytes m) {
            dev.bulkOut(0x01, m);
            p.run(100000);
            return p.take();
        };
        const auto f = send({0x01});
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0][6], uint8_t(format));
        const unsigned bytesPerSample = format == simwire::Format::Korva0 ? 3 : 4;
        for (const Rate& r : rates) {
            SCOPED_TRACE(testing::Message() << "format " << unsigned(format) << ", " << r.rate << " Hz");
            const auto packet = uint16_t(bytesPerSample * 4 * r.k);
            EXPECT_EQ(send({0x09, r.code, 0x02, uint8_t(packet), uint8_t(packet >> 8), 0x01}),
                      (std::vector<simusb::Bytes>{{0x09, 0x01}}));
            EXPECT_EQ(dev.audio().sampleRate(), r.rate);
            EXPECT_EQ(dev.audio().frameBytes(), simwire::frameBytes(format, 4));
            EXPECT_EQ(send({0x09, 0xFF, 0, 0, 0, 0x01}), (std::vector<simusb::Bytes>{{0x09, 0x01}}));
            EXPECT_FALSE(dev.audio().streaming());
            // One byte short of the most frames a microframe carries.
            const auto small = uint16_t(simwire::frameBytes(format, 4) * ((r.rate + 7999) / 8000) - 1);
            EXPECT_EQ(send({0x09, r.code, 0x02, uint8_t(small), uint8_t(small >> 8), 0x01}),
                      (std::vector<simusb::Bytes>{{0x09, 0x00}}));
            EXPECT_FALSE(dev.audio().streaming());
        }
        // A format set while a stream runs waits for the next streaming command.
        ASSERT_EQ(send({0x09, 0x01, 0x02, 0x70, 0x00, 0x01}), (std::vector<simusb::Bytes>{{0x09, 0x01}}));
        dev.audio().setWireFormat(format == simwire::Format::Korva0 ? simwire::Format::PCM24
                                                                    : simwire::Format::Korva0);
        EXPECT_EQ(dev.audio().frameBytes(), simwire::frameBytes(format, 4));
        ASSERT_EQ(send({0x09, 0x01, 0x02, 0x70, 0x00, 0x01}), (std::vector<simusb::Bytes>{{0x09, 0x01}}));
        EXPECT_NE(dev.audio().frameBytes(), simwire::frameBytes(format, 4));
    }
}

TEST_F(ControlTest, StreamingCommandRejectsWhatTheDeviceCannotTake) {
    const std::vector<simusb::Bytes> bad = {
        {0x09, 0x05, 0x02, 0x70, 0x00, 0x01},  // no such rate code
        {0x09, 0x03, 0x02, 0x70, 0x00, 0x01},  // 112 bytes cannot carry 24 frames a microframe
        {0x09, 0x01, 0x02, 0x01, 0x02, 0x01},  // 513 bytes: more than the device takes
        {0x09, 0x01, 0x00, 0x70, 0x00, 0x01},  // byte 2 is always 2
        {0x09, 0x01, 0x02, 0x70, 0x00, 0x00},  // and byte 5 always 1
        {0x09, 0x01, 0x02, 0x70, 0x00},        // short message
    };
    for (const simusb::Bytes& m : bad) {
        EXPECT_EQ(send(m), (std::vector<simusb::Bytes>{{0x09, 0x00}}));
        EXPECT_FALSE(dev.audio().streaming());
    }
    // A stop with a wrong last byte is refused too and leaves the stream running.
    ASSERT_EQ(send({0x09, 0x01, 0x02, 0x70, 0x00, 0x01}), (std::vector<simusb::Bytes>{{0x09, 0x01}}));
    EXPECT_EQ(send({0x09, 0xFF, 0, 0, 0, 0x02}), (std::vector<simusb::Bytes>{{0x09, 0x00}}));
    EXPECT_TRUE(dev.audio().streaming());
    EXPECT_EQ(dev.controlCounters().malformed, bad.size() + 1);
}

TEST_F(ControlTest, MalformedAndUnknownMessagesAreCountedAndIgnored) {
    const std::vector<simusb::Bytes> malformed = {
        {},                        // empty transfer
        {0x01, 0x00},              // features with a payload
        {0x07, 0x01, 0x01, 0x90},  // MIDI to port 1 of 1
        {0x07, 0x00, 0x03, 0x90},  // MIDI count larger than the bytes
        {0x07, 0x00},              // MIDI without count
        {0x05, 0x01},              // control without value
    };
    for (const simusb::Bytes& m : malformed) EXPECT_TRUE(send(m).empty());
    for (uint8_t unknown : {0x02, 0x03, 0x04, 0x06, 0x0A, 0x15, 0x1F, 0x20, 0xFF}) {
        EXPECT_TRUE(send({unknown, 1, 2}).empty());
    }
    dev.bulkOut(0x02, simusb::Bytes{0x01});  // not the command endpoint
    EXPECT_EQ(dev.controlCounters().malformed, malformed.size() + 1);
    EXPECT_EQ(dev.controlCounters().unknown, 9u);
    EXPECT_TRUE(dev.midiOut().empty());
    EXPECT_EQ(dev.controlCounters().commands, 0u);
}

TEST_F(ControlTest, OtherClassedCommandsBehaveAsDocumented) {
    // Status (0x00) answers with the streaming state and the release.
    const auto status = send({0x00});
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].size(), 8u);
    EXPECT_EQ(status[0][1], 0);
    EXPECT_EQ(status[0][2], 0xFF);
    // 0x05 sets a control, 0x0B toggles identify; neither answers.
    EXPECT_TRUE(send({0x05, 0x03, 0x42}).empty());
    EXPECT_EQ(dev.controlValue(3), 0x42);
    EXPECT_TRUE(send({0x0B}).empty());
    EXPECT_TRUE(dev.identifying());
    // The other with-reply bytes echo the message; the other send-only bytes are taken silently.
    for (uint8_t c : {13, 16, 18, 20}) EXPECT_EQ(send({c, 7, 8}), (std::vector<simusb::Bytes>{{c, 7, 8}}));
    for (uint8_t c : {8, 12, 14, 15, 17, 19}) EXPECT_TRUE(send({c, 1}).empty());
    EXPECT_EQ(dev.controlCounters().malformed + dev.controlCounters().unknown, 0u);
}

TEST_F(ControlTest, MidiOutReachesTheSink) {
    EXPECT_TRUE(send({0x07, 0x00, 0x03, 0x90, 0x40, 0x7F}).empty());
    simusb::Bytes longest{0x07, 0x00, 61};
    longest.resize(64, 0xF8);
    send(longest);
    ASSERT_EQ(dev.midiOut().size(), 2u);
    EXPECT_EQ(dev.midiOut()[0].port, 0);
    EXPECT_EQ(dev.midiOut()[0].bytes, (std::vector<uint8_t>{0x90, 0x40, 0x7F}));
    EXPECT_EQ(dev.midiOut()[1].bytes.size(), 61u);
    simusb::Bytes tooLong{0x07, 0x00, 62};
    tooLong.resize(65, 0xF8);
    send(tooLong);
    EXPECT_EQ(dev.midiOut().size(), 2u);
}

TEST_F(ControlTest, MidiInputAndEventsAreSentAsMessages) {
    std::vector<uint8_t> midi(70, 0xF8);
    midi[0] = 0x90;
    ASSERT_TRUE(dev.injectMidiInput(0, midi));
    const auto packets = port.take();
    ASSERT_EQ(packets.size(), 2u);  // at most 61 MIDI bytes a message
    EXPECT_EQ(packets[0].size(), 64u);
    EXPECT_EQ((simusb::Bytes{packets[0][0], packets[0][1], packets[0][2], packets[0][3]}),
              (simusb::Bytes{0x06, 0x00, 61, 0x90}));
    EXPECT_EQ(packets[1].size(), 3u + 9u);
    EXPECT_EQ(packets[1][2], 9);

    EXPECT_FALSE(dev.injectMidiInput(1, midi));  // the device has one input port
    for (uint8_t code : {2, 3, 4}) {
        ASSERT_TRUE(dev.injectEvent(code, std::vector<uint8_t>{1, 0x7F}));
        EXPECT_EQ(port.take(), (std::vector<simusb::Bytes>{{code, 1, 0x7F}}));
    }
    EXPECT_FALSE(dev.injectEvent(6, std::vector<uint8_t>{1}));
    EXPECT_FALSE(dev.injectRaw(std::vector<uint8_t>(513, 0)));
    // Nothing is sent before the host has selected the streaming setting.
    dev.setInterface(0, 0);
    EXPECT_FALSE(dev.injectEvent(2, std::vector<uint8_t>{1}));
}

TEST_F(ControlTest, FaultKnobsSpoilTheNextReplies) {
    dev.setReplyFault(ReplyFault::Drop, 1);
    EXPECT_TRUE(send({0x01}).empty());
    EXPECT_EQ(send({0x01}).at(0).size(), 15u);  // only one was spoiled
    dev.setReplyFault(ReplyFault::Truncate, 1);
    EXPECT_EQ(send({0x01}), (std::vector<simusb::Bytes>{{0x01}}));
    dev.setReplyFault(ReplyFault::Garble, 1);
    EXPECT_EQ(send({0x09, 0xFF, 0, 0, 0, 1}), (std::vector<simusb::Bytes>{{0xEE, 0x01}}));
    EXPECT_EQ(dev.controlCounters().repliesSpoiled, 3u);

    dev.setReplyDelay(400 * 10000);  // 400 ms
    dev.bulkOut(0x01, simusb::Bytes{0x01});
    port.run(399 * 10000);
    EXPECT_TRUE(port.take().empty());
    port.run(10000);
    EXPECT_EQ(port.take().size(), 1u);
}

TEST_F(ControlTest, RepliesOfAnEarlierConnectionAreNotSent) {
    dev.bulkOut(0x01, simusb::Bytes{0x01});
    port.reenumerate();
    selectStreamingSetting(dev);
    port.run(100000);
    EXPECT_TRUE(port.take().empty());
}

TEST_F(ControlTest, CpuInResetAnswersNothing) {
    const uint8_t reset = 1;
    ASSERT_EQ(vendorWrite(dev, 0xE600, {&reset, 1}), simusb::ControlResult::Ack);
    EXPECT_TRUE(send({0x01}).empty());
    EXPECT_EQ(dev.controlCounters().whileInReset, 1u);
    EXPECT_FALSE(dev.injectEvent(2, std::vector<uint8_t>{1}));
}

}  // namespace
