// Streaming with a client: silence for the first 32 answers, then the client's audio; every frame
// the model sent after that decoded into the client; the lock order of the audio path; and an
// hour of streaming against a drifting device clock without an error or an allocation.
#include <cstdlib>

#include "control/verifier.h"
#include "datapathrules.h"
#include "enginefixture.h"
#include "frame/pool.h"

namespace enginetest {
namespace {

// Frames of the first 32 input requests (answered with silence, not decoded), and the frames of
// the requests completed since, which the client must have received.
struct Accounting {
    uint64_t silentFrames = 0;
    uint64_t decodedFrames = 0;
};

class ClientPass : public EngineFixture {
  protected:
    // Marks the microframes the accounting needs; call right after the start.
    void markFrom(ULONG nStartFrame) {
        m_nFirst = uint64_t(nStartFrame) * 8;
        model().mark(m_nFirst);
        model().mark(m_nFirst + 32 * 8 * g_world.nUSBBufferMS);
    }
    Accounting account() {
        const uint64_t nPerRequest = 8 * g_world.nUSBBufferMS;
        const uint64_t nSilentEnd = m_nFirst + 32 * nPerRequest;
        const uint64_t nDoneEnd = m_nFirst + device().snapshot().m_input.m_nCompletions * nPerRequest;
        return {model().framesBetween(m_nFirst, nSilentEnd), model().framesBetween(nSilentEnd, nDoneEnd)};
    }
    uint64_t m_nFirst = 0;
};

TEST_F(ClientPass, ThirtyTwoSilentAnswersThenClientAudioAndEveryInputFrameDecoded) {
    for (ULONG ms : {1u, 3u}) {
        SCOPED_TRACE(ms);
        g_world.reset();
        g_world.nUSBBufferMS = ms;
        bringUp();
        markFrom(startWithKSClient());
        run(kSecond);

        const Accounting a = account();
        // The KSClient's inBuffer starts with 6 frames of silence (1 ms at 48 kHz, rounded).
        EXPECT_EQ(g_world.nKSFramesIn, 6 + a.decodedFrames);
        EXPECT_GT(a.decodedFrames, 30000u);

        // Silence while the first 32 answers go out, then the outBuffer's initial 96 frames of
        // silence, then the client's samples. The model drops the stream's first, partial frame.
        const std::vector<korvasim::AudioFrame>& out = model().audio().outputFrames();
        size_t nFirst = 0;
        while (nFirst < out.size() && out[nFirst] == korvasim::AudioFrame{}) ++nFirst;
        EXPECT_EQ(nFirst, a.silentFrames + 96 - 1);
        const LONG s = g_world.nKSSample;
        for (size_t i = nFirst; i < out.size(); ++i)
            ASSERT_EQ(out[i], (korvasim::AudioFrame{s, s, s, s})) << "frame " << i;

        EXPECT_TRUE(model().audio().clean());
        EXPECT_EQ(device().snapshot().streamErrors(), 0u);
        EXPECT_EQ(takeOutput(), "");
        m_pBus->unplug(m_port);
        run(10 * kMillisecond);
        takeOutput();  // the stop command of the removal finds no device
        m_pModel.reset();
    }
}

// Every client pass takes m_hClientLock inside m_hInputLock; the reverse order is then an inversion.
TEST_F(ClientPass, ClientLockIsTakenInsideTheInputLock) {
    bringUp();
    startWithKSClient();
    run(300 * kMillisecond);  // past the 100 ms lead and the 32 silent answers
    testsupport::expectClientLockInsideInputLock(machine().verifier(), device());
}

// One simulated hour at 48 kHz with the device clock 50 ppm fast and 50 ppm slow; the audio path
// runs inside a no-allocation region. The whole machine streams about 26 simulated seconds per wall
// second in an optimised build and 5 in a Debug build, so the hour (about 2 x 140 s optimised) runs
// with KORVA_ENGINE_HOUR=1; by default, the CI form, each clock streams one simulated minute.
kmachine::Time streamingDuration() {
    const char* szHour = std::getenv("KORVA_ENGINE_HOUR");
    return szHour != nullptr && szHour[0] == '1' ? 3600 * kSecond : 60 * kSecond;
}

TEST_F(ClientPass, AnHourAgainstADriftingClockWithoutErrorOrAllocation) {
    const kmachine::Time duration = streamingDuration();
    for (int32_t ppb : {50000, -50000}) {
        SCOPED_TRACE(ppb);
        g_world.reset();
        bringUp();
        model().record = false;
        model().audio().setKeepOutput(false);
        model().audio().setDriftPpb(ppb);
        markFrom(startWithKSClient());
        run(200 * kMillisecond);
        {
            testsupport::DataPathRules rules("streaming", QV::DRV::kPoolTag);
            for (kmachine::Time t = 0; t < duration; t += 60 * kSecond) run(60 * kSecond);
            rules.expectKept(uint64_t(duration / (4 * kMillisecond)));  // a pass per transfer
        }

        const Accounting a = account();
        EXPECT_EQ(g_world.nKSFramesIn, 6 + a.decodedFrames);
        EXPECT_NEAR(double(a.decodedFrames), 48000.0 * double(duration) / kSecond * (1 + ppb * 1e-9),
                    48000.0);
        EXPECT_EQ(device().snapshot().m_nInputErrors, 0u);
        EXPECT_EQ(device().snapshot().m_nOutputErrors, 0u);
        EXPECT_EQ(device().snapshot().m_nInputDataErrors, 0u);
        EXPECT_EQ(device().snapshot().m_nClientUnderruns, 0u);
        EXPECT_TRUE(model().audio().clean());
        const korvasim::AudioCounters& c = model().audio().counters();
        EXPECT_EQ(c.inputFramesLost + c.outputMarkerErrors + c.outputMissingFrames + c.outputOverrunFrames,
                  0u);
        EXPECT_EQ(takeOutput(), "");
        m_pBus->unplug(m_port);
        run(10 * kMillisecond);
        takeOutput();  // the stop command of the removal finds no device
        m_pModel.reset();
    }
}

}  // namespace
}  // namespace enginetest
