// DPC latency monitor: a self-re-arming timer measures how late its runs come, per one-second window.
// init, stop and the I/O controls at PASSIVE_LEVEL; the timer callback at DISPATCH_LEVEL.
#pragma once

#include "ntddk.h"
#include "wdf.h"

namespace QV::DRV {

class DPCLatencyCheck;

// Context on the monitor's timer: the monitor it belongs to.
typedef DPCLatencyCheck* tDPCLatencyCheckPtr;
// The context holds the pointer itself, so its size is a pointer's.
// NOLINTNEXTLINE(bugprone-sizeof-expression)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(tDPCLatencyCheckPtr, getDPCLatencyCheckPtr)

// Embedded in every device object. No lock: the I/O controls (parallel queue) and the timer
// callback touch only 64-bit-or-smaller fields, each read and written whole through the kernel's
// no-fence reads and writes, so a statistics read racing a window close may mix windows but never
// tears an entry.
class DPCLatencyCheck {
  public:
    static constexpr ULONG kHistorySize = 64;  // ring positions
    static constexpr ULONG kHistoryLead = 20;  // a closed window lands this far ahead of the index

    DPCLatencyCheck() = default;
    DPCLatencyCheck(const DPCLatencyCheck&) = delete;
    DPCLatencyCheck& operator=(const DPCLatencyCheck&) = delete;

    // Creates the timer as a child of hDevice. Reports and returns the failure of WdfTimerCreate.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS init(WDFDEVICE hDevice);

    // Serves IOCTL_DPC_LATENCY_START, _STOP, _GET_STATISTICS and _RESET, completing the request
    // once, and returns true; returns false and leaves the request untouched for any other code.
    _IRQL_requires_(PASSIVE_LEVEL) bool ioDeviceControl(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                                        size_t nInputBufferLength, ULONG nIoControlCode);

    // Stops measuring and waits for a running timer callback; keeps the resolution request and the
    // last tick (the device is suspending).
    _IRQL_requires_(PASSIVE_LEVEL) void stop();

    // Timer callback: one sample against the granted period, window bookkeeping, re-arm.
    _IRQL_requires_(DISPATCH_LEVEL) static EVT_WDF_TIMER onTimer;

  private:
    void start();
    void stopRequest();
    void getStatistics(WDFREQUEST hRequest, size_t nOutputBufferLength);
    void sample();

    // Every field below but m_hTimer: no-fence reads and writes only.
    volatile BOOLEAN m_bRunning = FALSE;
    WDFTIMER m_hTimer = nullptr;                      // child of the framework device; set once by init
    volatile LONG64 m_nWindowStart = 0;               // performance-counter ticks; 0 = no window open
    volatile LONG64 m_nLastTick = 0;                  // ticks of the previous run; 0 = none since start
    volatile LONG64 m_nWindowMaxLatency = 0;          // microseconds
    volatile LONG64 m_nMaxLatency = 0;                // microseconds, since the last reset
    volatile LONG64 m_arrHistory[kHistorySize] = {};  // window maxima, microseconds
    volatile LONG64 m_nTimerPeriodNs = 0;             // granted at start, nanoseconds
    volatile ULONG m_nHistoryIndex = 0;               // 0 .. kHistorySize - 1
};

}  // namespace QV::DRV
