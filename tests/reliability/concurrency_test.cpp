// Concurrency on the whole product: application threads of their own processes call into the
// driver while the machine's thread runs the stream, and the device sends events and MIDI. One
// thread registers, attaches, streams, detaches and unregisters audio clients; one reads events and
// sends commands and MIDI; one opens and closes handles and asks for the streaming status. Every
// call returns (a lost request would hang its thread and the machine would report the wait), the
// verifier sees no broken rule, and everything is freed at the end. Built with ThreadSanitizer this
// is the data-race check. KORVA_CONCURRENCY_ROUNDS sets the rounds of each thread.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "control/pool.h"
#include "control/process.h"
#include "frame/driver.h"
#include "frame/pool.h"
#include "korva_audiomidi.h"
#include "korvaclient.h"
#include "korvaevents.h"
#include "productfixture.h"
#include "standin.h"

namespace producttest {
namespace {

using kmachine::kMillisecond;
using Bytes = std::vector<uint8_t>;

int roundsFromEnvironment() {
    const char* text = std::getenv("KORVA_CONCURRENCY_ROUNDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 20;
}

class Concurrency : public ProductFixture {
  protected:
    korvastandin::StandinAudioDriver* standin() {
        for (wdfsim::NodeId child : system().children(node()))
            if (auto* p = korvastandin::standinForDevice(system().functionDevice(child))) return p;
        return nullptr;
    }
};

TEST_F(Concurrency, ApplicationThreadsAgainstTheStreamEventsAndMidi) {
    ASSERT_EQ(system().loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry),
              STATUS_SUCCESS);
    system().bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
    loadDriver();
    m_pBus->connectSystem(system(), true);
    plug(currentFirmwareDevice());
    run(30 * kMillisecond);
    korvastandin::StandinAudioDriver* pStandin = standin();
    ASSERT_NE(pStandin, nullptr);
    pStandin->registerStream(48000);
    run(200 * kMillisecond);

    const int nRounds = roundsFromEnvironment();
    std::atomic<int> nRunning{3};
    std::atomic<int> nFailures{0};
    auto note = [&](bool ok) {
        if (!ok) nFailures++;
    };
    kmachine::Process* processes[] = {&machine().createProcess(64), &machine().createProcess(32),
                                      &machine().createProcess(64)};

    std::thread clients([&] {
        kmachine::ProcessScope scope(processes[0]);
        for (int i = 0; i < nRounds; ++i) {
            korvaclient::Device app;
            note(app.open().ok());
            korvaclient::AudioClient client(app);
            note(client.registerClient().ok());
            note(client.attach(~0u, 1u << (2 + i % 2)).ok());
            uint64_t nBlocks = 0;
            note(client.run([&](const korvaclient::Block&) { ++nBlocks; }, 8).ok());
            note(nBlocks == 8);
            note(client.detach().ok());
            note(client.unregisterClient().ok());
        }
        nRunning--;
    });
    std::thread events([&] {
        kmachine::ProcessScope scope(processes[1]);
        korvaclient::EventChannel channel;
        note(channel.open().ok());
        note(channel.setQueueSize(64).ok());
        for (int i = 0; i < nRounds * 4; ++i) {
            korvaclient::Event event;
            (void)channel.readEvent(event, 2);  // an event, or the time-out
            Bytes reply;
            note(channel.sendCommand(Bytes{0x01}, &reply).ok() && reply.size() == 15);
            note(channel.sendMidi(0, Bytes{0x90, uint8_t(i & 0x7F), 0x40}).ok());
        }
        note(channel.cancelReads().ok());
        nRunning--;
    });
    std::thread status([&] {
        kmachine::ProcessScope scope(processes[2]);
        for (int i = 0; i < nRounds * 4; ++i) {
            korvaclient::Device app;
            note(app.open().ok());
            tStreamingStatus s{};
            note(app.getStatus(s).ok());
            tLatencyInfo latency{};
            note(app.getLatency(latency).ok());
        }
        nRunning--;
    });

    // The machine's thread: the stream runs, the device sends an event and MIDI every few
    // milliseconds, until every application thread is done.
    uint64_t nStep = 0;
    while (nRunning.load() > 0) {
        run(kMillisecond);
        if (++nStep % 3 == 0) (void)device().injectEvent(0x02, Bytes{0x03, uint8_t(nStep & 0x7F)});
        if (nStep % 5 == 0) (void)device().injectMidiInput(0, Bytes{0xF8});
        ASSERT_LT(nStep, 600'000u) << "the application threads did not finish within 10 simulated minutes";
    }
    clients.join();
    events.join();
    status.join();
    EXPECT_EQ(nFailures.load(), 0);

    // The stream went on through it all.
    const ULONG nCalls = pStandin->m_counters.m_nProcessCalls;
    run(20 * kMillisecond);
    EXPECT_GT(pStandin->m_counters.m_nProcessCalls, nCalls);
    pStandin->registerStream(0);
    unplug();
    run(10 * kMillisecond);
    system().unloadDriver("korva", QV::DRV::kPoolTag);
    system().unloadDriver(korvastandin::kDriverName, korvastandin::kPoolTag);
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
    EXPECT_EQ(kpool::outstanding(korvastandin::kPoolTag).blocks, 0u);
}

// With no other client, an application's attach starts the stream and its detach stops it: the
// pipes are started and stopped from the application's thread while the bus completes their
// transfers on the machine's thread.
TEST_F(Concurrency, StreamingStartedAndStoppedFromAnApplicationThread) {
    bringUp();
    const int nRounds = roundsFromEnvironment();
    std::atomic<bool> bDone{false};
    std::atomic<int> nFailures{0};
    kmachine::Process* pProcess = &machine().createProcess(64);
    std::thread app([&] {
        kmachine::ProcessScope scope(pProcess);
        korvaclient::Device device;
        if (!device.open().ok()) nFailures++;
        for (int i = 0; i < nRounds; ++i) {
            korvaclient::AudioClient client(device);
            if (!client.registerClient().ok() || !client.attach().ok()) nFailures++;
            uint64_t nBlocks = 0;
            if (!client.run([&](const korvaclient::Block&) { ++nBlocks; }, 1 + i % 4).ok()) nFailures++;
            if (!client.detach().ok() || !client.unregisterClient().ok()) nFailures++;
        }
        bDone = true;
    });
    for (uint64_t nStep = 0; !bDone.load(); ++nStep) {
        run(125 * kmachine::kMicrosecond);
        ASSERT_LT(nStep, 4'800'000u) << "the application thread did not finish within 10 simulated minutes";
    }
    app.join();
    EXPECT_EQ(nFailures.load(), 0);
    unplug();
    run(10 * kMillisecond);
}

}  // namespace
}  // namespace producttest
