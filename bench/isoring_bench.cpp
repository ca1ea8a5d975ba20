// Cost of the request ring's per-transfer work on real simulated pipes: rebuilding a slot's URB with
// equal packets, with an input request's layout, and recycling a completed request, next to a copy
// of one slot's payload (8 packets of 1024 bytes) in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "audio/isocusbrequestqueue.h"
#include "control/machine.h"
#include "isodevice.h"

namespace {

using QV::DRV::IsocUSBRequestQueue;

// A machine (verifier off) with the shared isochronous rig started, and one ring per pipe.
struct Bench {
    kmachine::Machine machine{[] {
        kmachine::Config c;
        c.verifier = false;
        return c;
    }()};
    testsupport::IsoDevice device;
    testsupport::IsoRig rig{device};
    IsocUSBRequestQueue in{}, out{};
    bool ready = false;

    Bench() {
        device.record = false;
        if (!rig.start()) return;
        const testsupport::IsoPipes& p = rig.pipes();
        ready = in.init(32, 1024, 8, p.usbDevice, p.in, 3) && out.init(32, 1024, 8, p.usbDevice, p.out, 2);
        if (!ready) return;
        // The layout of a completed input request: 24 bytes in every packet.
        for (ULONG i = 0; i < 8; ++i) in.m_arrRequests[0].m_pUrb->IsoPacket[i].Length = 24;
    }
    ~Bench() {
        in.release();
        out.release();
    }
};

void BM_IsocFormatRequest(benchmark::State& state) {
    Bench b;
    if (!b.ready) return state.SkipWithError("no pipes");
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(b.out.formatRequest(b.out.m_arrRequests[i++ % 32]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsocFormatRequest);

void BM_IsocFormatRequestWithLayout(benchmark::State& state) {
    Bench b;
    if (!b.ready) return state.SkipWithError("no pipes");
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            b.out.formatRequestWithLayout(b.out.m_arrRequests[i++ % 32], b.in.m_arrRequests[0], 2, 4));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsocFormatRequestWithLayout);

void BM_IsocRecycleRequest(benchmark::State& state) {
    Bench b;
    if (!b.ready) return state.SkipWithError("no pipes");
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(b.in.recycleRequest(b.in.m_arrRequests[i++ % 32]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsocRecycleRequest);

// The reference: copying one slot's payload.
void BM_IsocSlotPayloadMemcpy(benchmark::State& state) {
    std::vector<uint8_t> from(8192, 0x5A), to(8192);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * 8192);
}
BENCHMARK(BM_IsocSlotPayloadMemcpy);

}  // namespace
