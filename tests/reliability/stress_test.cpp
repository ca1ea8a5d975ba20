// Power and removal stress on the whole product: sleep and resume cycles, and surprise-removal and
// re-plug cycles, each with the stand-in audio driver streaming, an event read pending and a command
// waiting for the device's reply. After every cycle each of those requests has completed exactly
// once (the verifier reports a second completion), streaming runs again, and once the handles are
// closed the driver's pool holds what it held before the device came. The cycle counts are the
// CI form; KORVA_SLEEP_CYCLES and KORVA_REMOVAL_CYCLES set the long form (make stress).
#include <cstdlib>
#include <string>

#include "control/pool.h"
#include "frame/driver.h"
#include "frame/pool.h"
#include "iodeadline.h"
#include "korva_audiomidi.h"
#include "korva_events.h"
#include "productfixture.h"
#include "standin.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;

uint64_t cyclesFromEnvironment(const char* name, uint64_t ciCycles) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return ciCycles;
    return std::strtoull(text, nullptr, 10);
}

class Stress : public ProductFixture {
  protected:
    void SetUp() override {
        ProductFixture::SetUp();
        ASSERT_EQ(system().loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry),
                  STATUS_SUCCESS);
        system().bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
        loadDriver();
        m_pBus->connectSystem(system(), true);
        m_poolBaseline = kpool::outstanding(QV::DRV::kPoolTag);
    }
    void TearDown() override {
        if (korvastandin::StandinAudioDriver* p = standin()) p->registerStream(0);
        unplug();
        for (HANDLE h : std::vector<HANDLE>(m_handles)) close(h);
        system().unloadDriver("korva", QV::DRV::kPoolTag);
        system().unloadDriver(korvastandin::kDriverName, korvastandin::kPoolTag);
        EXPECT_EQ(QV::DRV::g_pDriver, nullptr);
        EXPECT_EQ(kpool::outstanding(korvastandin::kPoolTag).blocks, 0u);
        ProductFixture::TearDown();
    }

    korvastandin::StandinAudioDriver* standin() {
        followDevice();
        if (m_port == 0) return nullptr;
        for (wdfsim::NodeId child : system().children(node())) {
            if (auto* p = korvastandin::standinForDevice(system().functionDevice(child))) return p;
        }
        return nullptr;
    }

    // Plugs a device that runs the current release and starts the stand-in's stream on it.
    void plugAndStream() {
        plug(currentFirmwareDevice());
        run(30 * kMillisecond);
        ASSERT_EQ(system().state(node()), wdfsim::DeviceState::Started);
        korvastandin::StandinAudioDriver* p = standin();
        ASSERT_NE(p, nullptr);
        p->registerStream(48000);
        expectStreaming("after the start");
    }

    // The stand-in's audio callback runs and the device model sends input.
    void expectStreaming(const char* when) {
        korvastandin::StandinAudioDriver* p = standin();
        ASSERT_NE(p, nullptr) << when;
        const ULONG nCalls = p->m_counters.m_nProcessCalls;
        const uint64_t nMicroframes = device().audio().counters().inputMicroframes;
        // A start takes a lead of its own before the first transfer.
        for (int i = 0; i < 50 && (p->m_counters.m_nProcessCalls == nCalls ||
                                   device().audio().counters().inputMicroframes == nMicroframes);
             ++i)
            run(10 * kMillisecond);
        ASSERT_GT(p->m_counters.m_nProcessCalls, nCalls) << "no audio pass " << when;
        ASSERT_GT(device().audio().counters().inputMicroframes, nMicroframes) << "no input " << when;
    }

    // An event read that waits, and a command whose reply the device holds back.
    struct Waiting {
        std::shared_ptr<PendingIo> read;
        std::shared_ptr<PendingIo> command;
    };
    Waiting startWaiting(HANDLE hFile) {
        Waiting w;
        w.read = ioctlPending(hFile, IOCTL_READ_EVENT, {}, 64);
        device().setReplyDelay(50 * kMillisecond);
        w.command = ioctlPending(hFile, IOCTL_SEND_COMMAND, {0x01}, 64);
        run(kMillisecond);
        EXPECT_FALSE(w.read->done());
        EXPECT_FALSE(w.command->done());
        return w;
    }

    kpool::Usage m_poolBaseline{};
};

