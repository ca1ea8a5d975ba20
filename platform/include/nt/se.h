// Security services a driver calls: the privilege check of the requesting thread. PASSIVE_LEVEL.
#pragma once

#include "ntdef.h"

// The privilege to load and unload device drivers.
#define SE_LOAD_DRIVER_PRIVILEGE (10L)

inline LUID RtlConvertLongToLuid(LONG Long) {
    LUID luid;
    luid.LowPart = ULONG(Long);
    luid.HighPart = Long < 0 ? -1 : 0;
    return luid;
}

// TRUE when the current thread's subject holds PrivilegeValue; always TRUE when PreviousMode is
// KernelMode. A thread acting for no application process runs with the system's rights, which
// hold every privilege.
BOOLEAN SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode);
