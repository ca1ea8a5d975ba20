// The session transport's primitives as the library's classes use them: each one stands for the
// simulated system's call of the same name, carried out by the session in the process it hosts for
// this connection. Internal to the library; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvaclient.h"

namespace korvaclient::detail {

// True while the program talks to a session rather than to the simulated system it runs in.
[[nodiscard]] bool remote();

[[nodiscard]] std::vector<std::u16string> remoteEnumerate();
[[nodiscard]] Status remoteOpen(const std::u16string& link, DWORD nAttributes, HANDLE* phDevice);
void remoteClose(HANDLE h);
// nTimeoutMs: wire::kWaitForEnd for a synchronous control; otherwise the control is cancelled
// after it and reads STATUS_IO_TIMEOUT, as an overlapped control waited for with a time-out.
[[nodiscard]] Status remoteControl(HANDLE hDevice, uint32_t nCode, const void* pInput, uint32_t nInput,
                                   void* pOutput, uint32_t nOutput, uint32_t* pnReturned,
                                   uint32_t nTimeoutMs);
// An auto-reset event of the hosted process and the eventfd the session writes when it is set.
[[nodiscard]] Status remoteCreateEvent(HANDLE* phEvent, int* pFd);
// Zeroed user memory of the hosted process: *pnAddress is its address there, *ppLocal the same
// pages mapped here.
[[nodiscard]] Status remoteAlloc(uint64_t nBytes, uint64_t* pnAddress, void** ppLocal);
void remoteFree(uint64_t nAddress, void* pLocal, uint64_t nBytes);
// Waits on eventfds as WaitForMultipleObjects waits on events (any one; wall-clock milliseconds):
// WAIT_OBJECT_0 + i, WAIT_TIMEOUT, or WAIT_FAILED with *pFailure set (the session went away).
DWORD remoteWait(const int* pFds, uint32_t nCount, uint32_t nTimeoutMs, Status* pFailure);

}  // namespace korvaclient::detail
