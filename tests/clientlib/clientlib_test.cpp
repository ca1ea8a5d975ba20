// The client library against the driver on the simulated bus: finding and opening the device,
// the settings and status calls with their statuses, and the block loop following rate and
// buffer-size changes by attaching again.
#include "clientfixture.h"
#include "control/faults.h"

namespace clienttest {
namespace {

using korvaclient::AudioClient;
using korvaclient::Block;
using korvaclient::Device;
using korvaclient::Status;

class ClientLib : public ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        bringUp();
    }
};

TEST_F(ClientLib, StatusesCarryTheirNames) {
    EXPECT_EQ(korvaclient::statusName(STATUS_SUCCESS), "STATUS_SUCCESS");
    EXPECT_EQ(korvaclient::statusName(STATUS_INVALID_PARAMETER_MIX), "STATUS_INVALID_PARAMETER_MIX");
    EXPECT_EQ(korvaclient::statusName(NTSTATUS(0xC0DE0001)), "STATUS_0xC0DE0001");

    Device dev;
    EXPECT_EQ(dev.getLatency(*std::make_unique<tLatencyInfo>()).name(), "STATUS_INVALID_HANDLE")
        << "not open";
    EXPECT_EQ(dev.open(1).name(), "STATUS_NO_SUCH_DEVICE");
    ASSERT_TRUE(dev.open().ok());
    EXPECT_EQ(dev.setSampleRate(192000).name(), "STATUS_INVALID_PARAMETER");
    EXPECT_EQ(dev.setPreset(12).name(), "STATUS_INVALID_PARAMETER_MIX");
    EXPECT_EQ(dev.setInputGain(4, 2).name(), "STATUS_INVALID_PARAMETER");
    AudioClient client(dev);
    EXPECT_EQ(client.attach().name(), "STATUS_INVALID_DEVICE_STATE") << "not registered";
    EXPECT_EQ(client.run([](const Block&) {}, 1).name(), "STATUS_INVALID_DEVICE_STATE");
}

TEST_F(ClientLib, SettingsAndStatusRoundTrip) {
    ASSERT_EQ(korvaclient::findDevices().size(), 1u);
    Device dev;
    ASSERT_TRUE(dev.open().ok());
    tLatencyInfo latency = {};
    ASSERT_TRUE(dev.setSampleRate(96000, &latency).ok());
    EXPECT_EQ(latency.m_nSampleRate, 96000u);
    EXPECT_EQ(latency.m_nBufferSize, 512u);
    EXPECT_EQ(latency.m_nInputLatency, 688u);
    ASSERT_TRUE(dev.setPreset(4).ok());
    tBufferSizePreset preset = {};
    ASSERT_TRUE(dev.getBufferSize(preset).ok());
    EXPECT_EQ(preset.m_nBufferSize, 256u) << "preset 4 at 96 kHz";
    ASSERT_TRUE(dev.setBufferSize({-1, 300, 2}).ok());
    ASSERT_TRUE(dev.getLatency(latency).ok());
    EXPECT_EQ(latency.m_nBufferSize, 300u);
    tChannelInfo channels = {};
    ASSERT_TRUE(dev.getChannels(channels).ok());
    EXPECT_EQ(channels.m_nNumInputChannels, 4u);
    ASSERT_TRUE(dev.setInputGain(2, 4).ok());
    EXPECT_EQ(device().snapshot().m_arrInputGainShift[2], 2);

    const QV::DRV::tAudioDeviceSnapshot before = device().snapshot();
    device().presetErrorCounters(before.m_nInputErrors, 5, before.m_nInputDataErrors, 7);
    tStreamingStatus status = {};
    ASSERT_TRUE(dev.getStatus(status).ok());
    EXPECT_EQ(status.m_nOutputErrors, 5u);
    ASSERT_TRUE(dev.resetCounters(eResetClientUnderruns).ok());
    ASSERT_TRUE(dev.getStatus(status).ok());
    EXPECT_EQ(status.m_nOutputErrors, 5u);
    EXPECT_EQ(status.m_nClientUnderruns, 0u);
    ASSERT_TRUE(dev.resetCounters().ok());
    ASSERT_TRUE(dev.getStatus(status).ok());
    EXPECT_EQ(status.m_nOutputErrors, 0u);
}

