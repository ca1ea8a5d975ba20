// The bus on the simulated machine puts a run of microframes on the wire in one event where
// nothing else is due in between: the same streams run with and without runs must give the
// device the same calls at the same times and the host the same results and machine log.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "control/bus.h"
#include "control/machine.h"
#include "control/testing.h"
#include "queuescheduler.h"
#include "testdevice.h"

namespace {

using kmachine::Time;
using simusb::Transfer;
using usbtest::Bytes;

// Every device call with the machine's time, and what the device did at some calls: an event of
// its own posted in the middle of a run, a setting change, a stall-free unplug.
class RunDevice final : public usbtest::TestDevice {
  public:
    std::vector<std::tuple<uint8_t, uint32_t, uint8_t, Time, Bytes>> calls;
    size_t scheduleAt = 37, unplugAt = 0;
    std::function<void()> onCall;

    size_t isoIn(uint8_t endpoint, uint32_t frame, uint8_t uf, std::span<uint8_t> out) override {
        const size_t n = TestDevice::isoIn(endpoint, frame, uf, out);
        record(endpoint, frame, uf, Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)));
        return n;
    }
    void isoOut(uint8_t endpoint, uint32_t frame, uint8_t uf, std::span<const uint8_t> data) override {
        TestDevice::isoOut(endpoint, frame, uf, data);
        record(endpoint, frame, uf, Bytes(data.begin(), data.end()));
    }

  private:
    void record(uint8_t endpoint, uint32_t frame, uint8_t uf, Bytes bytes) {
        calls.emplace_back(endpoint, frame, uf, kmachine::Machine::current().now(), std::move(bytes));
        if (calls.size() % scheduleAt == 0 && port != nullptr)
            port->schedule(simusb::kMicroframeTime / 2, [] {});  // lands inside the run
        if (onCall) onCall();
    }
};

struct Stream {
    usbtest::Xfer x;
    std::vector<std::tuple<Time, USBD_STATUS, uint32_t, uint32_t>>
        completions;  // time, status, actual, errors
    std::vector<Bytes> inData;
    simusb::Bus* bus = nullptr;
    simusb::PortId port = 0;
    uint8_t endpoint = 0;
    uint32_t nextFrame = 0;
    uint32_t frames = 1;  // per transfer
    int left = 0;

    void submit() {
        usbtest::QueueScheduler unused;
        x.iso(unused, endpoint, nextFrame, 8 * frames, 256);
        for (uint32_t i = 0; i < 8 * frames; ++i) x.data[i * 256] = static_cast<uint8_t>(nextFrame + i);
        x.t.done = &Stream::done;
        x.t.context = this;
        nextFrame += frames;
        bus->submit(port, x.t);
    }
    static void done(Transfer& t, void* self) {
        auto& s = *static_cast<Stream*>(self);
        s.completions.emplace_back(kmachine::Machine::current().now(), t.status, t.actual, t.errorCount);
        if (s.endpoint & 0x80) s.inData.push_back(s.x.data);
        if (--s.left > 0 && t.status == USBD_STATUS_SUCCESS) s.submit();
    }
};

struct Outcome {
    std::vector<std::tuple<uint8_t, uint32_t, uint8_t, Time, Bytes>> calls;
    std::vector<std::tuple<Time, USBD_STATUS, uint32_t, uint32_t>> in, out;
    std::vector<Bytes> inData;
    std::vector<kmachine::LogEntry> log;
    uint64_t eventsRun = 0, continued = 0;
};

