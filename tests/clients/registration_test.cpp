// Registration, attach and detach through the driver's I/O controls as an application sends them,
// with the hostile inputs an application can make: wrong layouts, foreign or wrong handles, areas
// of the wrong size or outside the process, headers that do not match, memory freed while attached.
#include "clientfixture.h"

#include <cstring>
#include <random>
#include <thread>

#include "control/debug.h"
#include "control/faults.h"
#include "frame/debug.h"
#include "frame/pool.h"

namespace clienttest {
namespace {

using QV::DRV::eStreamingRunning;
using QV::DRV::eStreamingStopped;
using QV::DRV::KSClient;

class Registration : public ClientFixture {
  protected:
    void SetUp() override {
        ClientFixture::SetUp();
        bringUp();
    }

    HANDLE event(kmachine::Process* p = nullptr) {
        kmachine::ProcessScope scope(p != nullptr ? p : &process());
        return CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    // Register with two events of the caller, in its own layout.
    NTSTATUS registerOn(HANDLE h, kmachine::Process* p = nullptr) {
        kmachine::Process& proc = p != nullptr ? *p : process();
        return registerWith(h, event(&proc), event(&proc), &proc);
    }
    NTSTATUS registerWith(HANDLE h, HANDLE a, HANDLE b, kmachine::Process* p = nullptr) {
        kmachine::Process& proc = p != nullptr ? *p : process();
        if (proc.is32Bit()) {
            tRegisterClientRequest32 r = {uint32_t(uintptr_t(a)), uint32_t(uintptr_t(b))};
            return ioctl(h, IOCTL_AUDIO_REGISTER_CLIENT, &r, sizeof r, 0, &proc).status;
        }
        tRegisterClientRequest64 r = {uintptr_t(a), uintptr_t(b)};
        return ioctl(h, IOCTL_AUDIO_REGISTER_CLIENT, &r, sizeof r, 0, &proc).status;
    }
    // An area of the current geometry in process p, its header filled in as a client would.
    tSharedAreaHeader* area(uint32_t nBytes = 32808, kmachine::Process* p = nullptr, uint32_t nFrames = 256) {
        kmachine::ProcessScope scope(p != nullptr ? p : &process());
        auto* h = static_cast<tSharedAreaHeader*>(
            VirtualAlloc(nullptr, nBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        *h = {uint32_t(sharedAreaSize(4, 4, nFrames)), nFrames, 4, 4, 0xF, 0, 0xF, 0, 0, 0};
        return h;
    }
    NTSTATUS attach(HANDLE h, const void* pArea, uint32_t nBytes, kmachine::Process* p = nullptr) {
        kmachine::Process& proc = p != nullptr ? *p : process();
        if (proc.is32Bit()) {
            tAttachBuffersRequest32 r = {nBytes, uint32_t(uintptr_t(pArea))};
            return ioctl(h, IOCTL_AUDIO_ATTACH_BUFFERS, &r, sizeof r, 0, &proc).status;
        }
        tAttachBuffersRequest64 r = {nBytes, uintptr_t(pArea)};
        return ioctl(h, IOCTL_AUDIO_ATTACH_BUFFERS, &r, sizeof r, 0, &proc).status;
    }
    NTSTATUS simple(HANDLE h, ULONG code) { return ioctl(h, code, nullptr, 0, 0).status; }
    // The first client record, as the probe shows it now.
    QV::DRV::tClientSnapshot client() {
        const QV::DRV::tAudioDeviceSnapshot probe = device().snapshot();
        EXPECT_GE(probe.m_nClientRecords, 1u);
        return probe.m_arrClients[0];
    }
};

TEST_F(Registration, OneClientPerHandleAndItsHandleTakesItAway) {
    HANDLE h1 = openDevice();
    HANDLE h2 = openDevice();
    EXPECT_EQ(registerOn(h1), STATUS_SUCCESS);
    EXPECT_EQ(registerOn(h1), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(registerOn(h2), STATUS_SUCCESS);
    EXPECT_EQ(device().snapshot().m_nNumClients, 2u);
    EXPECT_EQ(simple(h1, IOCTL_AUDIO_UNREGISTER_CLIENT), STATUS_SUCCESS);
    EXPECT_EQ(simple(h1, IOCTL_AUDIO_UNREGISTER_CLIENT), STATUS_SUCCESS) << "also without a client";
    EXPECT_EQ(simple(h1, IOCTL_AUDIO_DETACH_BUFFERS), STATUS_SUCCESS) << "also without a client";
    EXPECT_EQ(device().snapshot().m_nNumClients, 1u);
    closeDevice(h2);
    EXPECT_EQ(device().snapshot().m_nNumClients, 0u);
    closeDevice(h1);
}

// The layout must be the caller's: 8 bytes from a 32-bit process, 16 from a 64-bit one; the same
// for attach with 8 and 12.
TEST_F(Registration, RecordLayoutsFollowTheCallersWidth) {
    struct Case {
        kmachine::Process* p;
        ULONG code;
        size_t bytes;
        NTSTATUS expected;
    };
    kmachine::Process* p64 = &process();
    kmachine::Process* p32 = &process32();
    HANDLE h64 = openDevice(p64);
    HANDLE h32 = openDevice(p32);
    uint8_t zeros[16] = {};
    const Case cases[] = {
        {p32, IOCTL_AUDIO_REGISTER_CLIENT, 16, STATUS_INVALID_PARAMETER},
        {p64, IOCTL_AUDIO_REGISTER_CLIENT, 8, STATUS_INVALID_PARAMETER},
        {p64, IOCTL_AUDIO_REGISTER_CLIENT, 12, STATUS_INVALID_PARAMETER},
        {p32, IOCTL_AUDIO_ATTACH_BUFFERS, 12, STATUS_INVALID_PARAMETER},
        {p64, IOCTL_AUDIO_ATTACH_BUFFERS, 8, STATUS_INVALID_PARAMETER},
        {p64, IOCTL_AUDIO_ATTACH_BUFFERS, 16, STATUS_INVALID_PARAMETER},
        // The right length but no client yet.
        {p64, IOCTL_AUDIO_ATTACH_BUFFERS, 12, STATUS_INVALID_PARAMETER},  // size 0 is not 32808
    };
    for (const Case& c : cases)
        EXPECT_EQ(ioctl(c.p == p32 ? h32 : h64, c.code, zeros, c.bytes, 0, c.p).status, c.expected)
            << std::hex << c.code << " " << std::dec << c.bytes << " bytes from " << c.p->bits() << " bits";
    EXPECT_EQ(device().snapshot().m_nNumClients, 0u);
    // Both widths register and attach with their own layout.
    for (kmachine::Process* p : {p64, p32}) {
        HANDLE h = p == p32 ? h32 : h64;
        ASSERT_EQ(registerOn(h, p), STATUS_SUCCESS);
        EXPECT_EQ(attach(h, area(32808, p), 32808, p), STATUS_SUCCESS);
    }
    EXPECT_EQ(device().snapshot().m_nNumActiveClients, 2u);
    closeDevice(h64, p64);
    closeDevice(h32, p32);
}

// Handles that are not events of the caller are refused and leave nothing behind.
TEST_F(Registration, HandlesMustBeEventsOfTheCaller) {
    kmachine::Process& other = machine().createProcess(64);
    HANDLE h = openDevice();
    HANDLE mine = event();
    HANDLE theirs = event(&other);
    HANDLE closed = event();
    {
        kmachine::ProcessScope scope(&process());
        CloseHandle(closed);
    }
    HANDLE file = openDevice();  // a handle of the caller, but not an event
    const HANDLE bad[] = {theirs, closed, file, nullptr, INVALID_HANDLE_VALUE, HANDLE(uintptr_t(0x12345678))};
    for (HANDLE b : bad) {
        EXPECT_EQ(registerWith(h, mine, b), STATUS_INVALID_HANDLE);
        EXPECT_EQ(registerWith(h, b, mine), STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(device().snapshot().m_nNumClients, 0u);
    EXPECT_EQ(registerWith(h, mine, mine), STATUS_SUCCESS);
    closeDevice(file);
    closeDevice(h);
}

// Sent while the device sleeps, the controls wait in the power-managed queue and reach the driver
// after resume from a framework thread, outside the sender's process: the events and the area were
// resolved in the sender's context when it sent them, so the client registers, attaches and
// streams, and a handle that was not the sender's event still fails.
TEST_F(Registration, ControlsSentWhileTheDeviceSleepsUseWhatTheSenderNamed) {
    kmachine::Process& other = machine().createProcess(64);
    HANDLE h = openDevice();
    HANDLE h2 = openDevice();
    tSharedAreaHeader* a = area();
    tRegisterClientRequest64 reg = {uintptr_t(event()), uintptr_t(event())};
    tRegisterClientRequest64 foreign = {uintptr_t(event()), uintptr_t(event(&other))};
    tAttachBuffersRequest64 att = {32808, uintptr_t(a)};
    ASSERT_EQ(m_pSystem->sleep(m_node), STATUS_SUCCESS);
    OVERLAPPED ovReg{}, ovAtt{}, ovForeign{};
    {
        kmachine::ProcessScope scope(&process());
        DWORD n = 0;
        EXPECT_FALSE(
            DeviceIoControl(h, IOCTL_AUDIO_REGISTER_CLIENT, &reg, sizeof reg, nullptr, 0, &n, &ovReg));
        EXPECT_FALSE(
            DeviceIoControl(h, IOCTL_AUDIO_ATTACH_BUFFERS, &att, sizeof att, nullptr, 0, &n, &ovAtt));
        EXPECT_FALSE(DeviceIoControl(h2, IOCTL_AUDIO_REGISTER_CLIENT, &foreign, sizeof foreign, nullptr, 0,
                                     &n, &ovForeign));
    }
    run(10 * kMillisecond);
    EXPECT_EQ(NTSTATUS(ovReg.Internal), STATUS_PENDING) << "held while the device sleeps";
    ASSERT_EQ(m_pSystem->resume(m_node), STATUS_SUCCESS);
    run(10 * kMillisecond);
    EXPECT_EQ(NTSTATUS(ovReg.Internal), STATUS_SUCCESS);
    EXPECT_EQ(NTSTATUS(ovAtt.Internal), STATUS_SUCCESS);
    EXPECT_EQ(NTSTATUS(ovForeign.Internal), STATUS_INVALID_HANDLE);
    EXPECT_EQ(device().snapshot().m_nNumClients, 1u);
    EXPECT_EQ(device().snapshot().m_nNumActiveClients, 1u);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    run(200 * kMillisecond);
    EXPECT_GT(a->m_nInputBlockCounter, 10u) << "the driver writes the sender's area";
    closeDevice(h2);
    closeDevice(h);
}

// A 32-bit handle value is sign-extended, as the kernel widens it: the low 32 bits of a valid
// handle, sent with its upper half set, still name that handle.
TEST_F(Registration, ThirtyTwoBitHandlesAreSignExtended) {
    HANDLE h = openDevice(&process32());
    tRegisterClientRequest32 r = {uint32_t(uintptr_t(event(&process32()))), 0xFFFFFFFFu};
    EXPECT_EQ(ioctl(h, IOCTL_AUDIO_REGISTER_CLIENT, &r, sizeof r, 0, &process32()).status,
              STATUS_INVALID_HANDLE)
        << "-1 is not an event";
    r.m_hBufferEvent = uint32_t(uintptr_t(event(&process32())));
    EXPECT_EQ(ioctl(h, IOCTL_AUDIO_REGISTER_CLIENT, &r, sizeof r, 0, &process32()).status, STATUS_SUCCESS);
    closeDevice(h, &process32());
}

// After a successful attach at 48 kHz with 256 frames: the client's counters and rings in their
// starting state and streaming running.
TEST_F(Registration, AttachLeavesTheClientReadyAndStartsStreaming) {
    HANDLE h = openDevice();
    EXPECT_EQ(attach(h, area(), 32808), STATUS_INVALID_DEVICE_STATE) << "not registered";
    ASSERT_EQ(registerOn(h), STATUS_SUCCESS);
    tSharedAreaHeader* a = area();
    ASSERT_EQ(attach(h, a, 32808), STATUS_SUCCESS);
    const QV::DRV::tClientSnapshot c = client();
    EXPECT_TRUE(c.m_bActive);
    EXPECT_EQ(c.m_nInputFill, 255u);
    EXPECT_EQ(c.m_nNextOutputBlock, 1u);
    EXPECT_EQ(a->m_nInputBlockCounter, 1u);
    EXPECT_EQ(a->m_nOutputBlockCounter, 1u);
    EXPECT_EQ(c.m_nInBufferFrames, 704u);
    EXPECT_EQ(c.m_nInBufferAvailable, 6u);
    EXPECT_EQ(c.m_nOutBufferFrames, 1216u);
    EXPECT_EQ(c.m_nOutBufferAvailable, 96u);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    EXPECT_EQ(device().snapshot().m_nNumActiveClients, 1u);
    // The driver writes through its own mapping: the counters the application sees move.
    run(200 * kMillisecond);
    EXPECT_GT(a->m_nInputBlockCounter, 10u);
    EXPECT_EQ(simple(h, IOCTL_AUDIO_DETACH_BUFFERS), STATUS_SUCCESS);
    EXPECT_FALSE(client().m_bSharedArea);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    closeDevice(h);
}

// Areas the driver refuses: a size off by one (before any memory is locked), an address outside the
// process or null, a header that does not match (after mapping; the mapping stays until detach).
TEST_F(Registration, AreasThatDoNotFitAreRefused) {
    kmachine::Process& other = machine().createProcess(64);
    HANDLE h = openDevice();
    ASSERT_EQ(registerOn(h), STATUS_SUCCESS);
    tSharedAreaHeader* good = area();
    struct Case {
        const char* what;
        const void* address;
        uint32_t bytes;
        bool mapped;  // refused after the area was locked and mapped
    };
    uint8_t stack[64];
    const Case cases[] = {
        {"one byte short", good, 32807, false},
        {"one byte long", good, 32809, false},
        {"null", nullptr, 32808, false},
        {"another process's memory", area(32808, &other), 32808, false},
        {"not user memory at all", stack, 32808, false},
        {"running past the allocation", reinterpret_cast<uint8_t*>(good) + 4096, 32808, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(attach(h, c.address, c.bytes), STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_FALSE(client().m_bSharedArea) << c.what;
        EXPECT_FALSE(client().m_bActive);
    }
    struct Header {
        const char* what;
        void (*spoil)(tSharedAreaHeader&);
    };
    const Header headers[] = {
        {"frames per block", [](tSharedAreaHeader& a) { a.m_nFramesPerBlock = 128; }},
        {"total size", [](tSharedAreaHeader& a) { a.m_nTotalSize = 32807; }},
        {"input channels", [](tSharedAreaHeader& a) { a.m_nNumInputChannels = 2; }},
        {"output channels", [](tSharedAreaHeader& a) { a.m_nNumOutputChannels = 8; }},
        {"first reserved word", [](tSharedAreaHeader& a) { a.m_nReserved0 = 1; }},
        {"second reserved word", [](tSharedAreaHeader& a) { a.m_nReserved1 = 0x80000000u; }},
    };
    for (const Header& c : headers) {
        tSharedAreaHeader* a = area();
        c.spoil(*a);
        EXPECT_EQ(attach(h, a, 32808), STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_TRUE(client().m_bSharedArea) << c.what;
        EXPECT_FALSE(client().m_bActive);
    }
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_EQ(simple(h, IOCTL_AUDIO_DETACH_BUFFERS), STATUS_SUCCESS);
    EXPECT_FALSE(client().m_bSharedArea);
    EXPECT_EQ(attach(h, good, 32808), STATUS_SUCCESS) << "a good area still attaches";
    closeDevice(h);
}

// The application frees its area, or exits, while the driver streams into it: the locked pages stay
// the driver's until it lets them go; nothing faults and nothing leaks.
TEST_F(Registration, AnAreaFreedWhileAttachedStaysValidForTheDriver) {
    HANDLE h = openDevice();
    ASSERT_EQ(registerOn(h), STATUS_SUCCESS);
    tSharedAreaHeader* a = area();
    ASSERT_EQ(attach(h, a, 32808), STATUS_SUCCESS);
    {
        kmachine::ProcessScope scope(&process());
        ASSERT_TRUE(VirtualFree(a, 0, MEM_RELEASE));
    }
    run(300 * kMillisecond);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    EXPECT_EQ(simple(h, IOCTL_AUDIO_DETACH_BUFFERS), STATUS_SUCCESS);

    kmachine::Process& quitter = machine().createProcess(32);
    HANDLE q = openDevice(&quitter);
    ASSERT_EQ(registerOn(q, &quitter), STATUS_SUCCESS);
    ASSERT_EQ(attach(q, area(32808, &quitter), 32808, &quitter), STATUS_SUCCESS);
    run(100 * kMillisecond);
    quitter.exit();  // closes its handle: the client goes, and with it the area
    run(100 * kMillisecond);
    EXPECT_EQ(device().snapshot().m_nNumClients, 1u);
    closeDevice(h);
}

// Streaming stops when the last active client leaves, not while the audio driver's client stays.
TEST_F(Registration, UnregisteringTheLastActiveClientStopsStreaming) {
    HANDLE h = openDevice();
    ASSERT_EQ(registerOn(h), STATUS_SUCCESS);
    ASSERT_EQ(attach(h, area(), 32808), STATUS_SUCCESS);
    run(150 * kMillisecond);
    EXPECT_EQ(simple(h, IOCTL_AUDIO_UNREGISTER_CLIENT), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);
    EXPECT_EQ(device().snapshot().m_nNumClients, 0u);

    device().registerKSClient(48000);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    ASSERT_EQ(registerOn(h), STATUS_SUCCESS);
    EXPECT_EQ(simple(h, IOCTL_AUDIO_UNREGISTER_CLIENT), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingRunning) << "an inactive client leaving stops nothing";
    device().registerKSClient(0);
    EXPECT_EQ(device().snapshot().m_nNumClients, 0u);
    EXPECT_EQ(device().streamingState(), eStreamingRunning)
        << "removing the audio driver's client stops nothing";
    closeDevice(h);
}

// The audio driver's client: one at most, active while it exists; its rate applies only to a
// stopped stream.
TEST_F(Registration, TheAudioDriversClientKeepsARunningRate) {
    device().registerKSClient(0);
    EXPECT_EQ(device().snapshot().m_nNumClients, 0u);

    HANDLE h = openDevice();
    ASSERT_EQ(registerOn(h), STATUS_SUCCESS);
    ASSERT_EQ(attach(h, area(), 32808), STATUS_SUCCESS);  // streaming at 48 kHz
    device().registerKSClient(44100);
    EXPECT_EQ(device().snapshot().m_nNumClients, 2u);
    EXPECT_EQ(device().snapshot().m_nNumActiveClients, 2u);
    EXPECT_EQ(device().snapshot().m_streamFormat.m_nSampleRate, 48000u);
    device().registerKSClient(96000);
    EXPECT_EQ(device().snapshot().m_nNumClients, 2u) << "a second registration changes nothing";
    run(100 * kMillisecond);
    device().registerKSClient(0);
    EXPECT_EQ(simple(h, IOCTL_AUDIO_DETACH_BUFFERS), STATUS_SUCCESS);
    EXPECT_EQ(device().streamingState(), eStreamingStopped);

    device().registerKSClient(44100);
    EXPECT_EQ(device().snapshot().m_streamFormat.m_nSampleRate, 44100u);
    EXPECT_EQ(device().snapshot().m_bufferSizePreset.m_nBufferSize, 256u);
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    EXPECT_EQ(g_world.nDeviceStarts, 2);
    closeDevice(h);
}

// The system refuses what a control needs: the client record, the MDL, the locking or the mapping
// of the area, the client's rings. Each request fails with its status and leaves nothing behind.
TEST_F(Registration, ResourceFailuresFailTheRequestAndLeaveNothing) {
    using kmachine::Faults;
    HANDLE h = openDevice();
    machine().faults().failWhen(
        "pool",
        Faults::tagAndSize(QV::DRV::kPoolTag, sizeof(KSClient), sizeof(KSClient) + QV::DRV::kPoolMarkerBytes),
        1);
    EXPECT_EQ(registerOn(h), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device().snapshot().m_nNumClients, 0u);
    ASSERT_EQ(registerOn(h), STATUS_SUCCESS);

    struct Case {
        const char* site;
        Faults::Predicate match;
        NTSTATUS expected;
        bool mapped;  // the area stays mapped after the failure
    };
    // The input ring of 704 frames: 2816 bytes per channel.
    const Case cases[] = {
        {"io.mdl", nullptr, STATUS_INVALID_PARAMETER, false},
        {"mm.probe", nullptr, STATUS_INVALID_PARAMETER, false},
        {"mm.map", nullptr, STATUS_INVALID_PARAMETER, false},
        {"pool", Faults::tagAndSize(QV::DRV::kPoolTag, 2816, 2816 + QV::DRV::kPoolMarkerBytes),
         STATUS_INSUFFICIENT_RESOURCES, true},
    };
    for (const Case& c : cases) {
        if (c.match)
            machine().faults().failWhen(c.site, c.match, 1);
        else
            machine().faults().failNth(c.site, 1);
        EXPECT_EQ(attach(h, area(), 32808), c.expected) << c.site;
        EXPECT_EQ(client().m_bSharedArea, c.mapped) << c.site;
        EXPECT_FALSE(client().m_bActive) << c.site;
        EXPECT_EQ(device().streamingState(), eStreamingStopped) << c.site;
    }
    EXPECT_EQ(attach(h, area(), 32808), STATUS_SUCCESS);

    // The audio driver's client has no status to return: the failure is reported instead.
    g_nDebugLevel = 1;
    kdebug::clear();
    machine().faults().failWhen(
        "pool",
        Faults::tagAndSize(QV::DRV::kPoolTag, sizeof(KSClient), sizeof(KSClient) + QV::DRV::kPoolMarkerBytes),
        1);
    device().registerKSClient(48000);
    EXPECT_EQ(device().snapshot().m_nNumClients, 1u);
    EXPECT_NE(
        kdebug::text().find("QV::DRV::USBAudioDevice::registerKSClient: Allocation of KSClient failed!"),
        std::string::npos);
    g_nDebugLevel = 0;
    closeDevice(h);
}

// Two threads of one application send register, attach, detach and unregister on the same handle at
// once while the stream runs: each gets one of the answers its moment allows, no record is freed
// twice or used after release (ASan), and the list ends consistent.
TEST_F(Registration, ControlsRacingOnOneHandleKeepTheListConsistent) {
    // The audio driver's client keeps the stream running throughout, so that no start or stop
    // comes from an application thread: the application threads race on the client list alone.
    device().registerKSClient(48000);
    HANDLE h = openDevice();
    ASSERT_EQ(registerOn(h), STATUS_SUCCESS);
    // The largest buffer size: an attach then spends a while sizing its rings, with the record busy.
    tBufferSizePreset largest = {-1, 65535, 1};
    ASSERT_EQ(ioctl(h, IOCTL_AUDIO_SET_BUFFER_SIZE, &largest, sizeof largest, 0).status, STATUS_SUCCESS);
    const uint32_t nBytes = uint32_t(sharedAreaSize(4, 4, 65535));
    constexpr int kThreads = 2;
    constexpr int kCalls = 150;
    std::atomic<int> nRunning{kThreads};
    std::atomic<int> nBadAnswers{0};
    std::atomic<int> nBusy{0};
    std::vector<tSharedAreaHeader*> areas;
    for (int t = 0; t < kThreads; ++t) areas.push_back(area(nBytes, &process(), 65535));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            kmachine::ProcessScope scope(&process());
            std::mt19937 rng(unsigned(t + 11));
            for (int i = 0; i < kCalls; ++i) {
                NTSTATUS s = STATUS_SUCCESS;
                switch (rng() % 4) {
                    case 0:
                        s = registerOn(h);
                        if (s != STATUS_SUCCESS && s != STATUS_INVALID_DEVICE_STATE) ++nBadAnswers;
                        break;
                    case 1:
                        // Attaching rewrites the counters of an area; the test's own header stays valid.
                        s = attach(h, areas[t], nBytes);
                        if (s != STATUS_SUCCESS && s != STATUS_INVALID_DEVICE_STATE &&
                            s != STATUS_DEVICE_BUSY)
                            ++nBadAnswers;
                        if (s == STATUS_DEVICE_BUSY) ++nBusy;
                        break;
                    case 2:
                        s = simple(h, IOCTL_AUDIO_DETACH_BUFFERS);
                        if (s != STATUS_SUCCESS && s != STATUS_DEVICE_BUSY) ++nBadAnswers;
                        break;
                    default:
                        if (simple(h, IOCTL_AUDIO_UNREGISTER_CLIENT) != STATUS_SUCCESS) ++nBadAnswers;
                        break;
                }
            }
            --nRunning;
        });
    }
    while (nRunning > 0) run(kMillisecond);
    for (std::thread& t : threads) t.join();
    run(100 * kMillisecond);

    EXPECT_EQ(nBadAnswers, 0);
    RecordProperty("attaches_found_busy", nBusy.load());
    EXPECT_EQ(device().streamingState(), eStreamingRunning);
    ULONG nRecords = 0, nActive = 0;
    const QV::DRV::tAudioDeviceSnapshot probe = device().snapshot();
    for (ULONG i = 0; i < probe.m_nClientRecords; ++i) {
        ++nRecords;
        nActive += probe.m_arrClients[i].m_bActive ? 1 : 0;
        EXPECT_FALSE(probe.m_arrClients[i].m_bBusy);
    }
    EXPECT_LE(nRecords, 2u);  // the audio driver's and at most one on the handle
    EXPECT_EQ(device().snapshot().m_nNumClients, nRecords);
    EXPECT_EQ(device().snapshot().m_nNumActiveClients, nActive);
    closeDevice(h);
    EXPECT_EQ(device().snapshot().m_nNumClients, 1u);
    device().registerKSClient(0);
}

}  // namespace
}  // namespace clienttest
