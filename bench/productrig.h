// The whole product on the simulated machine, for the benchmarks: the driver's device class on
// the simulated bus with the device model looping its output back to its input, application
// clients in processes of their own writing ramps into their output blocks, and a stand-in for the
// audio driver's client that takes its input and plays a constant.
#pragma once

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
#include "modelaudiodevice.h"

namespace productbench {

using namespace QV::DRV;
using kmachine::kMillisecond;

constexpr ULONG kChannels = 4;

// What the rig is made like.
struct Settings {
    ULONG rate = 48000;
    ULONG transferMS = 0;   // 0: the driver's default
    int clients = 1;        // application clients
    bool ksClient = false;  // the audio driver's client too
    bool verifier = false;
    bool holdInput = false;  // input completions wait for runHeld
};
inline ULONG g_nRate = 48000;

class BenchDevice;
inline BenchDevice* g_pDevice = nullptr;
inline korvasim::KorvaDevice* g_pModel = nullptr;

// The input completion the bus delivered last, held for the timed region.
struct HeldCompletion {
    IsocUSBRequest* pSlot = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS params{};
};
inline HeldCompletion g_held;

inline VOID holdReceived(IsocUSBRequest* pSlot, PWDF_REQUEST_COMPLETION_PARAMS pParams, PVOID) {
    g_held.pSlot = pSlot;
    g_held.params = *pParams;
}

// The device class of the benchmark's driver: the interface applications open, and the audio
// driver's client played by a stand-in that takes its input and plays a constant.
class BenchDevice : public testsupport::ModelAudioDevice {
  public:
    BenchDevice() : ModelAudioDevice(&g_nRate, &g_pModel) { g_pDevice = this; }
    ~BenchDevice() override {
        if (g_pDevice == this) g_pDevice = nullptr;
    }
    bool processKSClientAudio(AudioBuffer& inBuffer, AudioBuffer& outBuffer, ULONG, ULONG nFrames) override {
        inBuffer.m_nReadIndex = inBuffer.m_nWriteIndex;
        ULONG n = nFrames < outBuffer.room() ? nFrames : outBuffer.room();
        while (n > 0) {
            const ULONG w = outBuffer.m_nWriteIndex;
            ULONG nRun = n < outBuffer.m_nNumFrames - w ? n : outBuffer.m_nNumFrames - w;
            if (nRun > m_constant.size()) nRun = ULONG(m_constant.size());
            for (ULONG c = 0; c < outBuffer.m_nNumChannels; ++c)
                std::memcpy(outBuffer.m_arrChannels[c] + w, m_constant.data(), size_t(nRun) * sizeof(LONG));
            outBuffer.m_nWriteIndex = w + nRun == outBuffer.m_nNumFrames ? 0 : w + nRun;
            n -= nRun;
        }
        return true;
    }
    // Input completions held for the timed region (holdReceived), or back to the engine.
    void holdInputCompletions(bool bHold) { divertInputCompletions(bHold ? holdReceived : nullptr); }

  private:
    // The constant it plays, copied from a buffer of its own as an audio driver copies its audio.
    std::vector<LONG> m_constant = std::vector<LONG>(8192, LONG(0x1000));
};

class BenchDriver : public Driver {
  public:
    Device* createDevice() override { return new BenchDevice(); }
};

inline NTSTATUS driverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return driverEntryFor<BenchDriver>(pDriverObject, pRegistryPath);
}

// The product streaming with n application clients, each in its own process, writing a ramp into
// its output blocks.
class Rig {
  public:
    explicit Rig(const Settings& settings) : m_settings(settings) {
        g_nRate = settings.rate;
        kmachine::Config config;
        config.verifier = settings.verifier;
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

        for (int i = 0; i < settings.clients; ++i) {
            Client& c = *m_clients.emplace_back(std::make_unique<Client>(m_machine->createProcess(64)));
            kmachine::ProcessScope scope(c.process);
            if (!c.device.open().ok()) return;
            if (i == 0 && settings.transferMS != 0) {
                tBufferSizePreset preset{};
                if (!c.device.getBufferSize(preset).ok()) return;
                preset.m_nUSBBufferMS = settings.transferMS;
                if (!c.device.setBufferSize(preset).ok()) return;
            }
            if (!c.client.registerClient().ok() || !c.client.attach().ok()) return;
        }
        if (settings.ksClient) g_pDevice->registerKSClient(settings.rate);
        step(500 * kMillisecond);
        m_bReady = g_pDevice->isStreamingOn() &&
                   g_pDevice->snapshot().m_nNumActiveClients ==
                       ULONG(settings.clients) + (settings.ksClient ? 1 : 0) &&
                   (settings.transferMS == 0 ||
                    g_pDevice->snapshot().m_bufferSizePreset.m_nUSBBufferMS == settings.transferMS);
        if (settings.holdInput) g_pDevice->holdInputCompletions(true);
    }
    ~Rig() {
        if (g_pDevice != nullptr) {
            g_pDevice->holdInputCompletions(false);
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
    kmachine::Machine& machine() { return *m_machine; }
    // Runs the machine for duration, the clients taking their blocks every simulated millisecond.
    void step(kmachine::Time duration) {
        const kmachine::Time end = m_machine->now() + duration;
        while (m_machine->now() < end) {
            m_machine->runFor(kMillisecond);
            poll();
        }
    }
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
                // The ramp's start and the block's shape in locals, so the stores cannot alias them
                // and the loop runs over whole vectors.
                const uint32_t nNext = c->nNext, nFrames = b.m_nFrames, nChannels = b.m_nNumOutputChannels;
                for (uint32_t ch = 0; ch < nChannels; ++ch) {
                    int32_t* pOut = b.output(ch);
                    for (uint32_t f = 0; f < nFrames; ++f) pOut[f] = int32_t((nNext + f) & 0xFFFF);
                }
                c->nNext = nNext + nFrames;
            });
        }
        m_nextPoll = m_machine->now() + kMillisecond;
    }
    Settings m_settings;
    std::optional<kmachine::Machine> m_machine;
    std::unique_ptr<wdfsim::System> m_system;
    std::unique_ptr<simusb::Bus> m_bus;
    std::unique_ptr<korvasim::KorvaDevice> m_model;
    std::vector<std::unique_ptr<Client>> m_clients;
    kmachine::Time m_nextPoll = 0;
    bool m_bReady = false;
};

}  // namespace productbench
