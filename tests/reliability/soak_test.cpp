// The soak: streaming with a KSClient against a drifting device clock while a transfer fails at a
// steady rate, the kinds taking turns. Every failure halts the stream once, counts once in its own
// counter and recovers; between the halts no frame is lost: the frames the client took equal the
// frames the device model sent in the microframes of the requests completed meanwhile, and the
// model's output side saw no gap, overrun or wrong marker. The suite's form streams
// KORVA_SOAK_SUITE_SECONDS (a simulated hour, about 2 minutes of real time in Debug; a simulated
// minute in the sanitizer builds); KORVA_SOAK_SECONDS sets the simulated duration of the long form
// (make soak: a simulated day, about 18 minutes in its optimised build).
#include <cstdlib>

#include "control/faults.h"
#include "enginefixture.h"

namespace enginetest {
namespace {

using QV::DRV::eStreamingRunning;
using QV::DRV::USBAudioDevice;
using Counter = ULONG QV::DRV::tAudioDeviceSnapshot::*;

kmachine::Time soakDuration() {
    const char* text = std::getenv("KORVA_SOAK_SECONDS");
    const long long n = text != nullptr ? std::atoll(text) : 0;
    return (n > 0 ? n : KORVA_SOAK_SUITE_SECONDS) * kSecond;
}

struct FaultKind {
    const char* name;
    void (*inject)(simusb::Bus&);
    Counter counter;
};

class Soak : public EngineFixture {
  protected:
    // Runs in steps of 125 us until the stream halts; false when it did not within limit.
    bool runUntilHalted(kmachine::Time limit) {
        for (kmachine::Time t = 0; t < limit && !device().panic(); t += 1250) run(1250);
        return device().panic();
    }
    bool runUntilRecovered(kmachine::Time limit) {
        for (kmachine::Time t = 0; t < limit; t += kMillisecond) {
            if (!device().panic() && device().streamingState() == eStreamingRunning) return true;
            run(kMillisecond);
        }
        return false;
    }
    // Marks the microframe of the first input request not yet sent and runs until it is the oldest
    // in flight: every request before it has been decoded into the client.
    uint64_t alignOnNextRequest() {
        const std::vector<ULONG> frames = inputStartFrames();
        EXPECT_FALSE(frames.empty());
        const uint64_t nMark = (uint64_t(frames.back()) + g_world.nUSBBufferMS) * 8;
        model().mark(nMark);
        for (int i = 0; i < 1000; ++i) {
            const std::vector<ULONG> now = inputStartFrames();
            if (!now.empty() && uint64_t(now.front()) * 8 >= nMark) break;
            run(1250);
        }
        EXPECT_EQ(uint64_t(inputStartFrames().front()) * 8, nMark);
        return nMark;
    }
    ULONG errors() { return device().snapshot().streamErrors(); }
};

TEST_F(Soak, DriftAndSteadyTransferErrorsEveryHaltRecoversNoFrameLostBetween) {
    static const FaultKind kKinds[] = {
        {"input transfer fails", [](simusb::Bus& b) { b.failTransfer(0x82, 1, USBD_STATUS_CRC); },
         &QV::DRV::tAudioDeviceSnapshot::m_nInputErrors},
        {"output transfer fails", [](simusb::Bus& b) { b.failTransfer(0x06, 1, USBD_STATUS_CRC); },
         &QV::DRV::tAudioDeviceSnapshot::m_nOutputErrors},
        {"output send fails", [](simusb::Bus&) { failNthSend(1); },
         &QV::DRV::tAudioDeviceSnapshot::m_nOutputErrors},
        {"input send fails", [](simusb::Bus&) { failNthSend(2); },
         &QV::DRV::tAudioDeviceSnapshot::m_nInputErrors},
    };
    const kmachine::Time duration = soakDuration();
    constexpr kmachine::Time kPeriod = 10 * kSecond;  // one failure in every period

    bringUp();
    model().record = false;
    model().audio().setKeepOutput(false);
    model().audio().setDriftPpb(40000);
    startWithKSClient();
    run(300 * kMillisecond);
    takeOutput();

    uint64_t nHalts = 0;
    uint64_t nFramesBetweenHalts = 0;
    kmachine::Time longestRecovery = 0;
    for (kmachine::Time t = 0; t < duration; t += kPeriod) {
        SCOPED_TRACE(testing::Message() << "at " << machine().now() / kSecond << " s");
        // The steady part of the period, past the refill after the last recovery.
        const korvasim::AudioCounters before = model().audio().counters();
        const uint64_t nMark = alignOnNextRequest();
        const uint64_t nTaken = g_world.nKSFramesIn;
        const ULONG nErrors = errors();
        run(kPeriod - 500 * kMillisecond);
        ASSERT_FALSE(device().panic()) << "halted without a failure";
        ASSERT_EQ(errors(), nErrors);
        const uint64_t nOldest = uint64_t(inputStartFrames().front()) * 8;
        const uint64_t nSent = model().framesBetween(nMark, nOldest);
        ASSERT_EQ(g_world.nKSFramesIn - nTaken, nSent) << "frames lost between halts";
        nFramesBetweenHalts += nSent;
        const korvasim::AudioCounters after = model().audio().counters();
        ASSERT_EQ(after.inputFramesLost, before.inputFramesLost);
        ASSERT_EQ(after.outputMarkerErrors, before.outputMarkerErrors);
        ASSERT_EQ(after.outputMissingFrames, before.outputMissingFrames);
        ASSERT_EQ(after.outputOverrunFrames, before.outputOverrunFrames);

        // One failure: one halt, one count in its own counter, and the stream back.
        const FaultKind& kind = kKinds[nHalts % std::size(kKinds)];
        SCOPED_TRACE(kind.name);
        const ULONG nCounted = device().snapshot().*kind.counter;
        kind.inject(*m_pBus);
        ASSERT_TRUE(runUntilHalted(50 * kMillisecond)) << "the failure did not halt the stream";
        const kmachine::Time halted = machine().now();
        m_pBus->clearFaults();
        machine().faults().clearAll();
        ASSERT_TRUE(runUntilRecovered(kSecond)) << "the stream did not recover";
        longestRecovery = std::max(longestRecovery, machine().now() - halted);
        ++nHalts;
        ASSERT_EQ(device().snapshot().*kind.counter, nCounted + 1);
        ASSERT_EQ(errors(), nErrors + 1);
        run(200 * kMillisecond);
    }
    EXPECT_EQ(errors(), nHalts);
    EXPECT_EQ(device().snapshot().m_nClientUnderruns, 0u);
    EXPECT_EQ(g_world.nDeviceStarts, int(nHalts) + 1);
    std::printf(
        "soak: %lld simulated s, %llu halts, all recovered (longest %lld ms), %llu frames between halts\n",
        static_cast<long long>(duration / kSecond), static_cast<unsigned long long>(nHalts),
        static_cast<long long>(longestRecovery / kMillisecond),
        static_cast<unsigned long long>(nFramesBetweenHalts));
    takeOutput();
    m_pBus->unplug(m_port);
    run(10 * kMillisecond);
    m_pModel.reset();
}

// The bus's 32-bit frame counter wraps during the stream: the device model goes on sending and
// taking audio across the wrap, in order, and the client keeps receiving it.
TEST_F(Soak, TheDeviceStreamsAcrossTheWrapOfTheBusFrameCounter) {
    m_pBus->setFrameBase(0xFFFFFFFFu - 400);  // wraps 400 ms after the bus was made
    bringUp();
    startWithKSClient();
    run(200 * kMillisecond);
    const uint64_t nTaken = g_world.nKSFramesIn;
    const korvasim::AudioCounters before = model().audio().counters();
    run(kSecond);
    ASSERT_LT(m_pBus->frameNumber(), 1000u) << "the counter did not wrap";
    const korvasim::AudioCounters after = model().audio().counters();
    EXPECT_GT(after.inputFrames - before.inputFrames, 47000u) << "the model stopped sending";
    EXPECT_GT(after.outputFrames - before.outputFrames, 47000u) << "the model stopped taking";
    EXPECT_EQ(after.inputPollsOutOfOrder, before.inputPollsOutOfOrder);
    EXPECT_EQ(after.inputFramesLost, before.inputFramesLost);
    EXPECT_GT(g_world.nKSFramesIn - nTaken, 47000u);
    EXPECT_FALSE(device().panic());
    m_pBus->unplug(m_port);
    run(10 * kMillisecond);
    m_pModel.reset();
}

}  // namespace
}  // namespace enginetest
