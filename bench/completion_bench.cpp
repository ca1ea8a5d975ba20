// The completion of one input request at the settings that cost most (4 ms transfers, 192 kHz, 4
// channels in and out, Korva2), with N application clients and the audio driver's client active:
// decode into every client, take and mix their output, encode the answer, publish input blocks and
// queue the next requests. The whole product runs on the simulated machine; the input completion
// routine is held back at the moment the bus completes a request and run at DISPATCH_LEVEL in the
// timed region, everything else (bus, device model, clients' block loops) between iterations.
// Beside it, a memcpy of the bytes the path moves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "audio/usbaudiodevice.h"
#include "control/bus.h"
#include "control/machine.h"
#include "control/process.h"
#include "control/system.h"
#include "device/korvadevice.h"
#include "frame/driver.h"
#include "korvaclient.h"

namespace {

using namespace QV::DRV;
using kmachine::kMillisecond;

constexpr ULONG kRate = 192000;
constexpr ULONG kTransferMS = 4;
constexpr ULONG kChannels = 4;
constexpr ULONG kTransferFrames = kRate / 1000 * kTransferMS;
constexpr size_t kTransferBytes = size_t(kTransferFrames) * kChannels * sizeof(LONG);  // ring and wire alike
constexpr uint8_t kRateCode192k = 3;
constexpr uint16_t kPacketFactor192k = 27;

class BenchDevice;
BenchDevice* g_pDevice = nullptr;
korvasim::KorvaDevice* g_pModel = nullptr;

// The device class of the benchmark's driver: the interface applications open, and the audio
// driver's client played by a stand-in that takes its input and plays a constant.
class BenchDevice : public USBAudioDevice {
  public:
    BenchDevice() { g_pDevice = this; }
    ~BenchDevice() override {
        if (g_pDevice == this) g_pDevice = nullptr;
    }
    const GUID* getDeviceInterfaceGUID() override { return &korvaclient::kDeviceInterfaceGuid; }
    void fileCleanup(WDFFILEOBJECT hFileObject) override {
        unregisterClient(hFileObject);
        USBAudioDevice::fileCleanup(hFileObject);
    }
    NTSTATUS prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) override {
        NTSTATUS status = USBDevice::prepareHardware(hRaw, hTranslated);
        if (!NT_SUCCESS(status)) return status;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
        status = WdfUsbTargetDeviceSelectConfig(m_hUsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
        if (!NT_SUCCESS(status)) return status;
        m_hInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
        status = selectAlternateSetting(m_hInterface, 1);
        if (!NT_SUCCESS(status)) return status;
        m_streamFormat = {kRate, eWireFormatKorva2, kChannels, kChannels};
        WDFUSBPIPE hIn = findPipe(m_hInterface, 0x82, ePipeTypeIsochronous);
        WDFUSBPIPE hOut = findPipe(m_hInterface, 0x06, ePipeTypeIsochronous);
        return initUSBAudioStreaming(hIn, hOut) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS releaseHardware(WDFCMRESLIST hTranslated) override {
        InterlockedExchange(&m_nStreamingState, eStreamingStopped);
        while (m_pClientListHead != nullptr) {
            KSClient* p = m_pClientListHead;
            m_pClientListHead = p->next;
            freeClient(p);
        }
        m_pClientListTail = nullptr;
        m_nNumClients = m_nNumActiveClients = 0;
        audioIn.m_queue.release();
        audioOut.m_queue.release();
        return USBDevice::releaseHardware(hTranslated);
    }
    NTSTATUS startAudioStreamingOnDevice(const tStreamFormat& format) override {
        const auto nPacketSize = uint16_t(4 * format.m_nNumOutputChannels * kPacketFactor192k);
        kmachine::Machine& m = kmachine::Machine::current();
        if (!m.onMachineThread()) {
            m.post(m.now(), PASSIVE_LEVEL, "model start",
                   [nPacketSize] { (void)g_pModel->audio().configure(kRateCode192k, nPacketSize); });
            return STATUS_SUCCESS;
        }
        return g_pModel->audio().configure(kRateCode192k, nPacketSize) ? STATUS_SUCCESS
                                                                        : STATUS_INVALID_PARAMETER;
    }
    NTSTATUS stopAudioStreamingOnDevice() override {
        kmachine::Machine& m = kmachine::Machine::current();
        if (!m.onMachineThread())
            m.post(m.now(), PASSIVE_LEVEL, "model stop", [] { g_pModel->audio().stop(); });
        else
            g_pModel->audio().stop();
        return STATUS_SUCCESS;
    }
    bool processKSClientAudio(AudioBuffer& inBuffer, AudioBuffer& outBuffer, ULONG, ULONG nFrames) override {
        inBuffer.m_nReadIndex = inBuffer.m_nWriteIndex;
        ULONG n = nFrames < outBuffer.room() ? nFrames : outBuffer.room();
        while (n > 0) {
            const ULONG w = outBuffer.m_nWriteIndex;
            const ULONG nRun = n < outBuffer.m_nNumFrames - w ? n : outBuffer.m_nNumFrames - w;
            for (ULONG c = 0; c < outBuffer.m_nNumChannels; ++c)
                std::fill_n(outBuffer.m_arrChannels[c] + w, nRun, LONG(0x1000));
            outBuffer.m_nWriteIndex = w + nRun == outBuffer.m_nNumFrames ? 0 : w + nRun;
            n -= nRun;
        }
        return true;
    }

    WDFUSBINTERFACE m_hInterface = nullptr;
};

class BenchDriver : public Driver {
  public:
    Device* createDevice() override { return new BenchDevice(); }
};

NTSTATUS driverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return driverEntryFor<BenchDriver>(pDriverObject, pRegistryPath);
}

// The input completion the bus delivered last, held for the timed region.
struct HeldCompletion {
    IsocUSBRequest* pSlot = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS params{};
};
HeldCompletion g_held;

VOID holdReceived(IsocUSBRequest* pSlot, PWDF_REQUEST_COMPLETION_PARAMS pParams, PVOID) {
    g_held.pSlot = pSlot;
    g_held.params = *pParams;
}

// The product streaming with n application clients, each in its own process, writing a ramp into
// its output blocks.
class Rig {
  public:
    explicit Rig(int nClients) {
        kmachine::Config config;
        config.verifier = false;
        m_machine.emplace(config);
        m_system = std::make_unique<wdfsim::System>();
        if (!NT_SUCCESS(m_system->loadDriver("completionbench", driverEntry))) return;
        m_system->bindHardwareId(u"USB\\VID_1234&PID_7E02", "completionbench");
        m_bus = std::make_unique<simusb::Bus>();
        m_bus->connectSystem(*m_system);
        korvasim::DeviceConfig dc;
        dc.vendorId = 0x1234;
        dc.productId = 0x7E02;
        m_model = std::make_unique<korvasim::KorvaDevice>(dc);
        for (unsigned c = 0; c < korvasim::kAudioChannels; ++c)
            (void)m_model->audio().setSource(c, korvasim::InputSource::loopback(c));
        m_model->audio().setKeepOutput(false);
        g_pModel = m_model.get();
        m_bus->plug(*m_model);
        m_machine->runFor(10 * kMillisecond);
        if (g_pDevice == nullptr) return;

        for (int i = 0; i < nClients; ++i) {
            Client& c = *m_clients.emplace_back(std::make_unique<Client>(m_machine->createProcess(64)));
            kmachine::ProcessScope scope(c.process);
            if (!c.device.open().ok()) return;
            if (i == 0) {
                tBufferSizePreset preset{};
                if (!c.device.getBufferSize(preset).ok()) return;
                preset.m_nUSBBufferMS = kTransferMS;
                if (!c.device.setBufferSize(preset).ok()) return;
            }
            if (!c.client.registerClient().ok() || !c.client.attach().ok()) return;
        }
        g_pDevice->registerKSClient(kRate);
        step(500 * kMillisecond);
        m_bReady = g_pDevice->isStreamingOn() && g_pDevice->m_nNumActiveClients == ULONG(nClients) + 1 &&
                   g_pDevice->m_bufferSizePreset.m_nUSBBufferMS == kTransferMS;
        g_pDevice->audioIn.m_queue.m_pfnCompletion = holdReceived;
    }
    ~Rig() {
        if (g_pDevice != nullptr) {
            g_pDevice->audioIn.m_queue.m_pfnCompletion = USBAudioDevice::forwardUSBAudioReceived;
            if (g_held.pSlot != nullptr) runHeld();
        }
        for (auto& c : m_clients) {
            kmachine::ProcessScope scope(c->process);
            (void)c->client.detach();
            (void)c->client.unregisterClient();
            c->device.close();
        }
        m_clients.clear();
        m_system->shutdown();
        m_system.reset();
        m_bus.reset();
        m_model.reset();
        m_machine.reset();
    }
    bool ready() const { return m_bReady; }
    bool streaming() const { return g_pDevice != nullptr && g_pDevice->isStreamingOn(); }