TEST_F(Stress, SleepAndResumeCyclesWithStreamingAndWaitingRequests) {
    const uint64_t nCycles = cyclesFromEnvironment("KORVA_SLEEP_CYCLES", 200);
    ASSERT_NO_FATAL_FAILURE(plugAndStream());
    HANDLE hFile = open();
    ASSERT_NE(hFile, nullptr);
    for (uint64_t i = 0; i < nCycles; ++i) {
        SCOPED_TRACE(testing::Message() << "cycle " << i);
        Waiting w = startWaiting(hFile);
        ASSERT_EQ(system().sleep(node()), STATUS_SUCCESS);
        // Nothing the handle asked for may wait through the sleep unanswered.
        EXPECT_EQ(w.read->status(), STATUS_CANCELLED);
        ASSERT_EQ(system().resume(node()), STATUS_SUCCESS);
        device().setReplyDelay(2000);
        ASSERT_TRUE(wait(*w.command)) << "the waiting command was never completed";
        ASSERT_NO_FATAL_FAILURE(expectStreaming("after the resume"));
        const IoResult features = ioctl(hFile, IOCTL_SEND_COMMAND, {0x01}, 64);
        ASSERT_EQ(features.status, STATUS_SUCCESS);
        ASSERT_EQ(features.output.size(), 15u);
        if (HasFailure()) break;
    }
}

TEST_F(Stress, SurpriseRemovalAndReplugCyclesWithStreamingAndWaitingRequests) {
    const uint64_t nCycles = cyclesFromEnvironment("KORVA_REMOVAL_CYCLES", 50);
    for (uint64_t i = 0; i < nCycles; ++i) {
        SCOPED_TRACE(testing::Message() << "cycle " << i);
        ASSERT_NO_FATAL_FAILURE(plugAndStream());
        HANDLE hFile = open();
        ASSERT_NE(hFile, nullptr);
        Waiting w = startWaiting(hFile);
        unplug();
        ASSERT_TRUE(wait(*w.read)) << "the event read was never completed";
        ASSERT_TRUE(wait(*w.command)) << "the waiting command was never completed";
        EXPECT_NE(w.read->status(), STATUS_SUCCESS);
        EXPECT_NE(w.command->status(), STATUS_SUCCESS);
        close(hFile);
        run(5 * kMillisecond);
        const kpool::Usage now = kpool::outstanding(QV::DRV::kPoolTag);
        ASSERT_EQ(now.blocks, m_poolBaseline.blocks) << "the removed device left pool memory behind";
        ASSERT_EQ(now.bytes, m_poolBaseline.bytes);
        if (HasFailure()) break;
    }
}

// A control the driver never completes ends the test at the helpers' deadline with its name, even
// while the stream keeps the machine busy.
TEST_F(Stress, AControlNeverCompletedEndsTheTestAtItsDeadline) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_NO_FATAL_FAILURE(plugAndStream());
    HANDLE hFile = open();
    ASSERT_NE(hFile, nullptr);
    testio::ioDeadline() = kmachine::kSecond;
    EXPECT_DEATH((void)ioctl(hFile, IOCTL_READ_EVENT, {}, 64),
                 "I/O control 0x8089200C was never completed: still waiting after 1000 ms of virtual time");
    testio::ioDeadline() = testio::kIoDeadline;
}

// The device pulled out while the driver is in its D0 entry (the start's or the resume's commands
// to the device are waiting): the removal waits until the transition returns, as a PnP manager
// serialises its requests, and then takes the device away cleanly.
TEST_F(Stress, RemovalDuringThePowerUpWaitsForItToReturn) {
    for (bool bResume : {false, true}) {
        for (kmachine::Time at = 0; at <= 3 * kMillisecond; at += 100 * kmachine::kMicrosecond) {
            SCOPED_TRACE(testing::Message() << (bResume ? "resume" : "start") << ", pulled after " << at);
            auto pull = [this] {
                for (simusb::PortId p = 1; p <= 64; ++p)
                    if (m_pBus->connected(p) && m_pBus->device(p) == m_pDevice.get()) m_pBus->unplug(p);
            };
            wdfsim::NodeId n = 0;
            if (bResume) {
                plug(currentFirmwareDevice());
                run(30 * kMillisecond);
                n = node();
                ASSERT_EQ(system().sleep(n), STATUS_SUCCESS);
                machine().postAfter(at, PASSIVE_LEVEL, "pull the device", pull);
                (void)system().resume(n);
            } else {
                // The bus starts the device as it arrives.
                machine().postAfter(at, PASSIVE_LEVEL, "pull the device", pull);
                plug(currentFirmwareDevice());
                for (wdfsim::NodeId candidate : system().nodes())
                    if (system().state(candidate) != wdfsim::DeviceState::Removed) n = candidate;
            }
            run(10 * kMillisecond);
            m_port = 0;
            if (n != 0) {
                EXPECT_EQ(system().state(n), wdfsim::DeviceState::Removed);
            }
            const kpool::Usage now = kpool::outstanding(QV::DRV::kPoolTag);
            ASSERT_EQ(now.blocks, m_poolBaseline.blocks) << "the removed device left pool memory behind";
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace producttest
