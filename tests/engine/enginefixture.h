// The smallest machine that streams through the engine: the device model on the simulated bus, a
// test driver whose device class is the product's device (the protocol class switches streaming
// on and off on the device with its streaming command), an audio driver on the child device that
// plays the KSClient's part, and helpers that look at the rings and at what reached the model.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "audio/usbaudiodevice.h"
#include "control/bus.h"
#include "control/machine.h"
#include "control/system.h"
#include "control/testing.h"
#include "device/korvadevice.h"
#include "korva_audiomidi.h"
#include "usbdriver/productdevice.h"

namespace enginetest {

using kmachine::kMillisecond;
using kmachine::kSecond;

// One microframe the model saw on an audio endpoint.
struct Packet {
    uint64_t microframe = 0;  // frame x 8 + microframe
    size_t bytes = 0;
};

// The device model, recording the microframes it was polled and fed in.
class RecordingModel : public korvasim::KorvaDevice {
  public:
    explicit RecordingModel(korvasim::DeviceConfig config) : KorvaDevice(std::move(config)) {}
    // Without the world's input pipe, setting 1 is described without endpoint 0x82.
    simusb::Bytes configurationDescriptor(uint8_t index) override;
    // Counts the streaming commands of the control channel (see EngineWorld) before acting on them.
    void bulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
    size_t isoIn(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) override;
    void isoOut(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<const uint8_t> data) override;

    // Frames the model sent in the microframes [from, to). from must have been marked before it
    // was polled; to must be one of the last 4096 microframes polled (or the next one).
    void mark(uint64_t microframe) { m_marks[microframe] = UINT64_MAX; }
    uint64_t framesBetween(uint64_t from, uint64_t to) const;

    // Rewrites an IN packet after the model wrote its n bytes into out (the room the bus offers);
    // returns the length the device reports, which may be more than the room. Tests of hostile
    // device data set it; the accounting counts what the model itself sent.
    std::function<size_t(std::span<uint8_t> out, size_t n)> rewriteIn;

    bool record = true;  // keep every packet in ins and outs (short tests only)
    std::vector<Packet> ins;
    std::vector<Packet> outs;

  private:
    uint64_t framesBefore(uint64_t microframe) const;
    uint64_t m_nFramesIn = 0;                            // frames sent on 0x82 so far
    uint64_t m_nNextIn = 0;                              // microframe after the last polled one
    std::deque<std::pair<uint64_t, uint64_t>> m_recent;  // (microframe, frames before it)
    std::map<uint64_t, uint64_t> m_marks;                // microframe -> frames before it
};

class TestAudioDevice;

// What the next device is made like and what the model saw of the streaming commands; reset
// between tests.
struct EngineWorld {
    TestAudioDevice* pDevice = nullptr;  // the live device object
    RecordingModel* pModel = nullptr;
    ULONG nSampleRate = 48000;
    ULONG nUSBBufferMS = 1;  // set after the settings are loaded; 0 keeps the loaded value
    bool bInputPipe = true;  // the model describes its input endpoint
    // STATUS_SUCCESS: the model answers the start command; otherwise it leaves it unanswered, so
    // the protocol class's wait times out.
    NTSTATUS deviceStartStatus = STATUS_SUCCESS;
    std::function<void()> onDeviceStart;           // runs when the model receives a start command
    std::vector<kmachine::Time> deviceStartTimes;  // virtual time of every start command
    std::atomic<int> nDeviceStarts = 0;            // start and stop commands the model received
    std::atomic<int> nDeviceStops = 0;
    int nDevicesDestroyed = 0;
    ULONG nWireFormat = QV::DRV::eWireFormatKorva2;
    bool bInitStreamingResult = false;  // prepareHardware succeeded
    bool bPipesSet = false;             // an audio pipe was kept by initUSBAudioStreaming
    // Right after a prepareHardware that failed: whether a ring or the mix buffer still held memory.
    bool bStreamingSetUpLeft = false;
    int64_t nPoolBlocksLeft = 0;  // the driver's pool blocks then, less those at prepareHardware's call
    // The KSClient's part: frames taken from its inBuffer, frames asked for, and the value of the
    // samples it plays (every channel).
    uint64_t nKSFramesIn = 0;
    uint64_t nKSFramesAsked = 0;
    LONG nKSSample = 0x123456;
    void reset();
};
extern EngineWorld g_world;

// The product's device with the stream format and the transfer length the test asks for; every
// slot is the real class's.
class TestAudioDevice : public QV::Korva::ProductDevice {
  public:
    TestAudioDevice();
    ~TestAudioDevice() override;

    [[nodiscard]] NTSTATUS prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) override;
    // The transfer length the next start makes the rings for, as a product with fixed settings
    // would set it while stopped.
    void useTransferLength(ULONG nMS) { m_bufferSizePreset.m_nUSBBufferMS = nMS; }
    // The device's two locks taken the wrong way round, client lock first, and released.
    void takeClientLockThenInputLock() {
        WdfSpinLockAcquire(m_hClientLock);
        WdfSpinLockAcquire(m_hInputLock);
        WdfSpinLockRelease(m_hInputLock);
        WdfSpinLockRelease(m_hClientLock);
    }
};

// The audio driver on the child device, as the KSClient: it takes every frame of its inBuffer and
// plays the world's sample value on every channel.
class KSAudioDriver : public QV::DRV::AudioMidiClientCallback {
  public:
    void onNotification(const tClientNotification*) override {}
    void onDeviceReleased() override {}
    void onMIDIInput(UCHAR, const UCHAR*, UCHAR, LONGLONG) override {}
    bool processAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer, ULONG nSampleRate,
                      ULONG nFrames) override;
};

class EngineFixture : public kmachine::MachineTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs the model and runs until the device is started; the stream stays stopped.
    void bringUp();
    // Registers the KSClient at the world's rate, which starts streaming; returns the start frame
    // of the first input request.
    ULONG startWithKSClient();
    // Plugs the model where the device is expected not to start.
    void bringUpExpectingFailure();
    TestAudioDevice& device() { return *g_world.pDevice; }
    // The USB device node the bus reported last; the test fails when there is none.
    wdfsim::NodeId lastUsbNode() const;
    RecordingModel& model() { return *m_pModel; }
    void run(kmachine::Time duration) { machine().runFor(duration); }
    ULONG currentFrame();
    // Fails the nth asynchronous WdfRequestSend from now on (synchronous sends such as pipe resets
    // are not counted).
    static void failNthSend(uint64_t n);
    // Requests between get and put of a ring.
    // Start frames of the input requests in flight, oldest first.
    std::vector<ULONG> inputStartFrames();
    // The driver's debugger output since the last call.
    std::string takeOutput();

    KSAudioDriver m_audioDriver;  // outlives the system, which tells it of the release
    std::unique_ptr<wdfsim::System> m_pSystem;
    std::unique_ptr<simusb::Bus> m_pBus;
    std::unique_ptr<RecordingModel> m_pModel;
    simusb::PortId m_port = 0;
    wdfsim::NodeId m_node = 0;
};

}  // namespace enginetest
