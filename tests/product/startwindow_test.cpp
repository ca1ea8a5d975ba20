// Stream settings changed while a start is under way: the start waits for the device's answer to
// its streaming command, and a control that cannot stop the stream then changes nothing.
#include <cstring>

#include "korva_audioclient.h"

#include "standinproduct.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;

class StartWindow : public StandinProduct {};

std::vector<uint8_t> bytesOf(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

TEST_F(StartWindow, ARateOrBufferSizeChangeDuringAStartFailsAndChangesNothing) {
    struct Case {
        const char* name;
        ULONG code;
        std::function<std::vector<uint8_t>(const QV::Korva::ProductDevice&)> input;
    };
    const Case cases[] = {
        {"sample rate", IOCTL_AUDIO_SET_SAMPLE_RATE,
         [](const QV::Korva::ProductDevice& d) {
             const ULONG nRate = d.snapshot().m_streamFormat.m_nSampleRate == 96000 ? 44100 : 96000;
             return bytesOf(&nRate, sizeof(nRate));
         }},
        {"transfer length", IOCTL_AUDIO_SET_BUFFER_SIZE,
         [](const QV::Korva::ProductDevice& d) {
             tBufferSizePreset preset = d.snapshot().m_bufferSizePreset;
             preset.m_nUSBBufferMS = preset.m_nUSBBufferMS == 4 ? 1 : 4;
             return bytesOf(&preset, sizeof(preset));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plug(currentFirmwareDevice());
        run(30 * kMillisecond);
        ASSERT_EQ(system().state(node()), wdfsim::DeviceState::Started);
        HANDLE h = open();
        ASSERT_NE(h, nullptr);
        korvastandin::StandinAudioDriver* pStandin = standin();
        ASSERT_NE(pStandin, nullptr);
        QV::Korva::ProductDevice& d = *driverDevice();
        // The device holds its answer to the streaming command; meanwhile an application asks for
        // the change, while the start still waits.
        device().setReplyDelay(20 * kMillisecond);
        std::shared_ptr<PendingIo> io;
        tStreamFormat formatBefore{};
        tBufferSizePreset presetBefore{};
        LONG nStateSeen = -1;
        machine().postAfter(5 * kMillisecond, PASSIVE_LEVEL, "the change during the start", [&] {
            nStateSeen = d.streamingState();
            const QV::DRV::tAudioDeviceSnapshot before = d.snapshot();
            formatBefore = before.m_streamFormat;
            presetBefore = before.m_bufferSizePreset;
            kmachine::ProcessScope scope(m_pProcess);
            io = ioctlPending(h, c.code, c.input(d), sizeof(tLatencyInfo));
        });
        pStandin->registerStream(48000);
        device().setReplyDelay(2000);
        ASSERT_NE(io, nullptr);
        ASSERT_TRUE(wait(*io));
        EXPECT_EQ(nStateSeen, QV::DRV::eStreamingStarting);
        EXPECT_EQ(io->status(), STATUS_INVALID_DEVICE_STATE);
        QV::DRV::tAudioDeviceSnapshot probe = d.snapshot();
        EXPECT_EQ(std::memcmp(&probe.m_streamFormat, &formatBefore, sizeof(formatBefore)), 0);
        EXPECT_EQ(std::memcmp(&probe.m_bufferSizePreset, &presetBefore, sizeof(presetBefore)), 0);
        // The stream runs as it was started: every transfer arrives, nothing is counted.
        run(300 * kMillisecond);
        EXPECT_EQ(d.streamingState(), QV::DRV::eStreamingRunning);
        probe = d.snapshot();
        EXPECT_GT(probe.m_input.m_nCompletions, 100u);
        EXPECT_EQ(probe.streamErrors(), 0u);
        pStandin->registerStream(0);
        close(h);
        unplug();
        run(10 * kMillisecond);
    }
}

}  // namespace
}  // namespace producttest
