// The whole product streaming free-running on the simulated machine: driver, bus, device model and
// one application client taking its blocks every simulated millisecond, with the verifier on or
// off. realtime_x is simulated seconds per wall second.
#include <benchmark/benchmark.h>

#include "productrig.h"

namespace {

using namespace productbench;

void BM_SimulatedStreaming(benchmark::State& state) {
    Settings settings;
    settings.rate = ULONG(state.range(0));
    settings.verifier = state.range(1) != 0;
    Rig rig(settings);
    if (!rig.ready()) {
        state.SkipWithError("the product did not stream");
        return;
    }
    const kmachine::Time nStart = rig.machine().now();
    for (auto _ : state) rig.step(100 * kMillisecond);
    if (!rig.streaming()) state.SkipWithError("streaming stopped");
    state.counters["realtime_x"] = benchmark::Counter(
        double(rig.machine().now() - nStart) / double(kmachine::kSecond), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SimulatedStreaming)
    ->ArgNames({"rate", "verifier"})
    ->ArgsProduct({{48000, 192000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
