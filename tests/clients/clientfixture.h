// The smallest machine on which applications stream through the driver: the device model on the
// simulated bus (its input looped back from its output), a test driver whose device class is
// USBAudioDevice with the interface applications open, slots 20 to 22 filled in by the test (they
// start and stop the model's streaming directly), and application processes of both widths.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/usbaudiodevice.h"
#include "control/bus.h"
#include "control/machine.h"
#include "control/process.h"
#include "control/system.h"
#include "control/testing.h"
#include "device/korvadevice.h"
#include "korvaclient.h"
#include "modelaudiodevice.h"

namespace clienttest {

using kmachine::kMillisecond;
using kmachine::kSecond;

class ClientTestDevice;

// What the next device is made like and what the test's slots saw; reset between tests.
struct ClientWorld {
    ClientTestDevice* pDevice = nullptr;
    korvasim::KorvaDevice* pModel = nullptr;
    ULONG nSampleRate = 48000;
    std::atomic<int> nDeviceStarts = 0;  // application threads start and stop too
    std::atomic<int> nDeviceStops = 0;
    // The audio driver's part: frames it took and the value it plays on every channel.
    uint64_t nKSFramesIn = 0;
    LONG nKSSample = 0;
    bool bKSTakesInput = true;  // an audio driver that stops reading lets its input ring fill up
    ULONG nInputChannels = 4;   // of the stream format the device class sets
    void reset() {
        nInputChannels = 4;
        pDevice = nullptr;
        pModel = nullptr;
        nSampleRate = 48000;
        nDeviceStarts = 0;
        nDeviceStops = 0;
        nKSFramesIn = 0;
        nKSSample = 0;
        bKSTakesInput = true;
    }
};
extern ClientWorld g_world;

// Counts the model's starts and stops; the audio driver's part as g_world makes it.
class ClientTestDevice : public testsupport::ModelAudioDevice {
  public:
    ClientTestDevice() : ModelAudioDevice(&g_world.nSampleRate, &g_world.pModel) {
        g_world.pDevice = this;
        m_nInputChannels = g_world.nInputChannels;
    }
    ~ClientTestDevice() override;

    // The device's two locks taken the wrong way round, client lock first, and released.
    void takeClientLockThenInputLock() {
        WdfSpinLockAcquire(m_hClientLock);
        WdfSpinLockAcquire(m_hInputLock);
        WdfSpinLockRelease(m_hInputLock);
        WdfSpinLockRelease(m_hClientLock);
    }
    // Sets the four error counters, so that a control that reads or clears them has something
    // to show.
    void presetErrorCounters(ULONG nInput, ULONG nOutput, ULONG nInputData, ULONG nUnderruns) {
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_nInputErrors), LONG(nInput));
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_nOutputErrors), LONG(nOutput));
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_nInputDataErrors), LONG(nInputData));
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_nClientUnderruns), LONG(nUnderruns));
    }

    [[nodiscard]] NTSTATUS startAudioStreamingOnDevice(const tStreamFormat& format) override;
    [[nodiscard]] NTSTATUS stopAudioStreamingOnDevice() override;
    bool processKSClientAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer,
                              ULONG nSampleRate, ULONG nFrames) override;
};

// An application's view of one I/O control: status and the bytes returned.
struct IoResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::vector<uint8_t> output;
};

class ClientFixture : public kmachine::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the model (every input channel looped back from the same output channel) and runs
    // until the device is started; the stream stays stopped. makeModel, when set, makes the model
    // from the fixture's identity.
    void bringUp();
    std::function<std::unique_ptr<korvasim::KorvaDevice>(const korvasim::DeviceConfig&)> makeModel;
    ClientTestDevice& device() { return *g_world.pDevice; }
    korvasim::KorvaDevice& model() { return *m_pModel; }
    void run(kmachine::Time duration) { machine().runFor(duration); }
    kmachine::Process& process() { return *m_pProcess; }
    kmachine::Process& process32();

    // A raw I/O control on h from process p (the fixture's 64-bit process by default).
    IoResult ioctl(HANDLE h, ULONG code, const void* pInput, size_t nInput, size_t nOutput,
                   kmachine::Process* p = nullptr);
    HANDLE openDevice(kmachine::Process* p = nullptr);
    void closeDevice(HANDLE h, kmachine::Process* p = nullptr);

    std::unique_ptr<wdfsim::System> m_pSystem;
    std::unique_ptr<simusb::Bus> m_pBus;
    std::unique_ptr<korvasim::KorvaDevice> m_pModel;
    simusb::PortId m_port = 0;
    wdfsim::NodeId m_node = 0;
    kmachine::Process* m_pProcess = nullptr;
    kmachine::Process* m_pProcess32 = nullptr;
    std::unique_ptr<kmachine::ProcessScope> m_pScope;  // the 64-bit process, for the test's thread
};

// Client side of a loopback run: writes a ramp unique to every frame and channel into its output
// blocks and records every input block, so that what comes back can be matched bit for bit.
struct RampClient {
    explicit RampClient(korvaclient::Device& device, LONG nBase = 0) : client(device), nBase(nBase) {}
    // Value of output frame k (counted from the first block written) on channel c: 24-bit, never 0.
    LONG sent(uint64_t k, uint32_t c) const { return LONG(((nBase + k * 4 + c) % 0x3FFFFF) + 1); }
    void onBlock(const korvaclient::Block& block);
    korvaclient::AudioClient::BlockFunction function() {
        return [this](const korvaclient::Block& b) { onBlock(b); };
    }
    // Frames between writing output frame k and reading it back as input frame k + delay, from the
    // first non-silent input at or after input frame nFrom; -1 when nothing came back. Every later
    // input frame is checked against it, on all four channels.
    int64_t loopbackDelay(uint64_t* pnMismatches, size_t nFrom = 0) const;

    korvaclient::AudioClient client;
    LONG nBase;
    bool bWrite = true;               // a late client stops writing for a while
    uint64_t nWritten = 0;            // output frames written
    std::vector<int32_t> input[4];    // every input frame received, per channel
    std::vector<uint64_t> writtenAt;  // per block handed over: output frame index of its first frame
};

}  // namespace clienttest
