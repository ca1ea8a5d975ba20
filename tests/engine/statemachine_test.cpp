// The start and stop state machine: what each operation does in each state, failures that leave
// the stream stopped for the next try, a halt during the start, the edges of the request flow.
#include <string>

#include "control/faults.h"
#include "control/system.h"
#include "control/framework.h"
#include "control/pool.h"
#include "enginefixture.h"

namespace enginetest {
namespace {

using QV::DRV::eStreamingHalted;
using QV::DRV::eStreamingRunning;
using QV::DRV::eStreamingStarting;
using QV::DRV::eStreamingStopped;

class StateMachine : public EngineFixture {};

TEST_F(StateMachine, StartAndStopInEachState) {
    bringUp();
    // Stopped: stop does nothing.
    EXPECT_EQ(device().stopAudioStreaming(false), STATUS_SUCCESS);
    EXPECT_EQ(g_world.nDeviceStops, 0);

    // Running: a second start does nothing.
    ASSERT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(g_world.nDeviceStarts, 1);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 7u);
    run(150 * kMillisecond);

    // Halted by an error: start refuses, stop leaves it alone.
    m_pBus->failTransfer(0x82, 1, USBD_STATUS_CRC);
    run(5 * kMillisecond);
    ASSERT_EQ(device().streamingState(), eStreamingHalted);
    EXPECT_EQ(device().startAudioStreaming(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(device().stopAudioStreaming(false), STATUS_SUCCESS);
    EXPECT_EQ(g_world.nDeviceStops, 0);
    EXPECT_EQ(g_world.nDeviceStarts, 1);

    // Without an active client the recovery returns the stream to stopped and leaves it there.
    run(100 * kMillisecond);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_FALSE(device().snapshot().m_bPanic);
    EXPECT_EQ(g_world.nDeviceStarts, 1);

    // Starting: a stop from inside the start is refused and the start completes.
    NTSTATUS stopDuringStart = STATUS_PENDING;
    g_world.onDeviceStart = [&] {
        EXPECT_EQ(device().streamingState(), eStreamingStarting);
        stopDuringStart = device().stopAudioStreaming(false);
    };
    EXPECT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(stopDuringStart, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    g_world.onDeviceStart = nullptr;

    // A stop of a running stream cancels what is in flight without counting it.
    run(150 * kMillisecond);
    EXPECT_EQ(device().stopAudioStreaming(false), STATUS_SUCCESS);
    EXPECT_EQ(g_world.nDeviceStops, 1);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 0u);
    EXPECT_EQ(device().snapshot().m_output.m_nInFlight, 0u);
    EXPECT_EQ(device().snapshot().m_nInputErrors, 1u);
    EXPECT_EQ(device().snapshot().m_nOutputErrors, 0u);
}

// A start that fails is reported with its status and leaves the stream stopped, so the next start
// tries again; so does a start while suspended.
TEST_F(StateMachine, FailedStartLeavesTheStreamStoppedForTheNextTry) {
    bringUp();
    g_world.deviceStartStatus = STATUS_IO_TIMEOUT;
    takeOutput();
    EXPECT_EQ(device().startAudioStreaming(), STATUS_IO_TIMEOUT);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    // The protocol class waited half a second for the device's acceptance.
    EXPECT_NE(
        takeOutput().find(
            "QV::DRV::USBAudioDevice::startAudioStreaming: startAudioStreamingOnDevice() failed with status "
            "C00000B5 (IO_TIMEOUT)!\n"),
        std::string::npos);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 0u);

    ASSERT_EQ(m_pSystem->sleep(m_node), STATUS_SUCCESS);
    EXPECT_EQ(device().startAudioStreaming(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_EQ(g_world.nDeviceStarts, 1);
    ASSERT_EQ(m_pSystem->resume(m_node), STATUS_SUCCESS);

    g_world.deviceStartStatus = STATUS_SUCCESS;
    EXPECT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
}

// A restart of either audio pipe that fails at the start (its reset cannot get a request, or the
// pipe does not start) fails the start with that status before the device is told anything, leaves
// the stream stopped with nothing in flight, created or allocated, and the next start streams.
TEST_F(StateMachine, APipeRestartFailureFailsTheStartAndTheNextStartStreams) {
    struct Case {
        const char* site;
        uint64_t nth;  // the input pipe's restart comes first, the output pipe's second
        const char* pipe;
    };
    const Case cases[] = {
        {"wdf.usbpipe.reset", 1, "audioIn"},
        {"wdf.usbpipe.reset", 2, "audioOut"},
        {"wdf.iotarget.start", 1, "audioIn"},
        {"wdf.iotarget.start", 2, "audioOut"},
    };
    bringUp();
    const size_t nLiveBefore = wdfsim::liveObjects().total;
    const size_t nPoolBefore = kpool::outstanding(QV::DRV::kPoolTag).blocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.site << " " << c.nth);
        takeOutput();
        kmachine::Machine::current().faults().failNth(c.site, c.nth);
        EXPECT_EQ(device().startAudioStreaming(), STATUS_INSUFFICIENT_RESOURCES);
        kmachine::Machine::current().faults().clearAll();
        EXPECT_NE(takeOutput().find(std::string("QV::DRV::USBAudioDevice::startAudioStreaming: ") + c.pipe +
                                    ".restartPipe() failed with status C000009A (INSUFFICIENT_RESOURCES)!\n"),
                  std::string::npos);
        EXPECT_EQ(device().streamingState(), eStreamingStopped);
        EXPECT_EQ(g_world.nDeviceStarts, 0);
        run(5 * kMillisecond);
        EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 0u);
        EXPECT_EQ(device().snapshot().m_output.m_nInFlight, 0u);
        EXPECT_EQ(wdfsim::liveObjects().total, nLiveBefore);
        EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, nPoolBefore);
    }

