// The simulated interface on the simulated bus, driven as a host stack would
// drive it: enumeration, firmware upload through vendor requests and the
// re-enumeration that follows, the features command and isochronous streaming.
#include <gtest/gtest.h>

#include <map>

#include "control/bus.h"
#include "device/korvadevice.h"
#include "hostcodec.h"
#include "korva_build_ids.h"
#include "korva_firmware.h"

using namespace korvasim;

namespace {

// The machine's time base reduced to what the bus needs.
class TestScheduler : public simusb::Scheduler {
  public:
    // Simulated time moves only inside runUntil(), so a callback sees a fixed now() for as long as
    // it runs.
    int64_t now() const override { return m_now; }
    uint64_t post(int64_t at, const char*, std::function<void()> fn) override {
        // Ids start at 1 and only grow. As the second half of the key they make events with equal
        // times run in the order they were posted. A time already past is raised to now, so the
        // clock can't step back.
        const uint64_t id = ++m_nextId;
        m_events.emplace(std::make_pair(std::max(at, m_now), id), std::move(fn));
        return id;
    }
    void cancel(uint64_t id) override {
        // The key leads with the time, which the caller doesn't pass, so the id is found by a
        // scan. An id that has already run or was not posted changes nothing.
        for (auto it = m_events.begin(); it != m_events.end(); ++it) {
            if (it->first.second == id) {
                m_events.erase(it);
                return;
            }
        }
    }
    // The predicate never holds, so this runs all events due within the duration, including ones
    // they post, and leaves the clock exactly at the end.
    void runFor(int64_t duration) {
        runUntil(m_now + duration, [] { return false; });
    }
    // Runs events until done() holds or the time limit passes; true when done.
    bool runUntil(int64_t limit, const std::function<bool()>& done) {
        // The limit is an absolute time, and an event due exactly at it still runs. When done()
        // turns true early, the clock stays at the last event's time instead of moving on to the
        // limit.
        while (!done()) {
            if (m_events.empty() || m_events.begin()->first.first > limit) {
                m_now = std::max(m_now, limit);
                return done();
            }
            // The event leaves the map before it is called, so its callback may post or cancel
            // without touching a live iterator. The clock is set first, so delays the callback
            // adds count from the event's own time.
            auto node = m_events.extract(m_events.begin());
            m_now = node.key().first;
            node.mapped()();
        }
        return true;
    }

  private:
    int64_t m_now = 0;
    uint64_t m_nextId = 0;
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> m_events;
};

// Holds one device plugged into one bus. The helpers submit to the current port, so a test that
// makes the device re-enumerate has to store the new id in port before it uses them again.
class BusTest : public ::testing::Test {
  protected:
    BusTest() : bus(sched) {
        // Set before plug(), which reports the arrival without the scheduler running; set later,
        // the first arrival would be missed.
        bus.onArrival = [this](simusb::PortId id, const std::u16string& hw) {
            arrivals.emplace_back(id, std::string(hw.begin(), hw.end()));
        };
        port = bus.plug(dev);
    }

