// Halts and recovery: every kind of transfer failure halts the stream and counts its counter once,
// and the recovery timer restarts streaming once the rings have drained; requests that never drain
// make the timer give up after 20 runs.
#include "control/faults.h"
#include "datapathrules.h"
#include "enginefixture.h"

namespace enginetest {
namespace {

using QV::DRV::eStreamingHalted;
using QV::DRV::eStreamingRunning;
using QV::DRV::USBAudioDevice;
using Counter = ULONG QV::DRV::tAudioDeviceSnapshot::*;

constexpr Counter kCounters[] = {&QV::DRV::tAudioDeviceSnapshot::m_nInputErrors,
                                 &QV::DRV::tAudioDeviceSnapshot::m_nOutputErrors,
                                 &QV::DRV::tAudioDeviceSnapshot::m_nInputDataErrors};

class Recovery : public EngineFixture {
  protected:
    // Runs in steps of 125 us until the stream halts; the time of the halt, or -1.
    kmachine::Time runUntilHalted(kmachine::Time limit) {
        for (kmachine::Time t = 0; t < limit; t += 1250) {
            if (device().panic()) return machine().now();
            run(1250);
        }
        return device().panic() ? machine().now() : -1;
    }
    void expectOnlyCounted(Counter counter) {
        for (Counter c : kCounters) EXPECT_EQ(device().snapshot().*c, c == counter ? 1u : 0u);
    }
    simusb::Bus& bus() { return *m_pBus; }
};

struct Fault {
    const char* name;
    std::function<void(Recovery&, simusb::Bus&)> inject;
    Counter counter;
    const char* message;  // reported when the fault is met; empty: none
};

// Each fault while streaming steadily: one halt, one count, recovery 50 ms after the rings drained.
TEST_F(Recovery, EveryTransferFailureHaltsCountsOnceAndRecovers) {
    const Fault faults[] = {
        {"input transfer fails", [](Recovery&, simusb::Bus& b) { b.failTransfer(0x82, 1, USBD_STATUS_CRC); },
         &QV::DRV::tAudioDeviceSnapshot::m_nInputErrors, ""},
        {"output transfer fails", [](Recovery&, simusb::Bus& b) { b.failTransfer(0x06, 1, USBD_STATUS_CRC); },
         &QV::DRV::tAudioDeviceSnapshot::m_nOutputErrors, ""},
        // Between completions the next send is the output answering the next input, then its
        // replacement input request.
        {"output send fails", [](Recovery&, simusb::Bus&) { failNthSend(1); },
         &QV::DRV::tAudioDeviceSnapshot::m_nOutputErrors,
         "QV::DRV::USBAudioDevice::queueUSBAudioWriteRequestFor: error sending output request\n"},
        {"input send fails", [](Recovery&, simusb::Bus&) { failNthSend(2); },
         &QV::DRV::tAudioDeviceSnapshot::m_nInputErrors,
         "QV::DRV::USBAudioDevice::queueUSBAudioReadRequests: error sending input request\n"},
        // Completions 3 ms late: the answer, due 3 frames after its input began, is sent after its
        // frames have passed.
        {"late schedule", [](Recovery&, simusb::Bus& b) { b.setCompletionDelay(3 * kMillisecond); },
         &QV::DRV::tAudioDeviceSnapshot::m_nOutputErrors, ""},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        g_world.reset();
        bringUp();
        startWithKSClient();
        run(300 * kMillisecond);
        takeOutput();

        // The halt in the completion routines and the recovery timer run at DISPATCH_LEVEL too,
        // allocating nothing and waiting for nothing there (the restart itself runs at
        // PASSIVE_LEVEL, in the work item).
        testsupport::DataPathRules rules("a halt and its recovery");
        f.inject(*this, bus());
        const kmachine::Time halted = runUntilHalted(50 * kMillisecond);
        ASSERT_GE(halted, 0);
        bus().clearFaults();
        EXPECT_EQ(device().streamingState(), eStreamingHalted);
        expectOnlyCounted(f.counter);
        EXPECT_EQ(takeOutput(), f.message);

        run(200 * kMillisecond);
        rules.expectKept(5);  // the pass, before the halt and once the stream is back
        ASSERT_EQ(g_world.nDeviceStarts, 2);
        EXPECT_GE(g_world.deviceStartTimes[1], halted + 50 * kMillisecond);
        EXPECT_EQ(device().streamingState(), eStreamingRunning);
        EXPECT_FALSE(device().panic());
        EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 7u);
        expectOnlyCounted(f.counter);  // the requests cancelled or drained meanwhile are not counted
        EXPECT_EQ(takeOutput(), "");

        m_pBus->unplug(m_port);
        run(10 * kMillisecond);
        m_pModel.reset();
    }
}

// A slot the framework refuses to format (an input slot's rebuild after its completion, an output
// slot's layout for its send) is unusable: the engine halts when it comes round to it (the output
// slot's send at once), and the recovery's start rebuilds it, so the stream comes back by itself
// once and stays up, one error counted.
TEST_F(Recovery, ASlotMadeUnusableMidStreamIsRebuiltByTheRecovery) {
    for (uint64_t nth : {2, 3}) {  // an input slot's rebuild, then an output slot's layout for its send
        SCOPED_TRACE(nth);
        g_world.reset();
        bringUp();
        startWithKSClient();
        run(300 * kMillisecond);
        takeOutput();
        machine().faults().failNth("wdf.usbpipe.format", nth);
        const kmachine::Time halted = runUntilHalted(100 * kMillisecond);
        ASSERT_GE(halted, 0);
        run(500 * kMillisecond);
        EXPECT_EQ(g_world.nDeviceStarts, 2) << "one recovery, no halt after it";
        EXPECT_EQ(device().streamingState(), eStreamingRunning);
        EXPECT_FALSE(device().panic());
        expectOnlyCounted(nth == 2 ? &QV::DRV::tAudioDeviceSnapshot::m_nInputErrors
                                   : &QV::DRV::tAudioDeviceSnapshot::m_nOutputErrors);
        EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 7u);
        const uint64_t nFrames = g_world.nKSFramesIn;
        run(100 * kMillisecond);
        EXPECT_GT(g_world.nKSFramesIn, nFrames + 4000) << "the audio driver's input keeps coming";
        m_pBus->unplug(m_port);
        run(10 * kMillisecond);
        m_pModel.reset();
    }
}