    ASSERT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    const size_t nIns = model().ins.size(), nOuts = model().outs.size();
    // The first input request starts 100 frames ahead; then 100 ms of streaming both ways.
    run(200 * kMillisecond);
    EXPECT_GT(model().ins.size(), nIns + 700);
    EXPECT_GT(model().outs.size(), nOuts + 600);
    EXPECT_EQ(device().snapshot().m_nInputErrors + device().snapshot().m_nOutputErrors, 0u);
}

// The first input send of the start fails: the start still succeeds, the halt it caused is kept,
// and the recovery starts again for the active client.
TEST_F(StateMachine, HaltDuringTheStartIsKept) {
    bringUp();
    failNthSend(1);
    device().registerKSClient(48000);
    EXPECT_EQ(device().streamingState(), eStreamingHalted);
    EXPECT_EQ(device().snapshot().m_nInputErrors, 1u);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 0u);
    run(100 * kMillisecond);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    EXPECT_EQ(g_world.nDeviceStarts, 2);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 7u);
}

// An input transfer that brought nothing is not answered, but it is replaced.
TEST_F(StateMachine, EmptyInputIsReplacedButNotAnswered) {
    bringUp();
    startWithKSClient();
    run(200 * kMillisecond);
    const size_t nOuts = model().outs.size();
    model().audio().stop();  // the model stops sending: every IN packet is empty
    const size_t nIns = model().ins.size();
    run(200 * kMillisecond);
    EXPECT_GT(model().ins.size(), nIns + 1500);
    EXPECT_LT(model().outs.size(), nOuts + 8 * 10);  // only answers to inputs already in flight
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 7u);
    EXPECT_EQ(device().snapshot().m_output.m_nInFlight, 0u);
    EXPECT_EQ(device().snapshot().streamErrors(), 0u);
}

// A device without an input pipe gets an output ring only; a start queues nothing.
TEST_F(StateMachine, WithoutAnInputPipeAStartQueuesNothing) {
    g_world.bInputPipe = false;
    bringUp();
    EXPECT_EQ(device().snapshot().m_input.m_nNumRequests, 0u);
    EXPECT_EQ(device().snapshot().m_output.m_nNumRequests, 32u);
    EXPECT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    run(200 * kMillisecond);
    EXPECT_TRUE(model().ins.empty());
    EXPECT_TRUE(model().outs.empty());
}

}  // namespace
}  // namespace enginetest
