// The completion of one input request at the settings that cost most (4 ms transfers, 192 kHz, 4
// channels in and out, Korva2), with N application clients and the audio driver's client active:
// decode into every client, take and mix their output, encode the answer, publish input blocks and
// queue the next requests. The whole product runs on the simulated machine; the input completion
// routine is held back at the moment the bus completes a request and run at DISPATCH_LEVEL in the
// timed region, everything else (bus, device model, clients' block loops) between iterations.
// Beside it, a memcpy of the bytes the path moves.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "productrig.h"

namespace {

using namespace productbench;

constexpr ULONG kTransferFrames = 192000 / 1000 * 4;
constexpr size_t kTransferBytes = size_t(kTransferFrames) * kChannels * sizeof(LONG);  // ring and wire alike

void BM_CompletionPath(benchmark::State& state) {
    Settings settings;
    settings.rate = 192000;
    settings.transferMS = 4;
    settings.clients = int(state.range(0));
    settings.ksClient = true;
    settings.holdInput = true;
    Rig rig(settings);
    if (!rig.ready()) {
        state.SkipWithError("the product did not stream at 192 kHz, 4 ms, with every client active");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        rig.untilNextCompletion();
        state.ResumeTiming();
        rig.runHeld();
    }
    if (!rig.streaming()) state.SkipWithError("streaming stopped");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTransferBytes));
}

// The bytes one completion moves with n application clients and the audio driver's client when
// every stage goes through a ring: a transfer's samples decoded into each of the n + 1 clients,
// published to and taken from each application's area, mixed from each of the n + 1, and encoded
// once. The pass itself now moves fewer (the input decoded once and published straight from the
// decode, output blocks mixed where they lie in the pass that takes them); the yardstick stays, so that
// figures compare.
size_t pathBytes(int n) {
    return size_t(4 * n + 3) * kTransferBytes;
}

void BM_CompletionPathMemcpy(benchmark::State& state) {
    const size_t bytes = pathBytes(int(state.range(0)));
    std::vector<UCHAR> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void clientCounts(benchmark::internal::Benchmark* b) {
    b->ArgName("clients");
    for (int n : {1, 2, 8, 32}) b->Arg(n);
}

BENCHMARK(BM_CompletionPath)->Apply(clientCounts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompletionPathMemcpy)->Apply(clientCounts)->Unit(benchmark::kMicrosecond);

}  // namespace
