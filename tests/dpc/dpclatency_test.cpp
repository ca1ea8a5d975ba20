// The DPC latency monitor in virtual time, through its I/O controls as an application sends them:
// statistics stopped and running, the window and ring arithmetic, a real measurement with delayed
// DISPATCH_LEVEL work, reset, stop, the timer-resolution requests and a failed timer creation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/devio.h"
#include "control/debug.h"
#include "control/faults.h"
#include "control/machine.h"
#include "control/process.h"
#include "control/system.h"
#include "control/testing.h"
#include "diagnostics/dpclatencycheck.h"
#include "frame/debug.h"
#include "korva_dpc.h"
#include "ntddk.h"
#include "wdf.h"

namespace {

using kmachine::kMillisecond;
using kmachine::Time;
using QV::DRV::DPCLatencyCheck;

constexpr char kDriverName[] = "dpctest";
const std::u16string kInstance = u"ROOT\\DPCTEST\\0";
constexpr GUID kInterface = {0x5c1e0d2a, 0x7b1f, 0x4a53, {0x9d, 0x61, 0x2e, 0x44, 0x10, 0x8b, 0x3c, 0x7f}};
constexpr Time kGrantedPeriod = 10000;    // 1 ms, what the machine grants for a 1 ms request
constexpr Time kDefaultPeriod = 156'250;  // the machine's resolution without requests

// The test driver's device owns one monitor, as every device object does.
std::optional<DPCLatencyCheck> g_monitor;

VOID ioDeviceControl(WDFQUEUE, WDFREQUEST request, size_t outputLength, size_t inputLength, ULONG code) {
    if (!g_monitor->ioDeviceControl(request, outputLength, inputLength, code))
        WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS addDevice(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = ioDeviceControl;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status)) return status;
    status = WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr);
    if (!NT_SUCCESS(status)) return status;
    g_monitor.emplace();
    return g_monitor->init(device);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, addDevice);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// The statistics record as an application reads it.
struct Stats {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    size_t bytes = 0;
    uint16_t version = 0;
    uint8_t running = 0;
    bool reservedZero = false;
    int64_t maxLatency = 0;
    uint32_t count = 0;
    std::vector<int64_t> windows;
};

