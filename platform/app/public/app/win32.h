// Application-side calls of simulated programs: events, waits, handles, user memory, sleeping.
// Each call acts for the calling thread's current process (kmachine::ProcessScope); without one it
// fails with ERROR_INVALID_HANDLE. Waits on the machine's thread run the machine meanwhile.
#pragma once

#include "ntdef.h"

typedef int BOOL;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef const WCHAR* LPCWSTR;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFUL
#define MAXIMUM_WAIT_OBJECTS 64

#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_ABANDONED 0x00000080UL
#define WAIT_TIMEOUT 0x00000102UL
#define WAIT_FAILED 0xFFFFFFFFUL

#define MEM_COMMIT 0x00001000UL
#define MEM_RESERVE 0x00002000UL
#define MEM_DECOMMIT 0x00004000UL
#define MEM_RELEASE 0x00008000UL
#define PAGE_READWRITE 0x04UL

#define ERROR_SUCCESS 0UL
#define ERROR_INVALID_HANDLE 6UL
#define ERROR_NOT_ENOUGH_MEMORY 8UL
#define ERROR_NOT_SUPPORTED 50UL
#define ERROR_INVALID_PARAMETER 87UL

// Unnamed events only: a name fails with ERROR_NOT_SUPPORTED. Null on failure.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCSTR lpName);
#define CreateEvent CreateEventW
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);

// WAIT_OBJECT_0 (+ index), WAIT_TIMEOUT or WAIT_FAILED. Milliseconds of virtual time; INFINITE.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE hObject);

// Committed, zeroed, page-granular memory of the current process (lpAddress must be null);
// released whole with VirtualFree (address, 0, MEM_RELEASE).
LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);

VOID Sleep(DWORD dwMilliseconds);
DWORD GetCurrentProcessId(VOID);
DWORD GetLastError(VOID);
VOID SetLastError(DWORD dwErrCode);
