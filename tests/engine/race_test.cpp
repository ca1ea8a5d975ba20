// Start and stop called by several PASSIVE_LEVEL callers at once while completions run: a caller
// that waits (pipe resets, the wait for pending requests) lets the others run inside its wait, so
// the calls interleave at every wait. Every call returns an answer its state allows, and the state
// machine ends consistent with the rings and the device.
#include <random>

#include "enginefixture.h"

namespace enginetest {
namespace {

using QV::DRV::eStreamingRunning;
using QV::DRV::eStreamingStopped;

class Race : public EngineFixture {
  protected:
    // One caller: nCalls starts and stops in turn, each posted a random 0..310 us after the previous one
    // returned, all callers beginning at the same moment.
    void caller(unsigned nSeed, int nCalls, unsigned nRandom) {
        if (nCalls == 0) {
            --m_nCallers;
            return;
        }
        const unsigned r = nRandom * 1103515245u + 12345u;
        if ((nSeed + unsigned(nCalls)) % 2 == 0) {
            const NTSTATUS s = device().startAudioStreaming();
            // A start that finds a stop under way sees the halted state.
            if (s != STATUS_SUCCESS && s != STATUS_INVALID_DEVICE_STATE) ++m_nBadAnswers;
            if (s != STATUS_SUCCESS) ++m_nRefused;
            ++m_nStarts;
        } else {
            const NTSTATUS s = device().stopAudioStreaming(false);
            // A stop that finds a start under way is refused; one whose state was taken from it
            // by another stop meanwhile says so.
            if (s != STATUS_SUCCESS && s != STATUS_INVALID_DEVICE_STATE && s != STATUS_INVALID_DEVICE_REQUEST)
                ++m_nBadAnswers;
            if (s != STATUS_SUCCESS) ++m_nRefused;
            ++m_nStops;
        }
        machine().postAfter(kmachine::Time(r >> 20 & 31) * 100, PASSIVE_LEVEL, "caller",
                            [this, nSeed, r, nCalls] { caller(nSeed, nCalls - 1, r); });
    }
    int m_nCallers = 0;
    int m_nBadAnswers = 0;
    int m_nStarts = 0;
    int m_nStops = 0;
    int m_nRefused = 0;  // calls that met another call under way
};

TEST_F(Race, InterleavedStartsAndStopsLeaveTheStateConsistent) {
    bringUp();
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        ++m_nCallers;
        machine().postAfter(kMillisecond, PASSIVE_LEVEL, "caller", [this, seed] { caller(seed, 150, seed); });
    }
    while (m_nCallers > 0) run(kMillisecond);
    run(300 * kMillisecond);

    EXPECT_EQ(m_nStarts + m_nStops, 600);
    EXPECT_EQ(m_nBadAnswers, 0);
    EXPECT_GT(m_nRefused, 0) << "the calls did not interleave";
    const LONG nState = device().streamingState();
    ASSERT_TRUE(nState == eStreamingStopped || nState == eStreamingRunning) << nState;
    EXPECT_EQ(g_world.nDeviceStarts - g_world.nDeviceStops, nState == eStreamingRunning ? 1 : 0);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, nState == eStreamingRunning ? 7u : 0u);
    EXPECT_FALSE(device().snapshot().m_bPanic);
    EXPECT_EQ(device().snapshot().m_nInputErrors + device().snapshot().m_nOutputErrors, 0u);

    // And it still works: one start, one stop.
    EXPECT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    run(150 * kMillisecond);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 7u);
    EXPECT_EQ(device().stopAudioStreaming(false), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 0u);
    EXPECT_EQ(device().snapshot().m_output.m_nInFlight, 0u);
}

}  // namespace
}  // namespace enginetest
