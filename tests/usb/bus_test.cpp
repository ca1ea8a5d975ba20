// The bus on its own: frame timing and isochronous scheduling, bulk, control and standard
// requests, removal with transfers in flight, and the fault knobs, on a plain event queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "control/bus.h"
#include "queuescheduler.h"
#include "testdevice.h"

namespace {

using simusb::Transfer;
using usbtest::Bytes;
using usbtest::QueueScheduler;
using usbtest::Xfer;

// Configures the device and picks setting 1, as a driver's bring-up does.
void selectSettingOne(QueueScheduler& sched, simusb::Bus& bus, simusb::PortId port) {
    // Sends both requests at once and lets the bus work through them in order. The Xfer objects
    // live on this stack frame, so both requests have to be finished before the function returns.
    Xfer config, setting;
    config.control(sched, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0);
    // Request type 0x01 addresses an interface: the value is the alternate setting, 1, and the
    // index is the interface, 0.
    setting.control(sched, 0x01, USB_REQUEST_SET_INTERFACE, 1, 0, 0);
    bus.submit(port, config.t);
    bus.submit(port, setting.t);
    // This is an absolute time, not a delay, so the helper belongs at the start of a test, while
    // the clock is still within the first frame.
    sched.runUntil(simusb::kFrameTime);
    ASSERT_EQ(config.t.status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(setting.t.status, USBD_STATUS_SUCCESS);
}

class BusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // plug returns 0 when it refuses a device, so 0 is never a usable port.
        port = bus.plug(dev);
        ASSERT_NE(port, 0);
        selectSettingOne(sched, bus, port);
        // Tests start in frame 5 with microframe 3 already begun. The frame counter and
        // late-packet tests depend on these exact numbers.
        sched.runUntil(5 * simusb::kFrameTime + 3 * simusb::kMicroframeTime + 100);  // mid-microframe
    }

    // The scheduler comes before the bus because members are built in declaration order and the
    // bus is given it on construction.
    QueueScheduler sched;
    simusb::Bus bus{sched};
    usbtest::TestDevice dev;
    simusb::PortId port = 0;
};

TEST_F(BusTest, FrameCounterCountsMillisecondsFromItsBaseAndWraps) {
    EXPECT_EQ(bus.frameNumber(), 5u);
    EXPECT_EQ(bus.microframe(), 3);
    // The base becomes the number of the current frame, whatever it was: frame 5 is now
    // 0xFFFFFFFE, the next is 0xFFFFFFFF and the one after that is 0.
    bus.setFrameBase(0xFFFFFFFE);
    EXPECT_EQ(bus.frameNumber(), 0xFFFFFFFEu);
    sched.runUntil(sched.now() + 2 * simusb::kFrameTime);
    EXPECT_EQ(bus.frameNumber(), 0u);
    // timeOf has to work across the wrap. The clock is in the seventh frame time, numbered 0, so
    // 0xFFFFFFFF is one frame back, at 6, and not four billion frames ahead.
    EXPECT_EQ(bus.timeOf(0, 0), 7 * simusb::kFrameTime);
    EXPECT_EQ(bus.timeOf(0xFFFFFFFF, 4), 6 * simusb::kFrameTime + 4 * simusb::kMicroframeTime);
}

