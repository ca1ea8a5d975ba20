// Suspend and resume around a running or a halted stream, and surprise removal while streaming.
#include "control/system.h"
#include "enginefixture.h"

namespace enginetest {
namespace {

using QV::DRV::eStreamingHalted;
using QV::DRV::eStreamingRunning;
using QV::DRV::eStreamingStopped;

class Power : public EngineFixture {};

TEST_F(Power, SuspendStopsStreamingAndResumeStartsItForTheActiveClient) {
    bringUp();
    startWithKSClient();
    run(300 * kMillisecond);

    ASSERT_EQ(m_pSystem->sleep(m_node), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_EQ(g_world.nDeviceStops, 1);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 0u);
    EXPECT_EQ(device().snapshot().m_output.m_nInFlight, 0u);
    // Out of D0 nothing starts.
    EXPECT_EQ(device().startAudioStreaming(), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    const size_t nIns = model().ins.size();
    run(100 * kMillisecond);
    EXPECT_EQ(model().ins.size(), nIns);

    ASSERT_EQ(m_pSystem->resume(m_node), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    EXPECT_EQ(g_world.nDeviceStarts, 2);
    run(300 * kMillisecond);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 7u);
    EXPECT_GT(model().ins.size(), nIns + 1000);
    EXPECT_EQ(device().snapshot().streamErrors(), 0u);
}

// A stream a panic halted, suspended before the recovery timer ran: suspend leaves no recovery
// pending and the stream stopped, so resume starts it again for the active client, once.
TEST_F(Power, SuspendOfAHaltedStreamLetsResumeStartItAgain) {
    bringUp();
    startWithKSClient();
    run(300 * kMillisecond);
    m_pBus->failTransfer(0x82, 1, USBD_STATUS_CRC);
    while (!device().panic()) run(1250);

    ASSERT_EQ(m_pSystem->sleep(m_node), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_FALSE(device().panic());
    EXPECT_EQ(g_world.nDeviceStops, 0);  // nothing was streaming to stop
    run(200 * kMillisecond);
    EXPECT_EQ(g_world.nDeviceStarts, 1);  // no recovery while suspended

    ASSERT_EQ(m_pSystem->resume(m_node), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    run(300 * kMillisecond);
    EXPECT_EQ(g_world.nDeviceStarts, 2);
    EXPECT_EQ(device().snapshot().m_input.m_nInFlight, 7u);
    EXPECT_EQ(device().snapshot().m_nInputErrors, 1u);
}

// Suspend and resume with no active client: the stream stays stopped.
TEST_F(Power, ResumeWithoutAnActiveClientStartsNothing) {
    bringUp();
    ASSERT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    run(200 * kMillisecond);
    ASSERT_EQ(m_pSystem->sleep(m_node), STATUS_SUCCESS);
    ASSERT_EQ(m_pSystem->resume(m_node), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_EQ(g_world.nDeviceStarts, 1);
}

// The device vanishes with requests in flight on both pipes: every request comes back once (the
// framework's checks), the device object goes and nothing of the driver's pool is left (TearDown).
TEST_F(Power, SurpriseRemovalWhileStreaming) {
    for (ULONG ms : {1u, 4u}) {
        SCOPED_TRACE(ms);
        g_world.reset();
        g_world.nUSBBufferMS = ms;
        bringUp();
        startWithKSClient();
        run(300 * kMillisecond);
        ASSERT_GT(device().snapshot().m_output.m_nInFlight, 0u);
        m_pBus->unplug(m_port);
        run(100 * kMillisecond);
        EXPECT_EQ(m_pBus->inFlight(), 0u);
        EXPECT_EQ(g_world.pDevice, nullptr);
        EXPECT_EQ(g_world.nDevicesDestroyed, 1);
        m_pModel.reset();
    }
}

}  // namespace
}  // namespace enginetest
