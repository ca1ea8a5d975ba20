// Cost of the device model per millisecond of streaming (8 IN and 8 OUT
// microframes with Korva2 packets), against copying the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "device/korvadevice.h"

namespace {

class BenchPort : public simusb::Port {
  public:
    void queueBulkIn(uint8_t, simusb::Bytes) override {}
    int64_t now() const override { return 0; }
    uint32_t frameNumber() const override { return 0; }
    void schedule(int64_t, std::function<void()>) override {}
    void reenumerate() override {}
};

void runDeviceModelMillisecond(benchmark::State& state, bool everyChannelLoopsBack) {
    const uint8_t rateCode = static_cast<uint8_t>(state.range(0));
    korvasim::KorvaDevice dev;
    BenchPort port;
    dev.plugged(port);
    dev.setConfiguration(1);
    dev.setInterface(0, 1);
    dev.audio().setKeepOutput(false);
    if (everyChannelLoopsBack) {
        for (unsigned c = 0; c < korvasim::kAudioChannels; ++c)
            (void)dev.audio().setSource(c, korvasim::InputSource::loopback(c));
    } else {
        (void)dev.audio().setSource(0, korvasim::InputSource::tone(1000, 0.5));
        (void)dev.audio().setSource(1, korvasim::InputSource::loopback(0));
    }
    if (!dev.audio().configure(rateCode, 432)) {
        state.SkipWithError("configure");
        return;
    }
    // The device's own IN packets are fed back as output. Their rows are in the input order, so the
    // output parser finds every marker in the wrong place and counts it (about four per frame); the
    // parsing work is the same, the marker counting a little more.
    std::vector<uint8_t> packet(1024);
    uint64_t uf = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i, ++uf) {
            const size_t n =
                dev.isoIn(0x82, static_cast<uint32_t>(uf / 8), static_cast<uint8_t>(uf % 8), packet);
            dev.isoOut(0x06, static_cast<uint32_t>(uf / 8), static_cast<uint8_t>(uf % 8), {packet.data(), n});
            bytes += 2 * n;
        }
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// A tone and a crossed loopback: the input frames are made channel by channel.
void BM_DeviceModelMillisecond(benchmark::State& state) {
    runDeviceModelMillisecond(state, false);
}
BENCHMARK(BM_DeviceModelMillisecond)->Arg(1)->Arg(3)->ArgName("rateCode");

// Every channel looping its own output back, as the product benchmarks run the device: the input
// frames are the history's.
void BM_DeviceModelMillisecondLoopback(benchmark::State& state) {
    runDeviceModelMillisecond(state, true);
}
BENCHMARK(BM_DeviceModelMillisecondLoopback)->Arg(1)->Arg(3)->ArgName("rateCode");

// Baseline: moving the same payload (6 or 24 frames of 16 bytes, in and out, 8 times).
void BM_DeviceModelMillisecondMemcpy(benchmark::State& state) {
    const size_t n = (state.range(0) == 3 ? 24 : 6) * 16;
    std::vector<uint8_t> a(1024, 1), b(1024);
    size_t bytes = 0;
    for (auto _ : state) {
        for (int i = 0; i < 16; ++i) {
            std::memcpy(b.data(), a.data(), n);
            benchmark::DoNotOptimize(b.data());
            bytes += n;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DeviceModelMillisecondMemcpy)->Arg(1)->Arg(3)->ArgName("rateCode");

}  // namespace
