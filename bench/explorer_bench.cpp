// Schedules the explorer runs a second: two actors on a spin lock (the explorer's own cost), and
// one schedule of the campaign on the whole product (a fresh machine, the product streaming, two
// actors, the checks and the teardown), with the verifier on as the campaign runs it.
#include <benchmark/benchmark.h>

#include "control/explorer.h"
#include "control/spinlock.h"
#include "explorerrig.h"

namespace {

using namespace kmachine;

void BM_ExplorerTwoActorsOnALock(benchmark::State& state) {
    uint64_t seed = 1;
    uint64_t steps = 0;
    for (auto _ : state) {
        Machine machine;
        SpinLock lock{"bench.lock"};
        long count = 0;
        Explorer explorer(Schedule{seed++, 2, 40});
        for (const char* name : {"a", "b"})
            explorer.spawn(name, [&] {
                for (int i = 0; i < 5; ++i) {
                    lock.acquire();
                    ++count;
                    lock.release();
                }
            });
        (void)explorer.runUntilActorsEnd(kSecond);
        steps += explorer.steps();
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["steps/schedule"] = double(steps) / double(state.iterations());
}
BENCHMARK(BM_ExplorerTwoActorsOnALock)->Unit(benchmark::kMicrosecond)->UseRealTime();

// arg: 0 = set rate against a MIDI write (two application threads), 1 = a surprise removal
// against a handle's close (the PnP thread against an application thread).
void BM_ExplorerCampaignSchedule(benchmark::State& state) {
    using namespace explorercampaign;
    const Pair pair = state.range(0) == 0 ? Pair{Action::SetRate, Action::MidiWrite}
                                          : Pair{Action::SurpriseRemoval, Action::CloseHandle};
    uint64_t seed = 1;
    for (auto _ : state) {
        std::string failure = runSchedule(pair, Schedule{seed++, 2, 600});
        if (!failure.empty()) state.SkipWithError(failure.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
// Wall time: the actors run on threads of their own.
BENCHMARK(BM_ExplorerCampaignSchedule)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