// An IN and an OUT stream of two-frame transfers, resubmitted at completion (the later ones start
// late, inside their first frame), and two one-frame IN transfers submitted ahead that join in
// the middle of the others, beside a timer; `change` selects another setting mid-stream,
// `unplugAt` unplugs from inside a device call; the host hears of completions completionDelay
// after the bus is done.
Outcome runStreams(bool runs, bool change, size_t unplugAt, int64_t completionDelay) {
    kmachine::Config config;
    config.recordLog = true;
    config.continueInPlace = runs;
    kmachine::Machine m(config);
    Outcome o;
    {
        simusb::Bus bus;
        RunDevice dev;
        dev.isoInMaxSetting2 = 128;
        dev.isoInBytes = 200;
        const simusb::PortId port = bus.plug(dev);
        bus.setCompletionDelay(completionDelay);
        usbtest::QueueScheduler unused;
        usbtest::Xfer config1, setting1, setting2;
        config1.control(unused, 0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0);
        setting1.control(unused, 0x01, USB_REQUEST_SET_INTERFACE, 1, 0, 0);
        setting2.control(unused, 0x01, USB_REQUEST_SET_INTERFACE, 2, 0, 0);
        for (usbtest::Xfer* x : {&config1, &setting1, &setting2}) x->t.done = [](Transfer&, void*) {};
        bus.submit(port, config1.t);
        bus.submit(port, setting1.t);
        m.runFor(simusb::kFrameTime + 300);

        Stream in1, in2, in3, out;
        const uint32_t start = bus.frameNumber() + 2;
        for (auto [s, ep] : {std::pair{&in1, uint8_t{0x82}},
                             {&in2, uint8_t{0x82}},
                             {&in3, uint8_t{0x82}},
                             {&out, uint8_t{0x06}}}) {
            s->bus = &bus;
            s->port = port;
            s->endpoint = ep;
            s->nextFrame = start;
            s->frames = 2;
            s->left = 15;
        }
        in1.submit();
        out.submit();
        in2.nextFrame = start + 5;  // the second frame of in1's third transfer
        in3.nextFrame = start + 8;  // ends inside in1's fifth transfer
        in2.frames = in3.frames = 1;
        in2.left = in3.left = 1;
        in2.submit();
        in3.submit();
        dev.onCall = [&, unplugAt] {
            if (unplugAt != 0 && dev.calls.size() == unplugAt) bus.unplug(port);
        };
        std::function<void()> timer = [&] {
            m.postAfter(7 * simusb::kMicroframeTime + 3, DISPATCH_LEVEL, "timer", timer);
        };
        m.postAfter(2 * simusb::kMicroframeTime, DISPATCH_LEVEL, "timer", timer);
        for (int ms = 0; ms < 40; ++ms) {
            if (change && ms == 12) bus.submit(port, setting2.t);
            m.runFor(simusb::kFrameTime);
        }
        for (int i = 0; i < 20; ++i) m.runOne();  // one event at a time: no runs
        o.calls = dev.calls;
        o.in = in1.completions;
        o.in.insert(o.in.end(), in2.completions.begin(), in2.completions.end());
        o.in.insert(o.in.end(), in3.completions.begin(), in3.completions.end());
        o.out = out.completions;
        o.inData = in1.inData;
        o.inData.insert(o.inData.end(), in2.inData.begin(), in2.inData.end());
        o.inData.insert(o.inData.end(), in3.inData.begin(), in3.inData.end());
        o.log = m.log();
        o.eventsRun = m.eventsRun();
        o.continued = m.eventsContinued();
        if (bus.connected(port)) bus.unplug(port);
        m.runFor(simusb::kFrameTime);
    }
    return o;
}

TEST(BusRuns, ARunOfMicroframesGivesTheDeviceAndTheHostWhatTickByTickGives) {
    struct Case {
        const char* name;
        bool change;
        size_t unplugAt;
        int64_t completionDelay;
    };
    for (const Case c : {Case{"streams", false, 0, 0}, Case{"setting change", true, 0, 0},
                         Case{"unplug", false, 150, 0}, Case{"completion delay", false, 0, 300}}) {
        SCOPED_TRACE(c.name);
        const Outcome tick = runStreams(false, c.change, c.unplugAt, c.completionDelay),
                      run = runStreams(true, c.change, c.unplugAt, c.completionDelay);
        ASSERT_GT(tick.calls.size(), 100u);
        EXPECT_EQ(tick.continued, 0u);
        EXPECT_GT(run.continued, tick.calls.size() / 8);  // many microframes ran in place
        EXPECT_EQ(run.calls, tick.calls);
        EXPECT_EQ(run.in, tick.in);
        EXPECT_EQ(run.out, tick.out);
        EXPECT_EQ(run.inData, tick.inData);
        EXPECT_EQ(run.log, tick.log);
        EXPECT_EQ(run.eventsRun, tick.eventsRun);
    }
}

}  // namespace
