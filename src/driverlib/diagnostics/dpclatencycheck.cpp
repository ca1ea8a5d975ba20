// DPC latency monitor: timer creation, the four I/O controls and the measuring timer callback.
// I/O controls, init and stop at PASSIVE_LEVEL; onTimer at DISPATCH_LEVEL.
#include "diagnostics/dpclatencycheck.h"

#include <cstring>

#include "frame/debug.h"
#include "korva_dpc.h"

namespace QV::DRV {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Timer resolution asked for while measuring, and the granted period above which a long sample is
// not trusted; 100 ns units.
constexpr ULONG kWantedResolution = 10000;
constexpr ULONG kMaxTrustedResolution = 20000;
// A sample above this may be an artefact of a coarser timer; microseconds.
constexpr LONG64 kResolutionRecheckLatency = 10000;
// Relative due times, 100 ns units: first run after a start, then every later run.
constexpr LONGLONG kFirstDueTime = -10000;
constexpr LONGLONG kNextDueTime = -5000;

constexpr LONG64 kNanosecondsPerSecond = 1000000000;

// ticks x 1e9 / frequency, truncated toward zero, without the intermediate product overflowing
// for any tick difference.
LONG64 ticksToNanoseconds(LONG64 ticks, LONG64 frequency) {
    return (ticks / frequency) * kNanosecondsPerSecond +
           (ticks % frequency) * kNanosecondsPerSecond / frequency;
}

}  // namespace

NTSTATUS DPCLatencyCheck::init(WDFDEVICE hDevice) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, onTimer);
    config.Period = 0;
    config.AutomaticSerialization = TRUE;
    config.TolerableDelay = 0;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, tDPCLatencyCheckPtr);
    attributes.ParentObject = hDevice;

    NTSTATUS status = WdfTimerCreate(&config, &attributes, &m_hTimer);
    if (!NT_SUCCESS(status)) {
        m_hTimer = nullptr;
        report(kCategoryDevice,
               "QV::DRV::DPCLatencyCheck::init: WdfTimerCreate() failed with status status %X (%s)!\n",
               ULONG(status), getStatusName(status));
        return status;
    }
    *getDPCLatencyCheckPtr(m_hTimer) = this;
    return STATUS_SUCCESS;
}

bool DPCLatencyCheck::ioDeviceControl(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                      size_t nInputBufferLength, ULONG nIoControlCode) {
    UNREFERENCED_PARAMETER(nInputBufferLength);
    switch (nIoControlCode) {
        case IOCTL_DPC_LATENCY_START:
            start();
            WdfRequestComplete(hRequest, STATUS_SUCCESS);
            return true;
        case IOCTL_DPC_LATENCY_STOP:
            stopRequest();
            WdfRequestComplete(hRequest, STATUS_SUCCESS);
            return true;
        case IOCTL_DPC_LATENCY_GET_STATISTICS:
            getStatistics(hRequest, nOutputBufferLength);
            return true;
        case IOCTL_DPC_LATENCY_RESET:
            m_nMaxLatency.store(0, kRelaxed);
            WdfRequestComplete(hRequest, STATUS_SUCCESS);
            return true;
        default:
            return false;
    }
}

void DPCLatencyCheck::start() {
    m_nLastTick.store(0, kRelaxed);
    const ULONG granted = ExSetTimerResolution(kWantedResolution, TRUE);
    m_bRunning.store(true, kRelaxed);
    m_nTimerPeriodNs.store(LONG64(granted) * 100, kRelaxed);
    WdfTimerStart(m_hTimer, kFirstDueTime);
}

void DPCLatencyCheck::stopRequest() {
    m_nLastTick.store(0, kRelaxed);
    m_bRunning.store(false, kRelaxed);
    WdfTimerStop(m_hTimer, TRUE);
    ExSetTimerResolution(0, FALSE);
}

void DPCLatencyCheck::stop() {
    m_bRunning.store(false, kRelaxed);
    if (m_hTimer != nullptr) WdfTimerStop(m_hTimer, TRUE);
}

