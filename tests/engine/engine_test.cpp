// The streaming engine on the simulated bus: the request flow in steady state at every rate and
// transfer length, the start and stop state machine.
#include "enginefixture.h"

#include "datapathrules.h"
#include "frame/pool.h"

#include <map>

namespace enginetest {
namespace {

using QV::DRV::eStreamingHalted;
using QV::DRV::eStreamingRunning;
using QV::DRV::eStreamingStopped;

struct Case {
    ULONG rate;
    ULONG ms;
};

class SteadyState : public EngineFixture, public ::testing::WithParamInterface<Case> {};

// Input requests back to back from F + 100 with seven in flight; every input request answered by
// one output request U + 2 frames after its start with the same packet sizes; nothing counted.
TEST_P(SteadyState, SevenInputsInFlightEachAnsweredUPlusTwoFramesLater) {
    const Case c = GetParam();
    g_world.nSampleRate = c.rate;
    g_world.nUSBBufferMS = c.ms;
    bringUp();
    ASSERT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    const ULONG nStart = currentFrame() + 100;
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    std::vector<ULONG> first = inputStartFrames();
    ASSERT_EQ(first.size(), 7u);
    for (ULONG i = 0; i < 7; ++i) EXPECT_EQ(first[i], nStart + i * c.ms);

    // Sample the ring at odd moments through half a second of streaming, during which the
    // completion routines, the codecs and the pass allocate nothing and wait for nothing.
    run(150 * kMillisecond);
    {
        testsupport::DataPathRules rules("streaming", QV::DRV::kPoolTag);
        for (int i = 0; i < 40; ++i) {
            run(12 * kMillisecond + 3 * kmachine::Time(i));
            std::vector<ULONG> frames = inputStartFrames();
            ASSERT_EQ(frames.size(), 7u);
            for (ULONG k = 1; k < 7; ++k) ASSERT_EQ(frames[k], frames[0] + k * c.ms);
        }
        rules.expectKept(0);  // no client to mark the pass; the model's packets below show it ran
    }

    const std::vector<Packet>& ins = model().ins;
    ASSERT_FALSE(ins.empty());
    EXPECT_EQ(ins.front().microframe, uint64_t(nStart) * 8);
    std::map<uint64_t, size_t> inBytes;
    for (size_t i = 0; i < ins.size(); ++i) {
        ASSERT_EQ(ins[i].microframe, ins.front().microframe + i) << "input microframes back to back";
        inBytes[ins[i].microframe] = ins[i].bytes;
    }
    const std::vector<Packet>& outs = model().outs;
    ASSERT_FALSE(outs.empty());
    const uint64_t nLag = uint64_t(c.ms + 2) * 8;
    EXPECT_EQ(outs.front().microframe, ins.front().microframe + nLag);
    for (size_t i = 0; i < outs.size(); ++i) {
        ASSERT_EQ(outs[i].microframe, outs.front().microframe + i) << "output microframes back to back";
        auto in = inBytes.find(outs[i].microframe - nLag);
        ASSERT_NE(in, inBytes.end());
        ASSERT_EQ(outs[i].bytes, in->second) << "an output packet carries its input packet's frames";
    }

    EXPECT_EQ(device().snapshot().m_nInputErrors, 0u);
    EXPECT_EQ(device().snapshot().m_nOutputErrors, 0u);
    EXPECT_EQ(device().snapshot().m_nInputDataErrors, 0u);
    EXPECT_EQ(model().audio().counters().inputFramesLost, 0u);
    EXPECT_EQ(model().audio().counters().outputMarkerErrors, 0u);
    EXPECT_EQ(takeOutput(), "");

    ASSERT_EQ(device().stopAudioStreaming(false), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 0u);
    EXPECT_EQ(device().snapshot().m_output.m_nInFlight, 0u);
}

std::vector<Case> allCases() {
    std::vector<Case> cases;
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 192000u})
        for (ULONG ms = 1; ms <= 4; ++ms) cases.push_back({rate, ms});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryRateAndLength, SteadyState, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.ms) +
                                    "ms";
                         });

// The 32-bit bus frame number wraps while streaming: the input requests' start frames wrap with it,
// seven stay in flight and nothing is counted. (The device model numbers its microframes from the
// 32-bit frame and stops sending after the wrap, so only the host side is looked at here.)
TEST_F(EngineFixture, InputRequestsContinueAcrossTheFrameCounterWrap) {
    bringUp();
    m_pBus->setFrameBase(0xFFFFFFFFu - 200);
    startWithKSClient();
    run(500 * kMillisecond);
    std::vector<ULONG> frames = inputStartFrames();
    ASSERT_EQ(frames.size(), 7u);
    EXPECT_LT(frames.front(), 1000u);
    for (ULONG k = 1; k < 7; ++k) EXPECT_EQ(frames[k], frames[0] + k);
    EXPECT_GT(device().snapshot().m_input.m_nCompletions, 390u);
    EXPECT_EQ(device().snapshot().streamErrors(), 0u);
}

}  // namespace
}  // namespace enginetest
