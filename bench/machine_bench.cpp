// Throughput of the simulated machine running free: events per second, and how much faster than
// real time a streaming-like load of 20 events per simulated millisecond runs.
#include <benchmark/benchmark.h>

#include <vector>

#include "control/machine.h"
#include "control/spinlock.h"
#include "ntddk.h"

namespace {

using namespace kmachine;

Config benchConfig(bool verifier) {
    Config c;
    c.verifier = verifier;
    return c;
}

void BM_PostAndRunOneEvent(benchmark::State& state) {
    Machine m(benchConfig(false));
    int counter = 0;
    auto routine = [](void* context) { ++*static_cast<int*>(context); };
    for (auto _ : state) {
        m.post(m.now() + 1, DISPATCH_LEVEL, "event", routine, &counter);
        m.runOne();
    }
    benchmark::DoNotOptimize(counter);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostAndRunOneEvent);

// Twenty sources (isochronous completions, their replacements, a timer, the reader ...) re-arm
// themselves every simulated millisecond; each one takes and drops a spin lock and signals an
// event, as a completion routine does.
struct Source {
    Machine* m;
    SpinLock* lock;  // null: the event does no work of its own
    KEVENT* event;
    Time period;
    static void run(void* context) {
        auto* s = static_cast<Source*>(context);
        if (s->lock) {
            s->lock->acquire();
            s->lock->release();
            KeSetEvent(s->event, IO_NO_INCREMENT, FALSE);
        }
        s->m->post(s->m->now() + s->period, DISPATCH_LEVEL, "source", &Source::run, s);
    }
};

void streaming(benchmark::State& state, bool verifier, bool work) {
    Machine m(benchConfig(verifier));
    SpinLock lock("m_hClientLock");
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::vector<Source> sources(20, Source{&m, work ? &lock : nullptr, &event, kMillisecond});
    for (size_t i = 0; i < sources.size(); ++i)
        m.post(Time(i) * 50, DISPATCH_LEVEL, "source", &Source::run, &sources[i]);
    uint64_t before = m.eventsRun();
    Time simulated = 0;
    for (auto _ : state) {
        m.runFor(kSecond);
        simulated += kSecond;
    }
    state.counters["events_per_s"] =
        benchmark::Counter(double(m.eventsRun() - before), benchmark::Counter::kIsRate);
    // Simulated seconds per wall-clock second: the factor over real time.
    state.counters["x_realtime"] =
        benchmark::Counter(double(simulated) / kSecond, benchmark::Counter::kIsRate);
}

// The machine alone: twenty self-re-arming events.
void BM_StreamingEventsBare(benchmark::State& state) {
    streaming(state, false, false);
}
// Each event also takes a spin lock and signals an event, as completions do.
void BM_StreamingEventsWithWork(benchmark::State& state) {
    streaming(state, false, true);
}
void BM_StreamingEventsWithWorkAndVerifier(benchmark::State& state) {
    streaming(state, true, true);
}
BENCHMARK(BM_StreamingEventsBare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingEventsWithWork)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamingEventsWithWorkAndVerifier)->Unit(benchmark::kMillisecond);

}  // namespace