    // One transfer submitted and run to its completion (at most 1 s).
    simusb::Transfer& run(simusb::Transfer& t) {
        // The flag lives on this stack frame and the transfer points at it, so the transfer has to
        // complete before run() returns. Times are in 100 ns units.
        bool done = false;
        t.done = [](simusb::Transfer&, void* c) { *static_cast<bool*>(c) = true; };
        t.context = &done;
        bus.submit(port, t);
        EXPECT_TRUE(sched.runUntil(sched.now() + 10'000'000, [&] { return done; }));
        return t;
    }
    USBD_STATUS control(simusb::SetupPacket setup, std::vector<uint8_t>& data) {
        // For a request that sends data the caller fills wLength bytes beforehand, and this resize
        // keeps them. For one that reads, it makes the room, and the resize at the end trims to
        // what arrived.
        data.resize(setup.wLength);
        simusb::Transfer t;
        t.type = simusb::Transfer::Type::Control;
        t.buffer = data.data();
        t.length = setup.wLength;
        t.setup = setup;
        run(t);
        data.resize(t.actual);
        return t.status;
    }
    std::vector<uint8_t> descriptor(uint8_t type, uint8_t index, uint16_t language = 0) {
        std::vector<uint8_t> d;
        // The request value carries the type in the high byte and the index in the low one: string
        // 2 is 0x0302. 255 is only an upper bound, as the device answers with the descriptor's
        // real length.
        EXPECT_EQ(control({0x80, 6, static_cast<uint16_t>(type << 8 | index), language, 255}, d),
                  USBD_STATUS_SUCCESS);
        return d;
    }
    // The bulk and isochronous pipes exist only in setting 1 of interface 0, so this comes before
    // command() or streaming, and again after each re-enumeration.
    void selectSetting1() {
        std::vector<uint8_t> none;
        ASSERT_EQ(control({0x00, 9, 1, 0, 0}, none), USBD_STATUS_SUCCESS);
        ASSERT_EQ(control({0x01, 11, 1, 0, 0}, none), USBD_STATUS_SUCCESS);
    }
    // Use only with messages that get an answer: the IN transfer waits for the reply, and without
    // one run() fails at its time limit.
    std::vector<uint8_t> command(std::vector<uint8_t> message) {
        simusb::Transfer out;
        out.endpoint = 0x01;
        out.buffer = message.data();
        out.length = static_cast<uint32_t>(message.size());
        EXPECT_EQ(run(out).status, USBD_STATUS_SUCCESS);
        std::vector<uint8_t> reply(512);
        simusb::Transfer in;
        in.endpoint = 0x81;
        in.buffer = reply.data();
        in.length = 512;
        EXPECT_EQ(run(in).status, USBD_STATUS_SUCCESS);
        reply.resize(in.actual);
        return reply;
    }