// A change is pending for a registered client until it is read, once; a handle without a client
// has nothing pending. Links open as findDevices lists them.
TEST_F(ClientLib, PendingChangesAreReadOnceAndLinksOpenAsListed) {
    const std::vector<std::u16string> links = korvaclient::findDevices();
    ASSERT_EQ(links.size(), 1u);
    Device dev, other;
    EXPECT_FALSE(dev.openLink(links[0] + u"x").ok());
    ASSERT_TRUE(dev.openLink(links[0]).ok());
    ASSERT_TRUE(other.open().ok());
    AudioClient client(dev);
    ASSERT_TRUE(client.registerClient().ok());
    uint32_t nChange = 99;
    ASSERT_TRUE(dev.getChanges(nChange).ok());
    EXPECT_EQ(nChange, 0u);
    ASSERT_TRUE(other.setPreset(5).ok());
    ASSERT_TRUE(dev.getChanges(nChange).ok());
    EXPECT_EQ(nChange, uint32_t(eChangeBufferSize));
    ASSERT_TRUE(dev.getChanges(nChange).ok());
    EXPECT_EQ(nChange, 0u) << "reading cleared it";
    ASSERT_TRUE(other.getChanges(nChange).ok());
    EXPECT_EQ(nChange, 0u) << "no client on the other handle";
}

// A settings change made by another application while the loop runs: the loop reads the change,
// attaches an area of the new geometry and streams on, bit-exact at the new rate.
TEST_F(ClientLib, TheBlockLoopFollowsChangesByAttachingAgain) {
    Device dev, other;
    ASSERT_TRUE(dev.open().ok());
    ASSERT_TRUE(other.open().ok());
    RampClient rc(dev);
    ASSERT_TRUE(rc.client.registerClient().ok());
    ASSERT_TRUE(rc.client.attach().ok());
    std::vector<uint32_t> codes;
    uint64_t nBlocks = 0;
    size_t nInputAtRateChange = 0;
    auto onBlock = [&](const Block& block) {
        rc.onBlock(block);
        ++nBlocks;
        if (nBlocks == 100) {
            ASSERT_TRUE(other.setPreset(5).ok());  // 192 frames at 48 kHz: code 2
        } else if (nBlocks == 300) {
            ASSERT_TRUE(other.setSampleRate(96000).ok());  // preset 5 at 96 kHz: 384 frames, code 255
            nInputAtRateChange = rc.input[0].size();
        }
    };
    auto onChange = [&](uint32_t code) { codes.push_back(code); };
    Status s = rc.client.run(onBlock, 600, 1000, onChange);
    ASSERT_TRUE(s.ok()) << s.name();
    EXPECT_EQ(codes, (std::vector<uint32_t>{eChangeBufferSize, eChangeAll}));
    EXPECT_EQ(rc.client.stats().m_nReattaches, 2u);
    EXPECT_EQ(rc.client.framesPerBlock(), 384u);
    EXPECT_EQ(device().snapshot().m_streamFormat.m_nSampleRate, 96000u);
    uint64_t nMismatches = 0;
    EXPECT_GT(rc.loopbackDelay(&nMismatches, nInputAtRateChange + 10 * 384), 0);
    EXPECT_EQ(nMismatches, 0u);

    // Detached, no block comes: the loop times out; unregistered, it refuses to run.
    ASSERT_TRUE(rc.client.detach().ok());
    EXPECT_EQ(rc.client.run(rc.function(), 1, 50).name(), "STATUS_TIMEOUT");
    ASSERT_TRUE(rc.client.unregisterClient().ok());
    EXPECT_EQ(device().snapshot().m_nNumClients, 0u);
    EXPECT_EQ(rc.client.run(rc.function(), 1, 50).name(), "STATUS_INVALID_DEVICE_STATE");
}

