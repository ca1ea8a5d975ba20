// Kernel debugger services, as a driver sees them: formatted output and the breakpoint trap.
// All of them may be called at any IRQL up to DISPATCH_LEVEL.
#pragma once

#include <cstdarg>

#include "ntdef.h"

// Component ids and importance levels of debugger output.
enum DPFLTR_TYPE : ULONG {
    DPFLTR_DEFAULT_ID = 101,
    DPFLTR_IHVDRIVER_ID = 77,
    DPFLTR_IHVVIDEO_ID = 78,
    DPFLTR_IHVAUDIO_ID = 79,
    DPFLTR_IHVNETWORK_ID = 80,
    DPFLTR_IHVSTREAMING_ID = 81,
    DPFLTR_IHVBUS_ID = 82,
};

#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_WARNING_LEVEL 1
#define DPFLTR_TRACE_LEVEL 2
#define DPFLTR_INFO_LEVEL 3

// printf-style output to the kernel debugger; at most 512 bytes of text per call reach it.
// Returns STATUS_SUCCESS.
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) __attribute__((format(printf, 3, 4)));
ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));

// Breaks into the kernel debugger; execution continues after the debugger resumes it.
VOID DbgBreakPoint(VOID);

// Run-time contracts of driver code, checked by the platform: a breach is reported (to the verifier when a
// machine exists, else on stderr) and the code carries on, as under a debugger that resumes it. NT_ASSERT(e):
// e must hold. PAGED_CODE(): the function is pageable, so it may be entered at most at APC_LEVEL.
VOID PlatformAssertionFailed(PCSTR Expression, PCSTR File, ULONG Line);
VOID PlatformCheckPagedCode(PCSTR Function);
#define NT_ASSERT(e) ((e) ? (void)0 : PlatformAssertionFailed(#e, __FILE__, __LINE__))
#define PAGED_CODE() PlatformCheckPagedCode(__func__)
