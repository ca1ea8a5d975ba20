// Failure reporting of the driver: the two global settings, the debugger print, status names and the
// one reporting helper every failure path uses. Everything here may run at IRQL <= DISPATCH_LEVEL.
//
// How to report a failure (these two helpers do every step; never repeat them by hand):
//
//     reportStatus(kCategoryDevice, "QV::DRV::Device::init: DeviceCreate() failed with status %X (%s)!\n",
//     status); report(kCategoryDevice, "QV::DRV::Driver::addDevice: Allocation of Device failed!\n");
//     report(kCategoryAudioBuffer, "QV::DRV::AudioBuffer::mix: mix buffer too small! (capacity: %d, needed:
//     %d)\n",
//            nCapacity, nNeeded);
//
// The whole message is written out at the call, so every text can be found as it is printed. The
// level test comes first: with g_nDebugLevel at 0 a report costs one compare, with no status-name
// lookup and no formatting. The break trap follows independently of the level. The caller then
// carries on with its own failure path. reportStatus only accepts a literal that ends in
// " failed with status %X (%s)!\n" (checked at compile time); it fills in the status and its name.
#pragma once

#include "ntddk.h"
#include "frame/compiler.h"
#include "frame/pool.h"

// Output level of the driver's messages (every message is level 1; 0 is silent) and the flag that
// ends every reported failure with a breakpoint. The driver only reads them, without a lock: they
// are set from outside, as a kernel debugger would edit them (the harness and the korva tool).
extern ULONG g_nDebugLevel;
extern bool g_bBreakOnError;

namespace QV::DRV {

// Category of a message: the module that issues it. Passed on with the message; nothing filters on it.
inline constexpr ULONG kCategoryLib = 0x1;              // library start-up
inline constexpr ULONG kCategoryString = 0x20;          // wide strings
inline constexpr ULONG kCategoryDevice = 0x100;         // Driver, Device, DPCLatencyCheck
inline constexpr ULONG kCategoryUSBDevice = 0x200;      // QV::DRV::USBDevice
inline constexpr ULONG kCategoryAudioBuffer = 0x400;    // AudioBuffer
inline constexpr ULONG kCategoryAudio = 0x800;          // USBAudioFormat, USBAudioDevice, IsocUSBRequestQueue
inline constexpr ULONG kCategoryEntry = 0x1000;         // DriverEntry
inline constexpr ULONG kCategoryKorva = 0x2000;         // QV::Korva::USBDevice, FileContext, USBEventData
inline constexpr ULONG kCategoryAudioClient = 0x20000;  // AudioMidiDeviceClientImpl

// The level every message of the system is issued at.
inline constexpr ULONG kMessageLevel = 1;

// Hands format and arguments unchanged to the kernel debugger (component DPFLTR_IHVAUDIO_ID, level
// DPFLTR_ERROR_LEVEL). Does not test level or category itself: callers test g_nDebugLevel first.
// Any IRQL <= DISPATCH_LEVEL; never allocates.
_IRQL_requires_max_(DISPATCH_LEVEL) void debugPrint(ULONG nLevel, ULONG nCategory,
                                                    _Printf_format_string_ PCSTR szFormat, ...)
    KORVA_PRINTF_FORMAT(3, 4);

// Symbolic name of a status without its "STATUS_" prefix, or "?" for a status without one
// (STATUS_SUCCESS included). Constant text; any IRQL.
[[nodiscard]] const char* getStatusName(NTSTATUS status);

// Breaks into the debugger when g_bBreakOnError is set; the last step of every report.
inline void breakOnError() {
    if (g_bBreakOnError) DbgBreakPoint();
}

// A message with its own text and arguments.
_IRQL_requires_max_(DISPATCH_LEVEL) void report(ULONG nCategory, _Printf_format_string_ PCSTR szFormat, ...)
    KORVA_PRINTF_FORMAT(2, 3);

// The format of a status message: a literal ending either in " status %X (%s)!\n" (the status in
// hexadecimal and its name; " failed with status ..." nearly always, one message says "status"
// twice) or in " 0x%x\n" (the status in hexadecimal only, the request ring's messages).
class tStatusFormat {
  public:
    template <size_t N>
    consteval tStatusFormat(const char (&szFormat)[N]) : m_szFormat(szFormat) {
        if (!endsWith(szFormat, N, " status %X (%s)!\n") && !endsWith(szFormat, N, " 0x%x\n"))
            statusFormatMustEndInStatus();
    }
    PCSTR get() const { return m_szFormat; }

  private:
    template <size_t N, size_t M>
    static consteval bool endsWith(const char (&szFormat)[N], size_t n, const char (&tail)[M]) {
        if (n < M) return false;
        for (size_t i = 0; i + 1 < M; ++i)
            if (szFormat[n - M + i] != tail[i]) return false;
        return true;
    }
    static void statusFormatMustEndInStatus();  // not constexpr: reaching it fails the build
    PCSTR m_szFormat;
};

// A failed call that returned status: prints the status in hexadecimal and, when the format asks
// for it, its name.
_IRQL_requires_max_(DISPATCH_LEVEL) void reportStatus(ULONG nCategory, tStatusFormat format, NTSTATUS status);

}  // namespace QV::DRV