// The first request of a start may miss its frame (the start took too long): that halts and
// recovers but is not an error. Any other failure of the first request is, and so is a request
// sent after the first completion (the eighth: seven are queued at the start) missing its frame.
TEST_F(Recovery, FirstRequestMissingItsFrameIsNotCounted) {
    struct Case {
        USBD_STATUS status;
        uint32_t nth;  // input request of the start that fails
        ULONG counted;
    };
    for (const Case c :
         {Case{USBD_STATUS_BAD_START_FRAME, 1, 0}, Case{USBD_STATUS_ISOCH_REQUEST_FAILED, 1, 1},
          Case{USBD_STATUS_CRC, 1, 1}, Case{USBD_STATUS_BAD_START_FRAME, 8, 1}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status << " on request " << c.nth);
        g_world.reset();
        bringUp();
        bus().failTransfer(0x82, c.nth, c.status);
        startWithKSClient();
        ASSERT_GE(runUntilHalted(150 * kMillisecond), 0);
        EXPECT_EQ(device().snapshot().m_nInputErrors, c.counted);
        run(200 * kMillisecond);
        EXPECT_EQ(g_world.nDeviceStarts, 2);
        EXPECT_EQ(device().streamingState(), eStreamingRunning);
        EXPECT_EQ(device().snapshot().m_nInputErrors, c.counted);
        m_pBus->unplug(m_port);
        run(10 * kMillisecond);
        m_pModel.reset();
    }
}

// Completions held back for 10 s after a halt: the timer looks 20 times, 50 ms apart, then gives
// up; the stream stays halted after the rings have drained, since nothing arms the timer again.
TEST_F(Recovery, TimerGivesUpAfterTwentyRunsWhenRequestsNeverDrain) {
    bringUp();
    startWithKSClient();
    run(300 * kMillisecond);
    bus().failTransfer(0x82, 1, USBD_STATUS_CRC);
    ASSERT_GE(runUntilHalted(50 * kMillisecond), 0);
    bus().setCompletionDelay(10 * kSecond);

    ULONG nMaxRetries = 0;
    for (int i = 0; i < 30; ++i) {  // 1.5 s
        run(50 * kMillisecond);
        nMaxRetries = std::max(nMaxRetries, device().snapshot().m_nRecoveryRetries);
    }
    EXPECT_EQ(nMaxRetries, 19u);
    EXPECT_EQ(device().snapshot().m_nRecoveryRetries, 0u);
    EXPECT_GT(device().snapshot().m_input.m_nInFlight, 0u);

    run(10 * kSecond);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 0u);
    EXPECT_EQ(device().snapshot().m_output.m_nInFlight, 0u);
    EXPECT_EQ(device().streamingState(), eStreamingHalted);
    EXPECT_TRUE(device().panic());
    EXPECT_EQ(g_world.nDeviceStarts, 1);
    EXPECT_EQ(device().snapshot().m_nInputErrors, 1u);
}

}  // namespace
}  // namespace enginetest
