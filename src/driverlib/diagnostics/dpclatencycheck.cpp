// DPC latency monitor: timer creation, the four I/O controls and the measuring timer callback.
// I/O controls, init and stop at PASSIVE_LEVEL; onTimer at DISPATCH_LEVEL.
#include "diagnostics/dpclatencycheck.h"

#include <cstring>

#include "frame/debug.h"
#include "korva_dpc.h"

namespace QV::DRV {

namespace {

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
        reportStatus(kCategoryDevice,
                     "QV::DRV::DPCLatencyCheck::init: WdfTimerCreate() failed with status status %X (%s)!\n",
                     status);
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
            WriteNoFence64(&m_nMaxLatency, 0);
            WdfRequestComplete(hRequest, STATUS_SUCCESS);
            return true;
        default:
            return false;
    }
}

void DPCLatencyCheck::start() {
    WriteNoFence64(&m_nLastTick, 0);
    const ULONG granted = ExSetTimerResolution(kWantedResolution, TRUE);
    WriteBooleanNoFence(&m_bRunning, TRUE);
    WriteNoFence64(&m_nTimerPeriodNs, LONG64(granted) * 100);
    WdfTimerStart(m_hTimer, kFirstDueTime);
}

void DPCLatencyCheck::stopRequest() {
    WriteNoFence64(&m_nLastTick, 0);
    WriteBooleanNoFence(&m_bRunning, FALSE);
    WdfTimerStop(m_hTimer, TRUE);
    ExSetTimerResolution(0, FALSE);
}

void DPCLatencyCheck::stop() {
    WriteBooleanNoFence(&m_bRunning, FALSE);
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
    const bool running = ReadBooleanNoFence(&m_bRunning) != FALSE;
    out[offsetof(tDPCLatencyStatistics, m_bRunning)] = running ? 1 : 0;
    const LONG64 maxLatency = ReadNoFence64(&m_nMaxLatency);
    std::memcpy(out + offsetof(tDPCLatencyStatistics, m_nMaxLatency), &maxLatency, sizeof maxLatency);

    if (!running) {
        WdfRequestCompleteWithInformation(hRequest, STATUS_SUCCESS, kDPCStatisticsMinSize);
        return;
    }

    // As many of the newest windows as fit, oldest first; 32 + 8 n <= length by construction.
    size_t fit = (length - kDPCStatisticsMinSize) / sizeof(LONG64) + 1;
    const ULONG n = fit < kDPCStatisticsMaxEntries ? ULONG(fit) : kDPCStatisticsMaxEntries;
    const ULONG index = ReadULongNoFence(&m_nHistoryIndex) % kHistorySize;
    ULONG p = n == kDPCStatisticsMaxEntries ? index : (index - n + kHistoryLead) % kHistorySize;
    for (ULONG i = 0; i < n; ++i) {
        const LONG64 entry = ReadNoFence64(&m_arrHistory[p]);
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
    if (!ReadBooleanNoFence(&self.m_bRunning)) return;  // not re-armed: measuring ends here
    self.sample();
    WdfTimerStart(self.m_hTimer, kNextDueTime);
}

void DPCLatencyCheck::sample() {
    LARGE_INTEGER frequency;
    const LONG64 now = KeQueryPerformanceCounter(&frequency).QuadPart;
    const LONG64 f = frequency.QuadPart;

    if (ReadNoFence64(&m_nWindowStart) == 0) WriteNoFence64(&m_nWindowStart, now);

    const LONG64 lastTick = ReadNoFence64(&m_nLastTick);
    if (lastTick != 0 && f > 0) {
        // The excess over the granted period is how late this run came; negative when early.
        const LONG64 elapsedNs = ticksToNanoseconds(now - lastTick, f);
        LONG64 latency = (elapsedNs - ReadNoFence64(&m_nTimerPeriodNs)) / 1000;
        // A long sample may only mean the system timer went coarse: ask again, and drop the sample
        // when the period granted now is above 2 ms.
        if (latency > kResolutionRecheckLatency) {
            const ULONG granted = ExSetTimerResolution(kWantedResolution, TRUE);
            if (granted > kMaxTrustedResolution) latency = 0;
        }
        if (latency > ReadNoFence64(&m_nWindowMaxLatency)) WriteNoFence64(&m_nWindowMaxLatency, latency);

        if (now > ReadNoFence64(&m_nWindowStart) + f) {
            const LONG64 windowMax = ReadNoFence64(&m_nWindowMaxLatency);
            if (windowMax > ReadNoFence64(&m_nMaxLatency)) WriteNoFence64(&m_nMaxLatency, windowMax);
            const ULONG index = ReadULongNoFence(&m_nHistoryIndex);
            WriteNoFence64(&m_arrHistory[(index + kHistoryLead) % kHistorySize], windowMax);
            WriteNoFence64(&m_nWindowStart, 0);
            WriteNoFence64(&m_nWindowMaxLatency, 0);
            WriteULongNoFence(&m_nHistoryIndex, (index + 1) % kHistorySize);
        }
    }
    WriteNoFence64(&m_nLastTick, now);
}

}  // namespace QV::DRV
