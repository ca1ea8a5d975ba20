// Construction, initialisation and the streaming set-up of the audio device object: the rings
// sized from the transfer length, and set-up failures that leave nothing behind.
#include "control/faults.h"
#include "control/pool.h"
#include "control/system.h"
#include "enginefixture.h"
#include "frame/pool.h"
#include "korva_build_ids.h"

namespace enginetest {
namespace {

using QV::DRV::kPoolTag;

class Setup : public EngineFixture {};

// One channel of the mix buffer as the pool sees it: 5632 samples and the allocator's end marker.
constexpr size_t kMixChannelBytes = 5632 * sizeof(LONG) + QV::DRV::kPoolMarkerBytes;

TEST_F(Setup, RingsAndMixBufferFollowTheTransferLength) {
    bringUp();
    QV::DRV::tAudioDeviceSnapshot d = device().snapshot();
    for (const QV::DRV::tPipeSnapshot* p : {&d.m_input, &d.m_output}) {
        EXPECT_EQ(p->m_nNumRequests, 32u);
        EXPECT_EQ(p->m_nPacketSize, 1024u);
        EXPECT_EQ(p->m_nPacketsPerRequest, 8u);  // the default preset's 1 ms
    }
    EXPECT_EQ(d.m_input.m_nTransferFlags, ULONG(USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    EXPECT_EQ(d.m_output.m_nTransferFlags, ULONG(USBD_SHORT_TRANSFER_OK));
    EXPECT_EQ(d.m_nMixChannels, 4u);
    EXPECT_EQ(d.m_nMixFrames, 5632u);

    // A start re-creates both rings for the transfer length in effect.
    device().useTransferLength(2);
    ASSERT_EQ(device().startAudioStreaming(), STATUS_SUCCESS);
    d = device().snapshot();
    EXPECT_EQ(d.m_input.m_nPacketsPerRequest, 16u);
    EXPECT_EQ(d.m_output.m_nRequestBufferSize, 16u * 1024);
}

// The transfer length comes from the persisted settings when the rings are made.
TEST_F(Setup, RingsTakeTheTransferLengthOfTheSettings) {
    char text[48];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X\\1",  // the first port of the bus
                  korvaids::kVendorId, korvaids::kProductId);
    const std::u16string instance(text, text + std::char_traits<char>::length(text));
    m_pSystem->registry().assign(instance, PLUGPLAY_REGKEY_DRIVER, u"Version", 2);
    m_pSystem->registry().assign(instance, PLUGPLAY_REGKEY_DRIVER, u"USBBufferMS", 2);
    g_world.nUSBBufferMS = 0;
    bringUp();
    EXPECT_EQ(device().snapshot().m_bufferSizePreset.m_nUSBBufferMS, 2u);
    const QV::DRV::tAudioDeviceSnapshot d = device().snapshot();
    for (const QV::DRV::tPipeSnapshot* p : {&d.m_input, &d.m_output}) {
        EXPECT_EQ(p->m_nPacketsPerRequest, 16u);
        EXPECT_EQ(p->m_nRequestBufferSize, 16u * 1024);
    }
}

// Failures while the device object is set up: a spin lock or the recovery timer that cannot be
// created fails add-device; a ring or the mix buffer that cannot be allocated fails the start of
// the device. Nothing is left allocated either way (TearDown), and no lock that does not exist is
// taken.
TEST_F(Setup, SetUpFailuresLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<void()> inject;
        const char* message;
    };
    const Case cases[] = {
        {"client lock", [] { kmachine::Machine::current().faults().failNth("wdf.spinlock.create", 1); },
         "QV::DRV::USBAudioDevice::init: spin lock missing!\n"},
        {"input lock", [] { kmachine::Machine::current().faults().failNth("wdf.spinlock.create", 2); },
         "QV::DRV::USBAudioDevice::init: spin lock missing!\n"},
        {"recovery timer", [] { kmachine::Machine::current().faults().failNth("wdf.timer.create", 2); },
         "QV::DRV::USBAudioDevice::init: WdfTimerCreate() failed with status status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"},
        {"mix buffer",
         [] {
             kmachine::Machine::current().faults().failWhen(
                 "pool", kmachine::Faults::tagAndSize(kPoolTag, kMixChannelBytes, kMixChannelBytes), 1);
         },
         "QV::DRV::USBAudioDevice::initUSBAudioStreaming: m_mixBuffer.init() failed!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_world.reset();
        takeOutput();
        const uint64_t nBlocks = kpool::outstanding(kPoolTag).blocks;  // the driver object's
        c.inject();
        bringUpExpectingFailure();
        EXPECT_NE(takeOutput().find(c.message), std::string::npos);
        EXPECT_EQ(kpool::outstanding(kPoolTag).blocks, nBlocks);
        m_pBus->unplug(m_port);
        run(10 * kMillisecond);
        m_pModel.reset();
    }
}

// A later allocation of the set-up that fails (the output ring's, the mix buffer's) leaves nothing
// of the earlier ones the moment the set-up returns, not only once the device's release has run.
TEST_F(Setup, AFailedSetUpStepHasFreedTheEarlierOnesWhenItReturns) {
    // The two rings' data buffers have the same size: the second such allocation is the output's.
    constexpr size_t kRingDataBytes = 32 * 8 * 1024 + QV::DRV::kPoolMarkerBytes;
    struct Case {
        const char* name;
        std::function<void()> inject;
    };
    const Case cases[] = {
        {"output ring",
         [] {
             auto seen = std::make_shared<int>(0);
             auto ringData = kmachine::Faults::tagAndSize(kPoolTag, kRingDataBytes, kRingDataBytes);
             kmachine::Machine::current().faults().failWhen(
                 "pool",
                 [seen, ringData](const kmachine::FaultPoint& p) { return ringData(p) && ++*seen == 2; }, 1);
         }},
        {"mix buffer",
         [] {
             kmachine::Machine::current().faults().failWhen(
                 "pool", kmachine::Faults::tagAndSize(kPoolTag, kMixChannelBytes, kMixChannelBytes), 1);
         }},
    };
    g_world.nWireFormat = QV::DRV::eWireFormatNone;  // refused before anything is allocated
    bringUpExpectingFailure();
    const int64_t nLeftWithoutSetUp = g_world.nPoolBlocksLeft;
    m_pBus->unplug(m_port);
    run(10 * kMillisecond);
    m_pModel.reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_world.reset();
        g_world.bStreamingSetUpLeft = true;
        c.inject();
        bringUpExpectingFailure();
        EXPECT_NE(takeOutput().find("initUSBAudioStreaming"), std::string::npos);
        EXPECT_FALSE(g_world.bStreamingSetUpLeft);
        // As much as a set-up that fails before its first allocation leaves (the device's own).
        EXPECT_EQ(g_world.nPoolBlocksLeft, nLeftWithoutSetUp);
        m_pBus->unplug(m_port);
        run(10 * kMillisecond);
        m_pModel.reset();
    }
}

// Without a wire format nothing is set up and the pipes stay unset.
TEST_F(Setup, NoWireFormatNoStreaming) {
    g_world.nWireFormat = QV::DRV::eWireFormatNone;
    bringUpExpectingFailure();
    EXPECT_FALSE(g_world.bInitStreamingResult);
    EXPECT_FALSE(g_world.bPipesSet);
}

}  // namespace
}  // namespace enginetest
