// The fault sweep of a full session: load, start with a firmware upload and re-enumeration, the
// stand-in audio driver and an application client streaming, a sample-rate change, sleep and resume,
// surprise removal with a read pending, unload. Every pool allocation and every framework object
// creation the session makes is failed once in turn, each in a fresh machine; every run must end in
// a clean error or with the stream back, with nothing left in either driver's pool, no rule of the
// verifier broken (a request completed twice is one) and every request the session sent completed.
//
// The sites are the ones the session itself hits, found by a run without faults. Most failures end
// the session early, so the whole sweep of the allocations and creations (about 500 runs) is short
// enough for every build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korva_audiomidi.h"
#include "korva_build_ids.h"
#include "korva_events.h"

#include "app/devio.h"
#include "control/bus.h"
#include "control/debug.h"
#include "control/faults.h"
#include "control/pool.h"
#include "control/process.h"
#include "control/system.h"
#include "control/testing.h"
#include "device/korvadevice.h"
#include "frame/debug.h"
#include "frame/driver.h"
#include "frame/pool.h"
#include "korvaclient.h"
#include "standin.h"
#include "usbdriver/productdriver.h"

namespace {

using kmachine::kMillisecond;

std::u16string productHardwareId() {
    char text[32];
    std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", korvaids::kVendorId, korvaids::kProductId);
    std::string s(text);
    return std::u16string(s.begin(), s.end());
}

// What one run of the session reached; the walk judges it.
struct Outcome {
    NTSTATUS status = STATUS_SUCCESS;  // the first step that failed, or success
    bool bStreamedAfterResume = false;
    int nUnfinished = 0;  // requests the session sent that never completed
};

korvastandin::StandinAudioDriver* standinOf(wdfsim::System& system, wdfsim::NodeId node) {
    for (wdfsim::NodeId child : system.children(node))
        if (auto* p = korvastandin::standinForDevice(system.functionDevice(child))) return p;
    return nullptr;
}

// Streaming is seen when the stand-in's audio pass runs and the model sends input.
bool streams(kmachine::Machine& machine, wdfsim::System& system, wdfsim::NodeId node,
             korvasim::KorvaDevice& device) {
    korvastandin::StandinAudioDriver* p = standinOf(system, node);
    if (p == nullptr) return false;
    const ULONG nCalls = p->m_counters.m_nProcessCalls;
    const uint64_t nIn = device.audio().counters().inputMicroframes;
    for (int i = 0; i < 40; ++i) {
        machine.runFor(10 * kMillisecond);
        if (p->m_counters.m_nProcessCalls > nCalls && device.audio().counters().inputMicroframes > nIn)
            return true;
    }
    return false;
}

Outcome fullSession(kmachine::Machine& machine) {
    kmachine::failTestOnViolations(machine);
    g_nDebugLevel = 0;
    g_bBreakOnError = false;
    Outcome out;
    auto fail = [&](NTSTATUS status) {
        if (NT_SUCCESS(out.status)) out.status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    };
    {
        wdfsim::System system;
        simusb::Bus bus;
        system.bindHardwareId(productHardwareId(), "korva");
        system.bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
        NTSTATUS status = system.loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry);
        if (!NT_SUCCESS(status)) {
            out.status = status;
            return out;
        }
        status = system.loadDriver("korva", DriverEntry);
        if (!NT_SUCCESS(status)) {
            system.unloadDriver(korvastandin::kDriverName, korvastandin::kPoolTag);
            out.status = status;
            return out;
        }
        bus.connectSystem(system, true);
        korvasim::KorvaDevice device;  // boots the old release: the start uploads the image
        for (unsigned c = 0; c < korvasim::kAudioChannels; ++c)
            (void)device.audio().setSource(c, korvasim::InputSource::loopback(c));
        (void)bus.plug(device);
        machine.runFor(30 * kMillisecond);
        auto currentPort = [&]() -> simusb::PortId {
            for (simusb::PortId p = 1; p <= 64; ++p)
                if (bus.connected(p) && bus.device(p) == &device) return p;
            return 0;
        };
        auto currentNode = [&]() -> wdfsim::NodeId {
            const simusb::PortId p = currentPort();
            for (wdfsim::NodeId n : system.nodes())
                if (p != 0 && bus.portOfNode(n) == p) return n;
            return 0;
        };
        wdfsim::NodeId node = currentNode();
        if (node == 0 || system.state(node) != wdfsim::DeviceState::Started)
            fail(node == 0 ? STATUS_NO_SUCH_DEVICE : system.lastStatus(node));

        kmachine::ProcessScope scope(&machine.createProcess(64));
        std::vector<OVERLAPPED*> sent;
        HANDLE hFile = INVALID_HANDLE_VALUE;
        korvastandin::StandinAudioDriver* pStandin =
            NT_SUCCESS(out.status) ? standinOf(system, node) : nullptr;
        if (NT_SUCCESS(out.status) && pStandin == nullptr) fail(STATUS_NO_SUCH_DEVICE);
        if (NT_SUCCESS(out.status)) {
            pStandin->registerStream(48000);
            korvaclient::Device app;
            korvaclient::Status s = app.open();
            {
                korvaclient::AudioClient client(app);  // detaches and unregisters when it goes
                if (s.ok()) s = client.registerClient();
                if (s.ok()) s = client.attach(~0u, 1u << 2);
                if (s.ok()) s = client.run([](const korvaclient::Block&) {}, 20);
                if (s.ok()) s = app.setSampleRate(44100);
                if (s.ok()) pStandin->registerStream(44100);
                if (s.ok()) s = client.run([](const korvaclient::Block&) {}, 20);
                if (!s.ok()) fail(s.code);
            }
            app.close();

            std::vector<std::u16string> links = EnumerateDeviceInterfaces(korvaclient::kDeviceInterfaceGuid);
            if (!links.empty())
                hFile = CreateFileW(links.front().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            if (hFile == INVALID_HANDLE_VALUE) fail(STATUS_UNSUCCESSFUL);
        }
        uint8_t buffers[2][64] = {};
        auto sendRead = [&](uint8_t* pBuffer) {
            auto* o = new OVERLAPPED{};
            o->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD n = 0;
            if (DeviceIoControl(hFile, IOCTL_READ_EVENT, nullptr, 0, pBuffer, 64, &n, o) ||
                GetLastError() != ERROR_IO_PENDING) {
                o->Internal = ULONG_PTR(STATUS_SUCCESS);  // finished at once, either way
            }
            sent.push_back(o);
        };
        if (NT_SUCCESS(out.status)) {
            sendRead(buffers[0]);
            NTSTATUS power = system.sleep(node);
            if (NT_SUCCESS(power)) power = system.resume(node);
            if (!NT_SUCCESS(power)) fail(power);
            out.bStreamedAfterResume = NT_SUCCESS(power) && streams(machine, system, node, device);
            if (!out.bStreamedAfterResume) fail(STATUS_DEVICE_NOT_READY);
            if (pStandin == standinOf(system, node)) pStandin->registerStream(0);
            sendRead(buffers[1]);
        }
        if (currentPort() != 0) bus.unplug(currentPort());
        machine.runFor(20 * kMillisecond);
        for (OVERLAPPED* o : sent) {
            if (NTSTATUS(o->Internal) == STATUS_PENDING) ++out.nUnfinished;
            CloseHandle(o->hEvent);
            delete o;
        }
        if (hFile != INVALID_HANDLE_VALUE) CloseHandle(hFile);
        system.unloadDriver("korva", QV::DRV::kPoolTag);
        system.unloadDriver(korvastandin::kDriverName, korvastandin::kPoolTag);
    }
    return out;
}

// Pool allocations, every framework object creation of the session, the formatting of pipe
// requests (the USB stack's per-request context), the framework's own request of a pipe reset and
// the start of an I/O target.
std::vector<std::string> sessionSites() {
    kmachine::Machine machine;
    const Outcome out = fullSession(machine);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    std::vector<std::string> sites;
    for (const std::string& s : machine.faults().sites()) {
        const bool bCreation =
            s.starts_with("wdf.") &&
            (s.ends_with(".create") || s.ends_with(".allocate") || s == "wdf.staticchild.add" ||
             s == "wdf.usbpipe.format" || s == "wdf.usbpipe.reset" || s == "wdf.iotarget.start");
        if (s == "pool" || bCreation) sites.push_back(s);
    }
    return sites;
}

TEST(FaultSweep, TheSessionRunsToTheEndWithoutFaults) {
    kmachine::Machine machine;
    const Outcome out = fullSession(machine);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    EXPECT_TRUE(out.bStreamedAfterResume);
    EXPECT_EQ(out.nUnfinished, 0);
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
}

TEST(FaultSweep, EveryAllocationAndCreationFailedInTurnEndsCleanly) {
    const std::vector<std::string> sites = sessionSites();
    ASSERT_FALSE(sites.empty());
    // Every streaming request is formatted again for each submission, about 800 times a session;
    // past the start-up ones the CI form fails every 16th (KORVA_SWEEP_FULL=1: every one).
    const char* szFull = std::getenv("KORVA_SWEEP_FULL");
    const bool bFull = szFull != nullptr && szFull[0] == '1';
    uint64_t nTotal = 0;
    for (const std::string& site : sites) {
        uint64_t nInjected = 0;
        const bool bStrided = !bFull && site == "wdf.usbpipe.format";
        for (uint64_t n = 1; n < 100'000; n += bStrided && n >= 64 ? 16 : 1) {
            SCOPED_TRACE(testing::Message() << site << " failure " << n);
            Outcome out;
            bool bInjected = false;
            {
                kmachine::Machine machine;
                machine.faults().failNth(site, n);
                out = fullSession(machine);
                bInjected = machine.faults().injected(site) > 0;
                EXPECT_EQ(out.nUnfinished, 0) << "a request was never completed";
                EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
                EXPECT_EQ(kpool::outstanding(korvastandin::kPoolTag).blocks, 0u);
                EXPECT_EQ(QV::DRV::g_pDriver, nullptr);
                // Either a clean error or, when the failure was absorbed, the stream back.
                if (NT_SUCCESS(out.status)) {
                    EXPECT_TRUE(out.bStreamedAfterResume);
                }
            }
            if (!bInjected || HasFailure()) break;
            ++nInjected;
        }
        EXPECT_GT(nInjected, 0u) << site << " was never hit";
        nTotal += nInjected;
        std::printf("%s: %llu failures injected\n", site.c_str(), static_cast<unsigned long long>(nInjected));
        if (HasFailure()) break;
    }
    std::printf("sweep: %zu sites, %llu runs with a failure\n", sites.size(),
                static_cast<unsigned long long>(nTotal));
}

}  // namespace