// A re-attach that fails (no memory descriptor for the control's buffers) ends the loop with its
// status and is not counted; the client attaches again once the fault has gone.
TEST_F(ClientLib, AReattachThatFailsEndsTheLoopWithItsStatusAndIsNotCounted) {
    Device dev, other;
    ASSERT_TRUE(dev.open().ok());
    ASSERT_TRUE(other.open().ok());
    AudioClient client(dev);
    ASSERT_TRUE(client.registerClient().ok());
    ASSERT_TRUE(client.attach().ok());
    uint64_t nBlocks = 0;
    auto onBlock = [&](const Block&) {
        if (++nBlocks == 3) {
            ASSERT_TRUE(other.setPreset(5).ok());
        }
    };
    auto onChange = [&](uint32_t) { machine().faults().failNth("io.mdl", 1); };
    const Status s = client.run(onBlock, 100, 1000, onChange);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(client.stats().m_nChanges, 1u);
    EXPECT_EQ(client.stats().m_nReattaches, 0u);
    machine().faults().clearAll();
    ASSERT_TRUE(client.attach().ok());
    EXPECT_TRUE(client.run(onBlock, 4, 1000).ok());
    EXPECT_EQ(client.framesPerBlock(), device().snapshot().m_bufferSizePreset.m_nBufferSize);
}

// The attach leaves both counters at 1, so the first block the loop hands over, after an attach
// and after the re-attach that follows a change, is block 2, the first one the driver completes;
// the blocks then follow one by one, and each one handed over is counted done.
TEST_F(ClientLib, TheLoopHandsOverBlockTwoFirstAfterAnAttachAndAReattach) {
    Device dev, other;
    ASSERT_TRUE(dev.open().ok());
    ASSERT_TRUE(other.open().ok());
    AudioClient client(dev);
    ASSERT_TRUE(client.registerClient().ok());
    ASSERT_TRUE(client.attach().ok());
    std::vector<uint32_t> numbers[2];  // before and after the change
    int nPart = 0;
    auto onBlock = [&](const Block& block) {
        numbers[nPart].push_back(block.m_nNumber);
        EXPECT_EQ(client.area()->m_nOutputBlockCounter, block.m_nNumber - 1) << "counted after the callback";
        if (nPart == 0 && numbers[0].size() == 3) {
            ASSERT_TRUE(other.setPreset(5).ok());
        }
    };
    auto onChange = [&](uint32_t) { nPart = 1; };
    Status s = client.run(onBlock, 8, 1000, onChange);
    ASSERT_TRUE(s.ok()) << s.name();
    EXPECT_EQ(client.stats().m_nReattaches, 1u);
    for (const std::vector<uint32_t>& part : numbers) {
        ASSERT_GE(part.size(), 3u);
        for (size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i], 2 + i);
    }
    EXPECT_EQ(client.stats().m_nLostBlocks, 0u);
}

// A loop that comes back only after four or five blocks were completed: the area holds four
// blocks and the driver is writing into the place of the oldest, so the three newest are handed
// over, in order, and the rest counted lost.
TEST_F(ClientLib, BlocksOverwrittenBeforeTheLoopCameBackAreCountedLost) {
    Device dev;
    ASSERT_TRUE(dev.open().ok());
    AudioClient client(dev);
    ASSERT_TRUE(client.registerClient().ok());
    ASSERT_TRUE(client.attach().ok());
    std::vector<uint32_t> numbers;
    auto onBlock = [&](const Block& block) { numbers.push_back(block.m_nNumber); };
    auto counter = [&] { return client.area()->m_nInputBlockCounter; };
    while (counter() < 2) run(kMillisecond / 10);
    ASSERT_TRUE(client.poll(onBlock).ok());
    ASSERT_EQ(numbers, std::vector<uint32_t>{2});
    for (uint32_t nBehind : {4u, 5u}) {
        SCOPED_TRACE(nBehind);
        const uint32_t nLast = numbers.back();
        while (counter() - nLast < nBehind) run(kMillisecond / 10);
        ASSERT_EQ(counter() - nLast, nBehind);
        numbers.clear();
        const uint64_t nLost = client.stats().m_nLostBlocks;
        ASSERT_TRUE(client.poll(onBlock).ok());
        EXPECT_EQ(client.stats().m_nLostBlocks - nLost, nBehind - 3);
        EXPECT_EQ(numbers,
                  (std::vector<uint32_t>{nLast + nBehind - 2, nLast + nBehind - 1, nLast + nBehind}));
    }
}

}  // namespace
}  // namespace clienttest
