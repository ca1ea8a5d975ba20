// One simulated second of streaming through the whole engine in steady state, in wall time: the
// device model on the simulated bus, seven input requests in flight, every input answered, the
// client pass decoding into a KSClient and encoding its output. With the verifier on and off.
#include <benchmark/benchmark.h>

#include <memory>

#include "audio/usbaudiodevice.h"
#include "control/bus.h"
#include "control/machine.h"
#include "control/system.h"
#include "device/korvadevice.h"
#include "frame/driver.h"
#include "modelaudiodevice.h"

namespace {

constexpr ULONG kRate = 48000;
korvasim::KorvaDevice* g_pModel = nullptr;
class BenchAudioDevice* g_pDevice = nullptr;

// The device class on the model as the client tests have it, the KSClient's audio taken and given
// back at once.
class BenchAudioDevice : public testsupport::ModelAudioDevice {
  public:
    BenchAudioDevice() : ModelAudioDevice(&kRate, &g_pModel) { g_pDevice = this; }
    ~BenchAudioDevice() override {
        if (g_pDevice == this) g_pDevice = nullptr;
    }
    bool processKSClientAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer, ULONG,
                              ULONG nFrames) override {
        inBuffer.m_nReadIndex = inBuffer.m_nWriteIndex;
        for (ULONG f = 0; f < nFrames && !outBuffer.isFull(); ++f) outBuffer.advanceWrite();
        return true;
    }
};

class BenchDriver : public QV::DRV::Driver {
  public:
    QV::DRV::Device* createDevice() override { return new BenchAudioDevice(); }
};

NTSTATUS benchDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return QV::DRV::driverEntryFor<BenchDriver>(pDriverObject, pRegistryPath);
}

void BM_EngineStreamingOneSecond(benchmark::State& state) {
    kmachine::Config config;
    config.verifier = state.range(0) != 0;
    auto machine = std::make_unique<kmachine::Machine>(config);
    auto system = std::make_unique<wdfsim::System>();
    if (system->loadDriver("enginebench", benchDriverEntry) != STATUS_SUCCESS) {
        state.SkipWithError("driver did not load");
        return;
    }
    system->bindHardwareId(u"USB\\VID_1234&PID_7E02", "enginebench");
    auto bus = std::make_unique<simusb::Bus>();
    bus->connectSystem(*system);
    korvasim::DeviceConfig deviceConfig;
    deviceConfig.vendorId = 0x1234;
    deviceConfig.productId = 0x7E02;
    auto model = std::make_unique<korvasim::KorvaDevice>(deviceConfig);
    model->audio().setKeepOutput(false);
    g_pModel = model.get();
    bus->plug(*model);
    machine->runFor(10 * kmachine::kMillisecond);
    if (g_pDevice == nullptr) {
        state.SkipWithError("device did not start");
        return;
    }
    g_pDevice->registerKSClient(48000);
    machine->runFor(300 * kmachine::kMillisecond);  // past the start lead and the silent answers

    uint64_t nCompletions = 0;
    for (auto _ : state) {
        const ULONG nBefore = g_pDevice->snapshot().m_input.m_nCompletions;
        machine->runFor(kmachine::kSecond);
        nCompletions += g_pDevice->snapshot().m_input.m_nCompletions - nBefore;
    }
    if (g_pDevice->snapshot().streamErrors() != 0) state.SkipWithError("the engine counted errors");
    state.counters["simulated_s_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["input_requests"] =
        benchmark::Counter(double(nCompletions), benchmark::Counter::kAvgIterations);

    system->shutdown();
    system.reset();
    bus.reset();
    model.reset();
    g_pModel = nullptr;
}
BENCHMARK(BM_EngineStreamingOneSecond)->ArgName("verifier")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