void DPCLatencyCheck::getStatistics(WDFREQUEST hRequest, size_t nOutputBufferLength) {
    PVOID buffer = nullptr;
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(hRequest, nOutputBufferLength, &buffer, &length);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return;
    }
    // Never write past what the framework handed out, whatever length the request claimed.
    if (length > nOutputBufferLength) length = nOutputBufferLength;
    if (length < kDPCStatisticsMinSize) {
        WdfRequestComplete(hRequest, STATUS_BUFFER_TOO_SMALL);
        return;
    }

    PUCHAR out = static_cast<PUCHAR>(buffer);
    std::memset(out, 0, kDPCStatisticsMinSize);
    const uint16_t version = 1;
    std::memcpy(out + offsetof(tDPCLatencyStatistics, m_nVersion), &version, sizeof version);
    const bool running = m_bRunning.load(kRelaxed);
    out[offsetof(tDPCLatencyStatistics, m_bRunning)] = running ? 1 : 0;
    const LONG64 maxLatency = m_nMaxLatency.load(kRelaxed);
    std::memcpy(out + offsetof(tDPCLatencyStatistics, m_nMaxLatency), &maxLatency, sizeof maxLatency);

    if (!running) {
        WdfRequestCompleteWithInformation(hRequest, STATUS_SUCCESS, kDPCStatisticsMinSize);
        return;
    }

    // As many of the newest windows as fit, oldest first; 32 + 8 n <= length by construction.
    size_t fit = (length - kDPCStatisticsMinSize) / sizeof(LONG64) + 1;
    const ULONG n = fit < kDPCStatisticsMaxEntries ? ULONG(fit) : kDPCStatisticsMaxEntries;
    const ULONG index = m_nHistoryIndex.load(kRelaxed) % kHistorySize;
    ULONG p = n == kDPCStatisticsMaxEntries ? index : (index - n + kHistoryLead) % kHistorySize;
    for (ULONG i = 0; i < n; ++i) {
        const LONG64 entry = m_arrHistory[p].load(kRelaxed);
        std::memcpy(out + offsetof(tDPCLatencyStatistics, m_arrWindowMax) + sizeof(LONG64) * i, &entry,
                    sizeof entry);
        p = (p + 1) % kHistorySize;
    }
    std::memcpy(out + offsetof(tDPCLatencyStatistics, m_nNumEntries), &n, sizeof n);
    WdfRequestCompleteWithInformation(hRequest, STATUS_SUCCESS,
                                      offsetof(tDPCLatencyStatistics, m_arrWindowMax) + sizeof(LONG64) * n);
}

VOID DPCLatencyCheck::onTimer(WDFTIMER Timer) {
    tDPCLatencyCheckPtr* context = getDPCLatencyCheckPtr(Timer);
    if (context == nullptr || *context == nullptr) return;
    DPCLatencyCheck& self = **context;
    if (!self.m_bRunning.load(kRelaxed)) return;  // not re-armed: measuring ends here
    self.sample();
    WdfTimerStart(self.m_hTimer, kNextDueTime);
}

void DPCLatencyCheck::sample() {
    LARGE_INTEGER frequency;
    const LONG64 now = KeQueryPerformanceCounter(&frequency).QuadPart;
    const LONG64 f = frequency.QuadPart;

    if (m_nWindowStart.load(kRelaxed) == 0) m_nWindowStart.store(now, kRelaxed);

    const LONG64 lastTick = m_nLastTick.load(kRelaxed);
    if (lastTick != 0 && f > 0) {
        // The excess over the granted period is how late this run came; negative when early.
        const LONG64 elapsedNs = ticksToNanoseconds(now - lastTick, f);
        LONG64 latency = (elapsedNs - m_nTimerPeriodNs.load(kRelaxed)) / 1000;
        // A long sample may only mean the system timer went coarse: ask again, and drop the sample
        // when the period granted now is above 2 ms.
        if (latency > kResolutionRecheckLatency) {
            const ULONG granted = ExSetTimerResolution(kWantedResolution, TRUE);
            if (granted > kMaxTrustedResolution) latency = 0;
        }
        if (latency > m_nWindowMaxLatency.load(kRelaxed)) m_nWindowMaxLatency.store(latency, kRelaxed);

        if (now > m_nWindowStart.load(kRelaxed) + f) {
            const LONG64 windowMax = m_nWindowMaxLatency.load(kRelaxed);
            if (windowMax > m_nMaxLatency.load(kRelaxed)) m_nMaxLatency.store(windowMax, kRelaxed);
            const ULONG index = m_nHistoryIndex.load(kRelaxed);
            m_arrHistory[(index + kHistoryLead) % kHistorySize].store(windowMax, kRelaxed);
            m_nWindowStart.store(0, kRelaxed);
            m_nWindowMaxLatency.store(0, kRelaxed);
            m_nHistoryIndex.store((index + 1) % kHistorySize, kRelaxed);
        }
    }
    m_nLastTick.store(now, kRelaxed);
}

}  // namespace QV::DRV