class Dpc : public kmachine::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        m_system = std::make_unique<wdfsim::System>();
        ASSERT_EQ(m_system->loadDriver(kDriverName, driverEntry), STATUS_SUCCESS);
        m_node = m_system->reportDevice(kInstance, {u"ROOT\\DPCTEST"}, kDriverName);
        ASSERT_EQ(m_system->start(m_node), STATUS_SUCCESS);
        m_scope.emplace(&machine().createProcess(64));
        const std::vector<std::u16string> links = EnumerateDeviceInterfaces(kInterface);
        ASSERT_EQ(links.size(), 1u);
        m_file = CreateFileW(links[0].c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(m_file, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        if (m_file != nullptr && m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
        m_scope.reset();
        if (m_system) m_system->shutdown();
        m_system.reset();
        g_monitor.reset();
        MachineTest::TearDown();
    }

    NTSTATUS control(ULONG code, size_t outputLength = 0, std::vector<uint8_t>* output = nullptr) {
        std::vector<uint8_t> buffer(outputLength);
        DWORD returned = 0;
        const BOOL ok = DeviceIoControl(m_file, code, nullptr, 0, buffer.empty() ? nullptr : buffer.data(),
                                        DWORD(outputLength), &returned, nullptr);
        buffer.resize(returned);
        if (output != nullptr) *output = buffer;
        return ok ? STATUS_SUCCESS : GetLastNtStatus();
    }

    Stats stats(size_t outputLength = kDPCStatisticsMaxSize) {
        Stats s;
        std::vector<uint8_t> out;
        s.status = control(IOCTL_DPC_LATENCY_GET_STATISTICS, outputLength, &out);
        s.bytes = out.size();
        if (out.size() < kDPCStatisticsMinSize) return s;
        std::memcpy(&s.version, &out[0], 2);
        s.running = out[2];
        std::memcpy(&s.maxLatency, &out[4], 8);
        std::memcpy(&s.count, &out[28], 4);
        s.reservedZero = out[3] == 0 && std::all_of(&out[12], &out[28], [](uint8_t b) { return b == 0; });
        for (size_t i = 0; i < s.count && 32 + 8 * (i + 1) <= out.size(); ++i) {
            int64_t v = 0;
            std::memcpy(&v, &out[32 + 8 * i], 8);
            s.windows.push_back(v);
        }
        if (s.count == 0) {
            int64_t v = 0;
            std::memcpy(&v, &out[32], 8);
            if (v != 0) s.windows.push_back(v);  // must stay empty: the padding entry reads 0
        }
        return s;
    }

    // Moves the clock to the next multiple of `grid` so that timer runs land on known times.
    Time alignTo(Time grid) {
        const Time t = (machine().now() / grid + 1) * grid;
        machine().runUntil(t);
        return t;
    }
    // Every DISPATCH_LEVEL event due at time t runs delayFor(t) later.
    void delayRunsAt(std::function<Time(Time)> delayFor) {
        machine().setDpcLatencyFunction(std::move(delayFor));
    }

    std::unique_ptr<wdfsim::System> m_system;
    wdfsim::NodeId m_node = 0;
    std::optional<kmachine::ProcessScope> m_scope;
    HANDLE m_file = nullptr;
};

TEST_F(Dpc, StatisticsWhileStoppedAreTheFixedRecord) {
    for (size_t length : {size_t(40), size_t(41), size_t(192), size_t(4096)}) {
        SCOPED_TRACE(length);
        const Stats s = stats(length);
        EXPECT_EQ(s.status, STATUS_SUCCESS);
        EXPECT_EQ(s.bytes, 40u);
        EXPECT_EQ(s.version, 1);
        EXPECT_EQ(s.running, 0);
        EXPECT_TRUE(s.reservedZero);
        EXPECT_EQ(s.maxLatency, 0);
        EXPECT_EQ(s.count, 0u);
        EXPECT_TRUE(s.windows.empty());
    }
    for (size_t length : {size_t(0), size_t(8), size_t(39)}) {
        SCOPED_TRACE(length);
        EXPECT_EQ(stats(length).status, STATUS_BUFFER_TOO_SMALL);
    }
}

TEST_F(Dpc, OtherCodesAreLeftToTheCaller) {
    for (ULONG code : {ULONG(0x80892840), ULONG(0x80892854), ULONG(0x80872844)})
        EXPECT_EQ(control(code, 64), STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    for (ULONG code : {IOCTL_DPC_LATENCY_START, IOCTL_DPC_LATENCY_RESET, IOCTL_DPC_LATENCY_STOP})
        EXPECT_EQ(control(code), STATUS_SUCCESS) << std::hex << code;
}

struct MeasureCase {
    const char* name;
    Time coarsePeriod;  // the finest period the system grants when the monitor asks again; 0: 0.5 ms
    int64_t windowMax;  // microseconds
};

class Measure : public Dpc, public testing::WithParamInterface<MeasureCase> {};

// The run due 500 ms into the window comes 12 ms after its predecessor against a granted 1 ms
// period: 11 ms late. A sample above 10 ms makes the monitor ask for 1 ms again; when the system
// then grants more than 2 ms, the sample counts 0 and only the next run's 1 ms of lateness
// (a 2 ms gap on the 3 ms grid; 27 us on the grid of 2 ms + 100 ns) remains. Exactly 2 ms is still
// trusted.
TEST_P(Measure, ALateRunIsTakenAgainstTheGrantedPeriod) {
    const MeasureCase& c = GetParam();
    const Time start = alignTo(30 * kMillisecond);
    const Time firstDue = start + 1 * kMillisecond;
    // The first run after a start sets the reference and records nothing, however late it is.
    const Time windowStart = firstDue + 5 * kMillisecond;
    const Time lateDue = windowStart + 500 * kMillisecond;
    delayRunsAt([=](Time due) -> Time {
        if (due == firstDue) return 5 * kMillisecond;
        if (due == lateDue) return 11 * kMillisecond;
        return 0;
    });
    if (c.coarsePeriod != 0) {
        machine().post(lateDue + 5 * kMillisecond, PASSIVE_LEVEL, "coarse timer",
                       [this, &c] { machine().setTimerCapabilities(kDefaultPeriod, c.coarsePeriod); });
        machine().post(lateDue + 11 * kMillisecond + 1, PASSIVE_LEVEL, "fine timer",
                       [this] { machine().setTimerCapabilities(kDefaultPeriod, 5000); });
    }

    ASSERT_EQ(control(IOCTL_DPC_LATENCY_START), STATUS_SUCCESS);
    EXPECT_EQ(machine().now(), start);
    EXPECT_EQ(machine().timerResolution(), kGrantedPeriod);

    // The window closes on the first run more than one second after it opened, not before.
    machine().runUntil(windowStart + 1000 * kMillisecond);
    Stats open = stats(40);
    EXPECT_EQ(open.running, 1);
    EXPECT_EQ(open.maxLatency, 0);
    EXPECT_EQ(open.windows, std::vector<int64_t>{0});

    machine().runUntil(windowStart + 1001 * kMillisecond);
    Stats closed = stats(40);
    EXPECT_EQ(closed.status, STATUS_SUCCESS);
    EXPECT_EQ(closed.bytes, 40u);
    EXPECT_EQ(closed.count, 1u);
    EXPECT_EQ(closed.maxLatency, c.windowMax);
    EXPECT_EQ(closed.windows, std::vector<int64_t>{c.windowMax});

    // Reset clears the overall maximum only.
    ASSERT_EQ(control(IOCTL_DPC_LATENCY_RESET), STATUS_SUCCESS);
    Stats reset = stats(40);
    EXPECT_EQ(reset.maxLatency, 0);
    EXPECT_EQ(reset.windows, std::vector<int64_t>{c.windowMax});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Measure,
    testing::Values(MeasureCase{"GrantedOneMillisecond", 0, 11000},
                    MeasureCase{"GrantedTwoMillisecondsWhenAskedAgain", 20000, 11000},
                    MeasureCase{"GrantedJustOverTwoMillisecondsWhenAskedAgain", 20001, 27},
                    MeasureCase{"GrantedThreeMillisecondsWhenAskedAgain", 30000, 1000}),
    [](const testing::TestParamInfo<MeasureCase>& info) { return std::string(info.param.name); });

// Seventy windows, each with one run late by its own amount, so that the ring wraps past its 64
// positions; every read returns the newest windows, oldest first.
TEST_F(Dpc, TheRingReturnsTheNewestWindowsInOrder) {
    constexpr int kWindows = 70;
    // A window closes on the run 1001 ms after it opened and the next run opens the following one.
    constexpr Time kWindowPeriod = 1002 * kMillisecond;
    const auto lateness = [](int window) -> Time { return 10000 + 100 * window; };  // 1 ms + 10 us steps
    const Time start = alignTo(10 * kMillisecond);
    const Time windowStart = start + kMillisecond;
    delayRunsAt([=](Time due) -> Time {
        const Time rel = due - windowStart;
        if (rel > 0 && rel % kWindowPeriod == 500 * kMillisecond) return lateness(int(rel / kWindowPeriod));
        return 0;
    });
    ASSERT_EQ(control(IOCTL_DPC_LATENCY_START), STATUS_SUCCESS);
    machine().runUntil(windowStart + kWindows * kWindowPeriod + 600 * kMillisecond);

    const auto expected = [&](int first, int last) {
        std::vector<int64_t> v;
        for (int w = first; w <= last; ++w) v.push_back(lateness(w) / 10);
        return v;
    };
    struct Read {
        size_t length;
        size_t bytes;
        int entries;
    };
    for (const Read& r : {Read{40, 40, 1}, Read{47, 40, 1}, Read{48, 48, 2}, Read{191, 184, 19},
                          Read{192, 192, 20}, Read{4096, 192, 20}}) {
        SCOPED_TRACE(r.length);
        const Stats s = stats(r.length);
        EXPECT_EQ(s.status, STATUS_SUCCESS);
        EXPECT_EQ(s.bytes, r.bytes);
        EXPECT_EQ(s.count, uint32_t(r.entries));
        EXPECT_EQ(s.windows, expected(kWindows - r.entries, kWindows - 1));
        EXPECT_EQ(s.maxLatency, lateness(kWindows - 1) / 10);
    }
    EXPECT_EQ(stats(39).status, STATUS_BUFFER_TOO_SMALL);

    // A start while running re-arms the timer and keeps what was gathered.
    ASSERT_EQ(control(IOCTL_DPC_LATENCY_START), STATUS_SUCCESS);
    const Stats again = stats();
    EXPECT_EQ(again.running, 1);
    EXPECT_EQ(again.windows, expected(kWindows - 20, kWindows - 1));
    EXPECT_EQ(again.maxLatency, lateness(kWindows - 1) / 10);
}

TEST_F(Dpc, StopEndsMeasuringAndWithdrawsTheOneResolutionRequest) {
    size_t timerPosts = 0;
    delayRunsAt([&](Time) -> Time {
        ++timerPosts;
        return 0;
    });
    // Starting twice asks twice; the system keeps one request, and one stop ends it.
    ASSERT_EQ(control(IOCTL_DPC_LATENCY_START), STATUS_SUCCESS);
    machine().runFor(50 * kMillisecond);
    ASSERT_EQ(control(IOCTL_DPC_LATENCY_START), STATUS_SUCCESS);
    machine().runFor(50 * kMillisecond);
    EXPECT_EQ(machine().timerResolution(), kGrantedPeriod);
    EXPECT_GT(timerPosts, 90u);

    ASSERT_EQ(control(IOCTL_DPC_LATENCY_STOP), STATUS_SUCCESS);
    EXPECT_EQ(machine().timerResolution(), kDefaultPeriod);
    const size_t postsAtStop = timerPosts;
    machine().runFor(100 * kMillisecond);
    EXPECT_EQ(timerPosts, postsAtStop);
    EXPECT_EQ(stats().running, 0);
}

TEST_F(Dpc, SuspendStopsTheTimerButKeepsTheResolutionRequest) {
    size_t timerPosts = 0;
    delayRunsAt([&](Time) -> Time {
        ++timerPosts;
        return 0;
    });
    ASSERT_EQ(control(IOCTL_DPC_LATENCY_START), STATUS_SUCCESS);
    machine().runFor(20 * kMillisecond);
    g_monitor->stop();
    const size_t postsAtStop = timerPosts;
    machine().runFor(100 * kMillisecond);
    EXPECT_EQ(timerPosts, postsAtStop);
    EXPECT_EQ(stats().running, 0);
    EXPECT_EQ(machine().timerResolution(), kGrantedPeriod);

    // Measuring resumes only when asked to.
    ASSERT_EQ(control(IOCTL_DPC_LATENCY_START), STATUS_SUCCESS);
    machine().runFor(20 * kMillisecond);
    EXPECT_GT(timerPosts, postsAtStop + 10);
    EXPECT_EQ(stats().running, 1);
}

TEST(DpcInit, AFailedTimerCreationFailsWithItsStatusAndSaysSo) {
    kmachine::Machine machine;
    kmachine::failTestOnViolations(machine);
    wdfsim::System system;
    ASSERT_EQ(system.loadDriver(kDriverName, driverEntry), STATUS_SUCCESS);
    g_nDebugLevel = 1;
    kdebug::clear();
    machine.faults().failNth("wdf.timer.create", 1);
    const wdfsim::NodeId node = system.reportDevice(kInstance, {u"ROOT\\DPCTEST"}, kDriverName);
    g_nDebugLevel = 0;
    EXPECT_EQ(system.state(node), wdfsim::DeviceState::Failed);
    EXPECT_EQ(system.lastStatus(node), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(kdebug::text(),
              "QV::DRV::DPCLatencyCheck::init: WdfTimerCreate() failed with status status C000009A "
              "(INSUFFICIENT_RESOURCES)!\n");
    system.shutdown();
    g_monitor.reset();
}

}  // namespace
