// Failure reporting: the two global settings, the debugger print and the status-name table.
// Runs at any IRQL <= DISPATCH_LEVEL.
#include "frame/debug.h"

#include <cstdarg>

// With these initial values a report neither prints nor breaks.
ULONG g_nDebugLevel = 0;
bool g_bBreakOnError = false;

namespace QV::DRV {

// Level and category are accepted but have no influence on the output: each call is sent at
// DPFLTR_ERROR_LEVEL, so the debugger's own filter treats all messages alike.
void debugPrint(ULONG nLevel, ULONG nCategory, PCSTR szFormat, ...) {
    UNREFERENCED_PARAMETER(nLevel);
    UNREFERENCED_PARAMETER(nCategory);
    va_list args;
    va_start(args, szFormat);
    // The v-variant is needed because the arguments are already a va_list, which DbgPrintEx would
    // take for a single value.
    vDbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, szFormat, args);
    va_end(args);
}

// Calls vDbgPrintEx itself instead of going through debugPrint, since a function taking "..."
// cannot be handed a va_list.
void report(ULONG nCategory, PCSTR szFormat, ...) {
    if (g_nDebugLevel >= kMessageLevel) {
        va_list args;
        va_start(args, szFormat);
        vDbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, szFormat, args);
        va_end(args);
    }
    UNREFERENCED_PARAMETER(nCategory);
    // Outside the level test, so level 0 with g_bBreakOnError set stops in the debugger without
    // printing a message.
    breakOnError();
}

// Passes status and name for either kind of format: STATUS_INSUFFICIENT_RESOURCES prints as
// "C000009A (INSUFFICIENT_RESOURCES)" with "%X (%s)", while a format ending in "0x%x" uses the
// number and ignores the name. The cast to ULONG gives %X the unsigned type it expects.
void reportStatus(ULONG nCategory, tStatusFormat format, NTSTATUS status) {
    if (g_nDebugLevel >= kMessageLevel)
        debugPrint(kMessageLevel, nCategory, format.get(), ULONG(status), getStatusName(status));
    breakOnError();
}

// Matches the exact 32-bit value, not its severity. Two constants with the same value cannot both
// have a case, as the compiler rejects duplicates.
const char* getStatusName(NTSTATUS status) {
    switch (status) {
        // A success-class code: NT_SUCCESS is true for it, so a caller has to compare for it
        // explicitly before reporting it.
        case STATUS_TIMEOUT:
            return "TIMEOUT";
        case STATUS_NO_MORE_ENTRIES:
            return "NO_MORE_ENTRIES";
        case STATUS_UNSUCCESSFUL:
            return "UNSUCCESSFUL";
        case STATUS_NOT_IMPLEMENTED:
            return "NOT_IMPLEMENTED";
        case STATUS_INVALID_HANDLE:
            return "INVALID_HANDLE";
        case STATUS_INVALID_PARAMETER:
            return "INVALID_PARAMETER";
        case STATUS_NO_SUCH_DEVICE:
            return "NO_SUCH_DEVICE";
        case STATUS_NO_SUCH_FILE:
            return "NO_SUCH_FILE";
        case STATUS_INVALID_DEVICE_REQUEST:
            return "INVALID_DEVICE_REQUEST";
        case STATUS_NO_MEMORY:
            return "NO_MEMORY";
        case STATUS_ACCESS_DENIED:
            return "ACCESS_DENIED";
        case STATUS_BUFFER_TOO_SMALL:
            return "BUFFER_TOO_SMALL";
        case STATUS_INVALID_PARAMETER_MIX:
            return "INVALID_PARAMETER_MIX";
        case STATUS_DATA_OVERRUN:
            return "DATA_OVERRUN";
        case STATUS_DATA_LATE_ERROR:
            return "DATA_LATE_ERROR";
        case STATUS_DATA_ERROR:
            return "DATA_ERROR";
        case STATUS_INVALID_SUB_AUTHORITY:
            return "INVALID_SUB_AUTHORITY";
        case STATUS_INVALID_ACL:
            return "INVALID_ACL";
        case STATUS_INVALID_SID:
            return "INVALID_SID";
        case STATUS_INVALID_SECURITY_DESCR:
            return "INVALID_SECURITY_DESCR";
        case STATUS_INSUFFICIENT_RESOURCES:
            return "INSUFFICIENT_RESOURCES";
        case STATUS_DEVICE_DATA_ERROR:
            return "DEVICE_DATA_ERROR";
        case STATUS_DEVICE_NOT_CONNECTED:
            return "DEVICE_NOT_CONNECTED";
        case STATUS_DEVICE_POWER_FAILURE:
            return "DEVICE_POWER_FAILURE";
        case STATUS_IO_TIMEOUT:
            return "IO_TIMEOUT";
        case STATUS_NOT_SUPPORTED:
            return "NOT_SUPPORTED";
        case STATUS_INVALID_USER_BUFFER:
            return "INVALID_USER_BUFFER";
        case STATUS_CANCELLED:
            return "CANCELLED";
        case STATUS_TOO_LATE:
            return "TOO_LATE";
        case STATUS_NOT_FOUND:
            return "NOT_FOUND";
        case STATUS_REQUEST_ABORTED:
            return "REQUEST_ABORTED";
        // Never null, so the result can go straight to a %s; the number printed beside it still
        // identifies the status.
        default:
            return "?";
    }
}

}  // namespace QV::DRV