    TestScheduler sched;
    KorvaDevice dev;  // outlives the bus, which unplugs it when it goes
    simusb::Bus bus;
    simusb::PortId port = 0;
    std::vector<std::pair<simusb::PortId, std::string>> arrivals;
};

// Skips the length and type bytes and keeps the low byte of each UTF-16 unit, which is enough for
// ASCII. A descriptor with no characters gives an empty string.
std::string text(const std::vector<uint8_t>& d) {
    std::string s;
    for (size_t i = 2; i + 1 < d.size(); i += 2) s.push_back(static_cast<char>(d[i]));
    return s;
}
// Low byte first: 0x34, 0x12 reads as 0x1234. The caller makes sure that at + 1 is inside the
// data.
uint16_t le16(const std::vector<uint8_t>& d, size_t at) {
    return static_cast<uint16_t>(d[at] | d[at + 1] << 8);
}

TEST_F(BusTest, EnumeratesWithItsIdentityAndStrings) {
    ASSERT_NE(port, 0);
    char expected[32];
    std::snprintf(expected, sizeof expected, "USB\\VID_%04X&PID_%04X", korvaids::kVendorId,
                  korvaids::kProductId);
    ASSERT_EQ(arrivals.size(), 1u);
    EXPECT_EQ(arrivals[0].second, expected);
    const std::vector<uint8_t> d = descriptor(1, 0);
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(le16(d, 12), korvaids::kOldRelease);
    EXPECT_EQ(text(descriptor(3, d[16], 0x0409)), "KV2600000001");
    EXPECT_EQ(text(descriptor(3, d[14], 0x0409)), "Korva");
    EXPECT_EQ(text(descriptor(3, d[16], 0)), "KV2600000001") << "language 0 means the device's own";
    // Bytes 2 and 3 hold the configuration's total length. The comparison works as long as that
    // total fits the 255 bytes descriptor() asks for.
    EXPECT_EQ(descriptor(2, 0).size(), le16(descriptor(2, 0), 2));
}

TEST_F(BusTest, UploadThroughVendorRequestsReenumeratesWithPatchedSerialAndNewRelease) {
    selectSetting1();
    // The boot firmware answers the features command before the host decides to load.
    const std::vector<uint8_t> features = command({0x01});
    ASSERT_EQ(features.size(), 15u);
    EXPECT_EQ(features[2] | features[3] << 8, korvaids::kOldRelease);

    // The host's upload: serial patched into a copy, CPU reset, 16-byte chunks, CPU released.
    const tFirmwareImage* image = korvaBuiltInFirmware();
    const std::vector<uint8_t> container(
        reinterpret_cast<const uint8_t*>(image),
        reinterpret_cast<const uint8_t*>(image) + korvaBuiltInFirmwareSize());
    size_t requests = 0;
    // Forgets the first arrival, so the count after the upload covers the re-enumeration alone.
    arrivals.clear();
    // The load request carries the target address in the setup value. The bytes are copied because
    // a transfer takes a writable buffer.
    auto vendor = [&](uint16_t address, std::span<const uint8_t> data) {
        std::vector<uint8_t> buffer(data.begin(), data.end());
        simusb::Transfer t;
        t.type = simusb::Transfer::Type::Control;
        t.buffer = buffer.data();
        t.length = static_cast<uint32_t>(buffer.size());
        t.setup = {0x40, 0xA0, address, 0, static_cast<uint16_t>(buffer.size())};
        ++requests;
        return run(t).status;
    };
    std::vector<uint8_t> data(container.begin() + kFirmwareHeaderSize, container.end());
    const std::string serial = "KV9876543";
    // The serial is stored as UTF-16, so its characters are two bytes apart. Only the low bytes
    // are replaced; the nine characters used here are followed by seven zeros, which end the
    // string. The bound keeps all 32 bytes inside the data.
    for (size_t i = 0; i + 32 <= data.size(); ++i) {
        if (data[i] == 'S' && data[i + 2] == 'N' && data[i + 4] == '-' && data[i + 6] == 'X') {
            for (size_t k = 0; k < 16; ++k) data[i + 2 * k] = k < serial.size() ? serial[k] : 0;
            break;
        }
    }
    const uint8_t reset = 1, go = 0;
    ASSERT_EQ(vendor(0xE600, {&reset, 1}), USBD_STATUS_SUCCESS);
    // Each record is a big-endian length, a big-endian address and the data. 00 28 10 00 means 40
    // bytes for 0x1000, sent as 16, 16 and 8 bytes to 0x1000, 0x1010 and 0x1020; the next record
    // starts 44 bytes on.
    for (size_t off = kFirmwareBootHeaderSize; off < data.size() - kFirmwareEndRecordSize;) {
        const size_t len = static_cast<size_t>(data[off] << 8 | data[off + 1]);
        const uint16_t address = static_cast<uint16_t>(data[off + 2] << 8 | data[off + 3]);
        for (size_t i = 0; i < len; i += 16)
            ASSERT_EQ(vendor(static_cast<uint16_t>(address + i),
                             {&data[off + 4 + i], std::min<size_t>(16, len - i)}),
                      USBD_STATUS_SUCCESS);
        off += 4 + len;
    }
    ASSERT_EQ(vendor(0xE600, {&reset, 1}), USBD_STATUS_SUCCESS);
    ASSERT_EQ(vendor(0xE600, {&go, 1}), USBD_STATUS_SUCCESS);
    // Three requests only control the CPU, so this asks for at least six data chunks.
    EXPECT_GT(requests, 8u);

    sched.runFor(50'000);  // 5 ms: the CPU disconnects and the device comes back
    ASSERT_EQ(arrivals.size(), 1u);
    port = arrivals[0].first;
    ASSERT_TRUE(bus.connected(port));
    const std::vector<uint8_t> d = descriptor(1, 0);
    EXPECT_EQ(le16(d, 8), korvaids::kVendorId);
    EXPECT_EQ(le16(d, 10), korvaids::kProductId);
    EXPECT_EQ(le16(d, 12), korvaids::kFirmwareVersion);
    EXPECT_EQ(text(descriptor(3, d[16], 0x0409)), serial);
    // The loaded firmware speaks the protocol with its own release.
    selectSetting1();
    const std::vector<uint8_t> after = command({0x01});
    ASSERT_EQ(after.size(), 15u);
    EXPECT_EQ(after[2] | after[3] << 8, korvaids::kFirmwareVersion);
}

TEST_F(BusTest, StreamsIsochronousInputAndOutput) {
    selectSetting1();
    // Rate code 1 is 48 kHz, and 0x70, 0x00 is a packet size of 112 bytes: room for seven 16-byte
    // frames where six are the nominal load.
    ASSERT_EQ(command({0x09, 0x01, 0x02, 0x70, 0x00, 0x01}), (std::vector<uint8_t>{0x09, 0x01}));

    // Two milliseconds of input, then the same packet sizes back as output.
    simtest::HostRing ring(1024);
    ASSERT_TRUE(ring.ok);
    std::vector<uint8_t> inBuf(16 * 1024);
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> inPackets(16);
    for (uint32_t i = 0; i < 16; ++i) inPackets[i] = {i * 1024, 0, 0};
    simusb::Transfer in;
    in.type = simusb::Transfer::Type::Iso;
    in.endpoint = 0x82;
    in.buffer = inBuf.data();
    in.length = static_cast<uint32_t>(inBuf.size());
    in.packets = inPackets.data();
    in.numPackets = 16;
    // Starts a few frames ahead, so the first packet's time has not passed at submission. Sixteen
    // packets at eight a frame last 2 ms.
    in.startFrame = bus.frameNumber() + 3;
    ASSERT_EQ(run(in).status, USBD_STATUS_SUCCESS);
    for (uint32_t i = 0; i < 16; ++i) {
        ASSERT_EQ(inPackets[i].Length, 96u) << i;  // 6 frames of 16 bytes at 48 kHz
        EXPECT_EQ(inBuf[i * 1024], 1);
        EXPECT_EQ(inBuf[i * 1024 + 1], 3);
        EXPECT_EQ(inBuf[i * 1024 + 8], 0);
        EXPECT_EQ(inBuf[i * 1024 + 9], 2);
    }

    // The transfer holds 16 x 96 / 16 = 96 frames, and the ring gets one more than that. Different
    // values and signs per channel expose swapped channels, and 0x123456 exposes swapped bytes.
    for (int k = 0; k < 97; ++k) ring.push({k, -k, 2 * k, 0x123456});
    std::vector<uint8_t> outBuf(16 * 96);
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> outPackets(16);
    for (uint32_t i = 0; i < 16; ++i) outPackets[i] = {i * 96, 96, 0};
    simtest::HostTransfer enc(16, 96);
    enc.layout(std::vector<ULONG>(16, 96), true);
    ASSERT_TRUE(QV::DRV::USBAudioFormat::encodeKorva2(4, enc.transfer(), ring.ring));
    // The encoder's packets lie back to back, at the same offsets as outPackets, so one copy from
    // the first packet moves them all.
    std::memcpy(outBuf.data(), enc.packet(0), outBuf.size());
    simusb::Transfer out;
    out.type = simusb::Transfer::Type::Iso;
    out.endpoint = 0x06;
    out.buffer = outBuf.data();
    out.length = static_cast<uint32_t>(outBuf.size());
    out.packets = outPackets.data();
    out.numPackets = 16;
    out.startFrame = bus.frameNumber() + 3;
    ASSERT_EQ(run(out).status, USBD_STATUS_SUCCESS);
    // The first frame of a stream arrives incomplete; the rest come back in order.
    const auto& got = dev.audio().outputFrames();
    // Of the 96 frames sent, frame 0 is the incomplete one, so the list starts with {1, -1, 2,
    // 0x123456} and ends with the values for 95.
    ASSERT_EQ(got.size(), 95u);
    for (int k = 0; k < 95; ++k) EXPECT_EQ(got[k], (AudioFrame{k + 1, -(k + 1), 2 * (k + 1), 0x123456}));
    EXPECT_EQ(dev.audio().counters().outputMarkerErrors, 0u);
}

}  // namespace