    // Runs the machine until the bus completes the next input request, letting every client take
    // its blocks on the way.
    void untilNextCompletion() {
        while (g_held.pSlot == nullptr) {
            m_machine->runOne();
            if (m_machine->now() >= m_nextPoll) poll();
        }
    }
    // The held completion, at DISPATCH_LEVEL as the bus would run it.
    void runHeld() {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        g_pDevice->onUSBAudioReceived(g_held.pSlot, &g_held.params);
        KeLowerIrql(old);
        g_held.pSlot = nullptr;
    }

  private:
    struct Client {
        explicit Client(kmachine::Process& p) : process(&p), client(device) {}
        kmachine::Process* process;
        korvaclient::Device device;
        korvaclient::AudioClient client;
        uint32_t nNext = 0;
    };
    void poll() {
        for (auto& c : m_clients) {
            kmachine::ProcessScope scope(c->process);
            (void)c->client.poll([&c](const korvaclient::Block& b) {
                for (uint32_t ch = 0; ch < b.m_nNumOutputChannels; ++ch)
                    for (uint32_t f = 0; f < b.m_nFrames; ++f) b.output(ch)[f] = int32_t((c->nNext + f) & 0xFFFF);
                c->nNext += b.m_nFrames;
            });
        }
        m_nextPoll = m_machine->now() + kMillisecond;
    }
    void step(kmachine::Time duration) {
        const kmachine::Time end = m_machine->now() + duration;
        while (m_machine->now() < end) {
            m_machine->runFor(kMillisecond);
            poll();
        }
    }

    std::optional<kmachine::Machine> m_machine;
    std::unique_ptr<wdfsim::System> m_system;
    std::unique_ptr<simusb::Bus> m_bus;
    std::unique_ptr<korvasim::KorvaDevice> m_model;
    std::vector<std::unique_ptr<Client>> m_clients;
    kmachine::Time m_nextPoll = 0;
    bool m_bReady = false;
};

void BM_CompletionPath(benchmark::State& state) {
    Rig rig(int(state.range(0)));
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

// The bytes one completion moves with n application clients and the audio driver's client: a
// transfer's samples decoded into each of the n + 1 clients, published to and taken from each
// application's area, mixed from each of the n + 1, and encoded once.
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