TEST_F(BusTest, IsochronousInPacketsFollowTheirFramesAndCompleteAfterTheLastMicroframe) {
    // Far enough ahead that no packet is late. One packet goes in each microframe, so 16 packets
    // cover two frames and the second request begins where the first ends.
    const uint32_t start = bus.frameNumber() + 3;
    Xfer a, b;
    a.iso(sched, 0x82, start, 16, 1024);
    b.iso(sched, 0x82, start + 2, 16, 1024);  // back to back
    bus.submit(port, a.t);
    bus.submit(port, b.t);
    sched.runAll();

    ASSERT_EQ(a.completions, 1);
    ASSERT_EQ(b.completions, 1);
    // The last packet of the first request runs in microframe 7 of frame start + 1, so the request
    // completes as frame start + 2 begins.
    EXPECT_EQ(a.completedAt, bus.timeOf(start + 2, 0));
    EXPECT_EQ(b.completedAt, bus.timeOf(start + 4, 0));
    EXPECT_EQ(a.t.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(a.t.errorCount, 0u);
    // The device sends 24 bytes a packet, so the total counts what arrived, 384 bytes, and not the
    // 1024 bytes of room each packet had.
    EXPECT_EQ(a.t.actual, 16u * 24);
    ASSERT_EQ(dev.isoIns.size(), 32u);
    // Eight packets to a frame across both requests: packet 19, the fourth of the second request,
    // belongs to frame start + 2, microframe 3.
    for (uint32_t i = 0; i < 32; ++i) {
        EXPECT_EQ(dev.isoIns[i].frame, start + i / 8) << i;
        EXPECT_EQ(dev.isoIns[i].microframe, i % 8) << i;
    }
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(a.packets[i].Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(a.packets[i].Length, 24u);
        // Data stays at the offset of its packet and is not packed together, so packet 1 starts at
        // byte 1024 although packet 0 filled only 24 bytes. The first two bytes carry the frame
        // number, cut to 8 bits, and the microframe.
        EXPECT_EQ(a.data[i * 1024], static_cast<uint8_t>(start + i / 8));
        EXPECT_EQ(a.data[i * 1024 + 1], i % 8);
    }
}

// Shows two kinds of refusal: a start frame too far away fails the whole request as a bad start
// frame, while one within reach is judged packet by packet and fails as a whole when every packet
// is late.
TEST_F(BusTest, StartFramesThatArePastOrTooFarFailAsTheStackFailsThem) {
    // This is frame 5, so now - 1025 wraps to 0xFFFFFC04. The bus must take the distance between
    // frame numbers across the wrap, or it would see a frame far in the future.
    const uint32_t now = bus.frameNumber();  // microframe 3 of it has begun
    struct Case {
        const char* name;
        uint32_t start;
        USBD_STATUS urb;
        uint32_t errors;
        USBD_STATUS firstPacket;
    };
    const Case cases[] = {
        {"current frame: microframes 0..3 are late", now, USBD_STATUS_SUCCESS, 4,
         USBD_STATUS_ISO_NA_LATE_USBPORT},
        {"previous frame: every packet late", now - 1, USBD_STATUS_ISOCH_REQUEST_FAILED, 8,
         USBD_STATUS_ISO_NA_LATE_USBPORT},
        {"next frame: in time", now + 1, USBD_STATUS_SUCCESS, 0, USBD_STATUS_SUCCESS},
        {"1024 ahead: accepted", now + 1024, USBD_STATUS_SUCCESS, 0, USBD_STATUS_SUCCESS},
        {"1025 ahead: out of range", now + 1025, USBD_STATUS_BAD_START_FRAME, 8,
         USBD_STATUS_ISO_NOT_ACCESSED_BY_HW},
        {"1025 behind: out of range", now - 1025, USBD_STATUS_BAD_START_FRAME, 8,
         USBD_STATUS_ISO_NOT_ACCESSED_BY_HW},
    };
    // Sized once and not grown afterwards, because the bus works on these transfers until they
    // complete and they must not move.
    std::vector<Xfer> x(std::size(cases));
    // All cases are submitted before the clock moves, so each start frame is judged against the
    // same current frame.
    for (size_t i = 0; i < x.size(); ++i) {
        x[i].iso(sched, 0x82, cases[i].start, 8, 1024);
        bus.submit(port, x[i].t);
    }
    sched.runAll();
    for (size_t i = 0; i < x.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(x[i].completions, 1);
        EXPECT_EQ(x[i].t.status, cases[i].urb);
        EXPECT_EQ(x[i].t.errorCount, cases[i].errors);
        EXPECT_EQ(x[i].packets[0].Status, cases[i].firstPacket);
        // A failed packet must also report no data; the length of a good one depends on the device
        // and is not checked here.
        if (USBD_ERROR(cases[i].firstPacket)) {
            EXPECT_EQ(x[i].packets[0].Length, 0u);
        }
    }
    EXPECT_EQ(x[0].packets[4].Status, USBD_STATUS_SUCCESS);  // the rest of the current frame still runs
}

TEST_F(BusTest, IsochronousOutPacketsReachTheDeviceAtTheirMicroframe) {
    const uint32_t start = bus.frameNumber() + 2;
    Xfer out;
    out.iso(sched, 0x06, start, 8, 100);
    // Each byte holds the number of its 100-byte block, so the first byte of a packet tells where
    // in the buffer it was taken from: offset 600 gives 6 and offset 750 still gives 7.
    for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = static_cast<uint8_t>(i / 100);
    // A packet ends where the next one starts, and the last ends with the buffer. Moving this one
    // offset therefore changes two lengths, 750 - 600 and 800 - 750, and leaves the total at 800.
    out.packets[7].Offset = 750;  // packet 6 grows to 150 bytes, packet 7 shrinks to 50
    dev.isoOutMax = 1024;
    bus.submit(port, out.t);
    sched.runAll();
    ASSERT_EQ(dev.isoOuts.size(), 8u);
    for (uint8_t i = 0; i < 8; ++i) {
        EXPECT_EQ(dev.isoOuts[i].frame, start);
        EXPECT_EQ(dev.isoOuts[i].microframe, i);
        EXPECT_EQ(dev.isoOuts[i].data.front(), i);
    }
    EXPECT_EQ(dev.isoOuts[6].data.size(), 150u);
    EXPECT_EQ(dev.isoOuts[7].data.size(), 50u);
    EXPECT_EQ(out.t.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(out.t.actual, 800u);
}

TEST(BusOversize, PacketsAboveTheEndpointSizeGetAPacketError) {
    QueueScheduler sched;
    simusb::Bus bus{sched};
    usbtest::TestDevice dev;
    dev.isoOutMax = 64;
    const simusb::PortId port = bus.plug(dev);
    selectSettingOne(sched, bus, port);

    Xfer out;
    out.iso(sched, 0x06, bus.frameNumber() + 2, 8, 64);
    // Packet 1 shrinks to 63 bytes in turn, so packet 0 is the only one above 64.
    out.packets[1].Offset = 64 + 1;  // packet 0 is 65 bytes
    bus.submit(port, out.t);
    sched.runAll();
    EXPECT_EQ(out.packets[0].Status, USBD_STATUS_ISO_TD_ERROR);
    // Only the packet that is too large fails: the other seven still reach the device and the
    // request as a whole succeeds.
    EXPECT_EQ(out.t.errorCount, 1u);
    EXPECT_EQ(out.t.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(dev.isoOuts.size(), 7u);
}

// A setting change that keeps an isochronous endpoint with another packet size leaves its
// transfers on the bus; every packet after the change gets the new size's room, and the endpoints
// that went away end their transfers.
TEST(BusSettingChange, PacketsAfterTheChangeGetTheNewPacketSize) {
    QueueScheduler sched;
    simusb::Bus bus{sched};
    usbtest::TestDevice dev;
    // Setting 2 cuts the packet size of endpoint 0x82 from 1024 to 256 bytes.
    dev.isoInMaxSetting2 = 256;
    dev.isoInBytes = 1024;  // as much as the room allows
    const simusb::PortId port = bus.plug(dev);
    selectSettingOne(sched, bus, port);

    const uint32_t start = bus.frameNumber() + 2;
    Xfer in, out;
    in.iso(sched, 0x82, start, 16, 1024);
    out.iso(sched, 0x06, start, 16, 1024);
    bus.submit(port, in.t);
    bus.submit(port, out.t);
    // Stops just after microframe 3 has begun, so that the change comes in the middle of a running
    // request.
    sched.runUntil(bus.timeOf(start, 3) + 100);  // packets 0 to 3 are on the bus
    ASSERT_EQ(dev.isoIns.size(), 4u);
    Xfer smaller;
    smaller.control(sched, 0x01, USB_REQUEST_SET_INTERFACE, 2, 0, 0);
    bus.submit(port, smaller.t);
    sched.runAll();

    ASSERT_EQ(smaller.t.status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(in.completions, 1);
    EXPECT_EQ(in.t.status, USBD_STATUS_SUCCESS);
    ASSERT_EQ(dev.isoIns.size(), 16u);
    // 16, one past the last packet, stands for no change seen yet.
    size_t changedAt = 16;
    for (size_t i = 0; i < 16; ++i) {
        // The device fills whatever room it gets, so the size of its answer shows which packet
        // size applied. The first 256-byte packet marks the change; from there on each packet must
        // be 256 bytes, so going back to 1024 fails.
        const uint32_t room = dev.isoIns[i].data.size() == 256 ? 256 : 1024;
        if (room == 256 && changedAt == 16) changedAt = i;
        EXPECT_EQ(dev.isoIns[i].data.size(), i < changedAt ? 1024u : 256u) << i;
        EXPECT_EQ(in.packets[i].Length, room) << i;
    }
    // Four packets were on the bus before the request was even submitted, so the change cannot
    // come earlier than packet 4. The exact packet is left open, as it depends on how long the
    // control request takes.
    EXPECT_GE(changedAt, 4u);
    EXPECT_LT(changedAt, 8u);  // within the frame of the change
    // For example, a change at packet 5 gives 5 * 1024 + 11 * 256 = 7936 bytes.
    EXPECT_EQ(in.t.actual, 1024u * changedAt + 256u * (16 - changedAt));
    ASSERT_EQ(out.completions, 1);
    EXPECT_EQ(out.t.status, USBD_STATUS_CANCELED);  // 0x06 is not in setting 2
}

TEST_F(BusTest, MalformedIsochronousRequestsAreRefused) {
    struct Case {
        const char* name;
        uint32_t packets;
        int breakOffset;  // packet whose offset runs backwards, -1 none
    };
    // 12 packets are one and a half frames. 1032 packets are 129 whole frames, so it can only be
    // their number that is refused.
    const Case cases[] = {
        {"not whole frames", 12, -1}, {"too many packets", 1032, -1}, {"offsets fall", 8, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Xfer x;
        x.iso(sched, 0x82, bus.frameNumber() + 2, c.packets, 8);
        // The offsets then run 0, 8, 16, 0: packet 3 would start before packet 2, leaving packet 2
        // without a valid length.
        if (c.breakOffset >= 0) x.packets[c.breakOffset].Offset = 0;
        bus.submit(port, x.t);
        sched.runAll();
        EXPECT_EQ(x.completions, 1);
        EXPECT_EQ(x.t.status, USBD_STATUS_INVALID_PARAMETER);
    }
}

TEST_F(BusTest, BulkOutReachesTheDeviceAndBulkInReadsWaitForItsPackets) {
    Xfer out, in1, in2;
    out.bulk(sched, 0x01, {1, 2, 3});
    in1.bulk(sched, 0x81, Bytes(512));
    in2.bulk(sched, 0x81, Bytes(512));
    bus.submit(port, out.t);
    bus.submit(port, in1.t);
    bus.submit(port, in2.t);
    sched.runUntil(sched.now() + simusb::kFrameTime);
    ASSERT_THAT(dev.bulkOuts, ::testing::ElementsAre(Bytes{1, 2, 3}));
    EXPECT_EQ(out.t.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(in1.completions, 0);  // nothing queued yet: the reads stay pending

    // One packet of the device completes one read, the oldest, even though it fills only 2 of its
    // 512 bytes; the second read goes on waiting.
    dev.port->queueBulkIn(0x81, {9, 8});
    sched.runUntil(sched.now() + simusb::kFrameTime);
    EXPECT_EQ(in1.completions, 1);
    EXPECT_EQ(in1.t.actual, 2u);
    EXPECT_EQ(in1.data[0], 9);
    EXPECT_EQ(in2.completions, 0);

    dev.port->queueBulkIn(0x81, Bytes(513, 1));  // above the endpoint's size: babble
    sched.runUntil(sched.now() + simusb::kFrameTime);
    EXPECT_EQ(in2.t.status, USBD_STATUS_BABBLE_DETECTED);
}

TEST_F(BusTest, ABulkInEndpointThatNeverAnswersKeepsItsReadsUntilCancelled) {
    bus.setBulkInSilent(0x81, true);
    Xfer in;
    in.bulk(sched, 0x81, Bytes(512));
    bus.submit(port, in.t);
    // A packet is ready, so it is the silence setting and not a lack of data that keeps the read
    // pending.
    dev.port->queueBulkIn(0x81, {1});
    sched.runUntil(sched.now() + 100 * simusb::kFrameTime);
    EXPECT_EQ(in.completions, 0);
    // The first cancel takes the read back; the second finds nothing to cancel and returns false.
    // The read must still complete only once.
    EXPECT_TRUE(bus.cancel(in.t));
    EXPECT_FALSE(bus.cancel(in.t));
    sched.runAll();
    EXPECT_EQ(in.completions, 1);
    EXPECT_EQ(in.t.status, USBD_STATUS_CANCELED);
}

TEST_F(BusTest, StandardRequestsAreAnsweredFromTheDescriptors) {
    Xfer device, config, serial, missing, qualifier;
    // The high byte of the value is the descriptor type and the low byte its index: 0x0100 is the
    // device, 0x0200 the first configuration, 0x0303 string 3 and 0x0600 the device qualifier. For
    // strings the index field holds the language, 0x0409.
    device.control(sched, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 64);
    config.control(sched, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 9);
    serial.control(sched, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0303, 0x0409, 255);
    missing.control(sched, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0307, 0x0409, 255);
    qualifier.control(sched, 0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0600, 0, 10);
    for (Xfer* x : {&device, &config, &serial, &missing, &qualifier}) bus.submit(port, x->t);
    sched.runAll();
    EXPECT_EQ(device.t.actual, 18u);
    // Byte 8 is the low byte of the vendor id 0x1234, as USB fields are little-endian.
    EXPECT_EQ(device.data[8], 0x34);
    EXPECT_EQ(config.t.actual, 9u);  // a short read gets the header with wTotalLength
    // The total length of the whole block, 55, although only 9 bytes were asked for. A host reads
    // it here to know how much to request next.
    EXPECT_EQ(config.data[2], 9 + 18 + 28);
    // Two header bytes and six UTF-16 characters; the text therefore starts at byte 2.
    EXPECT_EQ(serial.t.actual, 14u);
    EXPECT_EQ(serial.data[2], 'S');
    EXPECT_EQ(missing.t.status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(qualifier.t.status, USBD_STATUS_STALL_PID);
    // The one entry in each list comes from the fixture's setup; the descriptor reads add nothing.
    EXPECT_THAT(dev.configurations, ::testing::ElementsAre(1));
    EXPECT_THAT(dev.interfaces, ::testing::ElementsAre(std::make_pair(uint8_t{0}, uint8_t{1})));
    EXPECT_TRUE(dev.controls.empty());  // none of these reached the device
}

TEST_F(BusTest, VendorRequestsReachTheDeviceAndItsAnswerIsCutToTheDataStage) {
    Xfer shortAnswer, longAnswer, stall, silent, out;
    // The two 0x10 requests take opposite sides of the limit: an answer of 3 bytes into a 16-byte
    // data stage stays at 3, while 40 bytes into an 8-byte stage are cut to 8.
    shortAnswer.control(sched, 0xC0, 0x10, 3, 7, 16);
    longAnswer.control(sched, 0xC0, 0x10, 40, 0, 8);
    stall.control(sched, 0xC0, 0x11, 0, 0, 4);
    silent.control(sched, 0x40, 0x12, 0, 0, 0);
    out.control(sched, 0x41, 0x20, 0x1234, 0x0001, 2);
    // Must be as long as the data stage of 2 bytes given in the line above.
    out.data = {0xAA, 0xBB};
    for (Xfer* x : {&shortAnswer, &longAnswer, &stall, &silent, &out}) bus.submit(port, x->t);
    sched.runUntil(sched.now() + 10 * simusb::kFrameTime);
    EXPECT_EQ(shortAnswer.t.actual, 3u);
    EXPECT_EQ(longAnswer.t.actual, 8u);
    EXPECT_EQ(stall.t.status, USBD_STATUS_STALL_PID);
    // The request without an answer stays open, yet the one submitted after it has completed: a
    // pending control request does not hold up the next.
    EXPECT_EQ(silent.completions, 0);
    EXPECT_EQ(out.t.status, USBD_STATUS_SUCCESS);
    // The device sees all five in the order of submission, including the one it stalls, so index 4
    // is the request with data.
    ASSERT_EQ(dev.controls.size(), 5u);
    EXPECT_EQ(dev.controls[0].wIndex, 7);
    EXPECT_EQ(dev.controls[4].wValue, 0x1234);
    EXPECT_EQ(dev.controlData[4], (Bytes{0xAA, 0xBB}));

    // Request 0x10 succeeded a moment ago, so a stall now can only come from this setting.
    bus.setControlStall([](const simusb::SetupPacket& s) { return s.bRequest == 0x10; });
    Xfer stalled;
    stalled.control(sched, 0xC0, 0x10, 3, 0, 16);
    bus.submit(port, stalled.t);
    sched.runUntil(sched.now() + simusb::kFrameTime);
    EXPECT_EQ(stalled.t.status, USBD_STATUS_STALL_PID);
    bus.unplug(port);  // ends the request the device never answered
    sched.runAll();
    EXPECT_EQ(silent.completions, 1);
}

TEST_F(BusTest, UnplugCompletesEveryTransferInFlightOnceAndRefusesNewOnes) {
    Xfer iso, bulkIn, late;
    iso.iso(sched, 0x82, bus.frameNumber() + 5, 16, 1024);
    bulkIn.bulk(sched, 0x81, Bytes(512));
    bus.submit(port, iso.t);
    bus.submit(port, bulkIn.t);
    // The request covers the sixteen microframes from frame + 5 on; at the start of frame + 6
    // eight of them have passed.
    sched.runUntil(bus.timeOf(bus.frameNumber() + 6, 0));  // the iso request is half done
    EXPECT_EQ(bus.inFlight(), 2u);
    bus.unplug(port);
    EXPECT_EQ(dev.unplugs, 1);
    late.bulk(sched, 0x01, {1});
    bus.submit(port, late.t);
    sched.runAll();
    for (Xfer* x : {&iso, &bulkIn, &late}) {
        EXPECT_EQ(x->completions, 1);
        // The half-finished request also ends as device gone, although part of its packets had
        // run, and so does the one submitted after the removal.
        EXPECT_EQ(x->t.status, USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(bus.inFlight(), 0u);
    EXPECT_TRUE(dev.bulkOuts.empty());
}

TEST_F(BusTest, FaultKnobsFailTheChosenTransfersAndPackets) {
    // The number picks the transfer on that endpoint: the first goes through and the second fails.
    bus.failTransfer(0x82, 2, USBD_STATUS_XACT_ERROR);
    // Called with the frame and the microframe; a success status means no fault. Both requests
    // start on a frame boundary, so microframe 5 is packet 5.
    bus.setIsoPacketFault(
        0x82, [](uint32_t, uint8_t uf) { return uf == 5 ? USBD_STATUS_CRC : USBD_STATUS_SUCCESS; });
    bus.setCompletionDelay(3 * simusb::kFrameTime);
    const uint32_t start = bus.frameNumber() + 2;
    Xfer first, second;
    first.iso(sched, 0x82, start, 8, 1024);
    second.iso(sched, 0x82, start + 1, 8, 1024);
    bus.submit(port, first.t);
    bus.submit(port, second.t);
    sched.runAll();
    EXPECT_EQ(first.t.status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(first.t.errorCount, 1u);
    EXPECT_EQ(first.packets[5].Status, USBD_STATUS_CRC);
    // One frame of packets ends at start + 1, and the delay puts the completion at start + 4.
    EXPECT_EQ(first.completedAt, bus.timeOf(start + 1, 0) + 3 * simusb::kFrameTime);
    EXPECT_EQ(second.t.status, USBD_STATUS_XACT_ERROR);
    // A failed transfer counts all 8 of its packets as errors, not just the one the packet fault
    // would hit.
    EXPECT_EQ(second.t.errorCount, 8u);
}

// A device plugged and pulled again and again: each plug gets a new id, and the bus keeps no record
// (endpoints, descriptors) of the ports whose device is gone.
TEST(BusPlug, AnUnpluggedPortIsReleasedAndItsIdNeverGivenAgain) {
    QueueScheduler sched;
    simusb::Bus bus{sched};
    usbtest::TestDevice dev;
    std::set<simusb::PortId> ids;
    simusb::PortId last = 0;
    for (int i = 0; i < 100; ++i) {
        last = bus.plug(dev);
        ASSERT_NE(last, 0);
        ids.insert(last);
        Xfer config;
        config.control(sched, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0);
        bus.submit(last, config.t);
        sched.runUntil(sched.now() + simusb::kFrameTime);
        ASSERT_EQ(config.t.status, USBD_STATUS_SUCCESS);
        Xfer pending;
        pending.bulk(sched, 0x81, Bytes(512));
        bus.submit(last, pending.t);
        // The read is still waiting at this point, so the port has to be released while a transfer
        // is in flight. The run that follows must deliver its completion before pending goes out
        // of scope at the end of the pass.
        bus.unplug(last);
        sched.runAll();
        ASSERT_EQ(pending.completions, 1);
        // Checked on each pass, so records that pile up fail at once. One may still be held after
        // an unplug.
        EXPECT_LE(bus.portsHeld(), 1u);
    }
    // A set drops duplicates, so 100 entries prove that no id was given twice.
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_FALSE(bus.connected(last));
    // A request to a port long gone still completes once, as for a device that is gone.
    Xfer late;
    late.bulk(sched, 0x01, {1});
    // The set is ordered, so this is the lowest id, taken from the early plugs and long released.
    bus.submit(*ids.begin(), late.t);
    sched.runAll();
    EXPECT_EQ(late.completions, 1);
    EXPECT_EQ(late.t.status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(bus.device(*ids.begin()), nullptr);
    // Ids go on counting from the last one given, even though no port is in use.
    EXPECT_EQ(bus.plug(dev), last + 1);
    EXPECT_EQ(bus.portsHeld(), 1u);
}

TEST(BusPlug, ReportsTheHardwareIdAndRefusesUnusableDescriptors) {
    QueueScheduler sched;
    simusb::Bus bus{sched};
    std::vector<std::u16string> arrivals;
    int removals = 0;
    bus.onArrival = [&](simusb::PortId, const std::u16string& id) { arrivals.push_back(id); };
    bus.onRemoval = [&](simusb::PortId) { ++removals; };
    usbtest::TestDevice dev;
    const simusb::PortId port = bus.plug(dev);
    ASSERT_NE(port, 0);
    // The new id only shows if the bus reads the descriptors again, so reenumerate must act as a
    // removal followed by a fresh arrival, with one removal and a second plug reported.
    dev.productId = 0x9ABC;
    const simusb::PortId again = bus.reenumerate(port);
    EXPECT_NE(again, 0);
    EXPECT_THAT(arrivals, ::testing::ElementsAre(u"USB\\VID_1234&PID_5678", u"USB\\VID_1234&PID_9ABC"));
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(dev.plugs, 2);

    // A configuration block whose endpoint descriptor runs past wTotalLength.
    struct Broken : usbtest::TestDevice {
        Bytes configurationDescriptor(uint8_t) override {
            // The total length of 16 matches the bytes returned, but after the 9-byte header only
            // 7 are left for a descriptor that gives its own length as 9. A parser that trusted
            // that length would read past the end.
            return {9, 2, 16, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0};
        }
    } broken;
    EXPECT_EQ(bus.plug(broken), 0);
    // The descriptors are checked before the device is told it is plugged in, so a refused device
    // never hears of the attempt.
    EXPECT_EQ(broken.plugs, 0);
}

}  // namespace
