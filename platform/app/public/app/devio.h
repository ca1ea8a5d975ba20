// Application-side device I/O of simulated programs: finding a device
// interface, opening it, buffered I/O controls (synchronous and overlapped),
// cancelling and closing (CloseHandle in win32.h). Each call acts for the
// calling thread's current process; waits on the machine's thread run the
// machine meanwhile.
#pragma once

#include <string>
#include <vector>

#include "ntstatus.h"
#include "app/win32.h"

typedef DWORD* LPDWORD;

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      // NTSTATUS of the request; STATUS_PENDING while in flight
    ULONG_PTR InternalHigh;  // bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;  // set when the request completes (reset when it is issued)
} OVERLAPPED, *LPOVERLAPPED;

#define FILE_SHARE_READ 0x00000001UL
#define FILE_SHARE_WRITE 0x00000002UL
#define OPEN_EXISTING 3UL
#define FILE_ATTRIBUTE_NORMAL 0x00000080UL
#define FILE_FLAG_OVERLAPPED 0x40000000UL

#define ERROR_INVALID_FUNCTION 1UL
#define ERROR_FILE_NOT_FOUND 2UL
#define ERROR_ACCESS_DENIED 5UL
#define ERROR_NOT_READY 21UL
#define ERROR_BAD_COMMAND 22UL
#define ERROR_GEN_FAILURE 31UL
#define ERROR_INSUFFICIENT_BUFFER 122UL
#define ERROR_MORE_DATA 234UL
#define ERROR_NO_MORE_ITEMS 259UL
#define ERROR_OPERATION_ABORTED 995UL
#define ERROR_IO_INCOMPLETE 996UL
#define ERROR_IO_PENDING 997UL
#define ERROR_DEVICE_NOT_CONNECTED 1167UL
#define ERROR_NOT_FOUND 1168UL
#define ERROR_TIMEOUT 1460UL
#define ERROR_DEVICE_REMOVED 1617UL

// Symbolic links of the enabled interfaces of a class (what SetupDi would list).
std::vector<std::u16string> EnumerateDeviceInterfaces(const GUID& InterfaceClassGuid);

// Opens a device interface link, optionally with a path below it
// ("<link>\\<path>"). Only OPEN_EXISTING. INVALID_HANDLE_VALUE on failure
// (ERROR_FILE_NOT_FOUND for an unknown link, or the driver's refusal).
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// A buffered I/O control. Without lpOverlapped it waits for completion; with
// one it returns FALSE/ERROR_IO_PENDING when the request is still in flight,
// and completion sets lpOverlapped's fields and its event. Only METHOD_BUFFERED
// codes are served; the code's access bits are checked against the handle.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped);

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait);

// Cancels this process's requests on the handle that still wait in a queue;
// requests the driver holds complete when the driver completes them.
BOOL CancelIo(HANDLE hFile);

// The NTSTATUS behind the calling thread's last device I/O error (tests want
// the driver's exact status, which the Win32 error only approximates).
NTSTATUS GetLastNtStatus(VOID);

// The Win32 error an NTSTATUS becomes.
DWORD NtStatusToWin32Error(NTSTATUS Status);
