// Application-side calls over the machine's processes, object manager and blocking primitive.
// They run at PASSIVE_LEVEL on the application's thread.
#include "app/win32.h"

#include <vector>

#include "control/machine.h"
#include "control/object.h"
#include "control/process.h"
#include "control/wait.h"
#include "ntddk.h"

using namespace kmachine;

namespace {

// Kept per thread, so a failure on one thread does not overwrite another's error. Successful calls
// leave the old value in place; read it only after a call has reported failure.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Sets the error itself, so a caller only has to turn null into its own failure value.
Process* process() {
    Process* p = currentProcess();
    if (!p) t_lastError = ERROR_INVALID_HANDLE;
    return p;
}

// References the event behind handle; null (and the last error set) when there is none.
PKEVENT referenceEvent(Process& p, HANDLE handle, ACCESS_MASK access) {
    void* object = nullptr;
    if (!NT_SUCCESS(p.referenceByHandle(handle, access, *ExEventObjectType, UserMode, &object, nullptr))) {
        t_lastError = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // The cast rests on the lookup above having asked for ExEventObjectType. The caller now owes
    // one dereferenceObject() for this reference.
    return static_cast<PKEVENT>(object);
}

HANDLE createEvent(bool named, BOOL manualReset, BOOL initialState) {
    Process* p = process();
    if (!p) return nullptr;
    // A name is refused before an object exists, so there is nothing to undo.
    if (named) {
        t_lastError = ERROR_NOT_SUPPORTED;
        return nullptr;
    }
    // A notification event stays signalled until it is reset; a synchronization event is used up
    // by the wait it satisfies. BOOL may hold values other than 0 and 1, hence the comparison with
    // 0.
    PKEVENT event =
        createEventObject(manualReset ? NotificationEvent : SynchronizationEvent, initialState != 0);
    // The creation reference is dropped below whether or not this insert worked, so a failed
    // insert does not leak the event.
    HANDLE h = p->insertHandle(event, EVENT_ALL_ACCESS);
    dereferenceObject(event, "CreateEvent");  // the handle holds the only reference now
    if (!h) t_lastError = ERROR_INVALID_HANDLE;
    return h;
}

// Shared by both wait calls: references the events, tests or waits on them, then drops exactly the
// references it took. Holding them for the whole wait keeps the events alive even if a handle is
// closed meanwhile.
DWORD waitFor(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    Process* p = process();
    if (!p) return WAIT_FAILED;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    // The fixed size is why a count above MAXIMUM_WAIT_OBJECTS has to be refused first.
    PKEVENT events[MAXIMUM_WAIT_OBJECTS];
    DWORD referenced = 0;
    // Stops at the first bad handle. If the third of five is bad, referenced stays 2, the wait is
    // skipped, the result remains WAIT_FAILED and the last loop releases just those two.
    for (; referenced < count; ++referenced) {
        events[referenced] = referenceEvent(*p, handles[referenced], SYNCHRONIZE);
        if (!events[referenced]) break;
    }
    DWORD result = WAIT_FAILED;
    if (referenced == count) {
        bool zero = milliseconds == 0;
        checkWaitContext("WaitForMultipleObjects", zero);
        Machine& m = Machine::current();
        std::optional<Time> deadline;
        // INFINITE leaves the deadline empty, which waitUntil() receives as no time limit.
        if (milliseconds != INFINITE) {
            LARGE_INTEGER timeout;
            // A negative value is a relative timeout in the NT convention. The cast comes before
            // the minus because DWORD is unsigned.
            timeout.QuadPart = -LONGLONG(milliseconds) * kMillisecond;
            deadline = waitDeadline(m, &timeout);
        }
        DWORD index = 0;
        // Wait-all consumes nothing until it has seen all events signalled; otherwise an
        // unfinished wait would swallow synchronization events that other waiters need.
        auto satisfied = [&] {
            if (waitAll) {
                for (DWORD i = 0; i < count; ++i)
                    if (!events[i]->Header.SignalState) return false;
                for (DWORD i = 0; i < count; ++i) tryConsume(events[i]);
                return true;
            }
            // The lowest signalled index wins and only that event is consumed: with events 1 and 3
            // signalled the call returns WAIT_OBJECT_0 + 1 and event 3 stays signalled.
            for (DWORD i = 0; i < count; ++i)
                if (tryConsume(events[i])) {
                    index = i;
                    return true;
                }
            return false;
        };
        WaitResult r;
        // A zero timeout tests the events once and does not enter waitUntil().
        if (zero) {
            bool got = false;
            m.signal([&] { got = satisfied(); });
            r = got ? WaitResult::Satisfied : WaitResult::TimedOut;
        } else {
            r = m.waitUntil(satisfied, deadline, "WaitForMultipleObjects");
        }
        result = r == WaitResult::Satisfied  ? WAIT_OBJECT_0 + (waitAll ? 0 : index)
                 : r == WaitResult::TimedOut ? WAIT_TIMEOUT
                                             : WAIT_FAILED;
    }
    for (DWORD i = 0; i < referenced; ++i) dereferenceObject(events[i], "WaitForMultipleObjects");
    return result;
}

}  // namespace

// Only whether lpName is null matters, not its text, so the wide and narrow versions can share
// createEvent().
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
    return createEvent(lpName != nullptr, bManualReset, bInitialState);
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName) {
    return createEvent(lpName != nullptr, bManualReset, bInitialState);
}

BOOL SetEvent(HANDLE hEvent) {
    // Either step has set the last error by the time event is null.
    Process* p = process();
    PKEVENT event = p ? referenceEvent(*p, hEvent, EVENT_MODIFY_STATE) : nullptr;
    if (!event) return FALSE;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    dereferenceObject(event, "SetEvent");
    return TRUE;
}

BOOL ResetEvent(HANDLE hEvent) {
    Process* p = process();
    PKEVENT event = p ? referenceEvent(*p, hEvent, EVENT_MODIFY_STATE) : nullptr;
    if (!event) return FALSE;
    KeResetEvent(event);
    dereferenceObject(event, "ResetEvent");
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // The parameter's own address serves as an array of one handle, so success is plain
    // WAIT_OBJECT_0.
    return waitFor(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
    return waitFor(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

BOOL CloseHandle(HANDLE hObject) {
    Process* p = process();
    if (!p) return FALSE;
    if (!p->closeHandle(hObject)) {
        t_lastError = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    return TRUE;
}

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD) {
    Process* p = process();
    if (!p) return nullptr;
    // MEM_RESERVE | MEM_COMMIT passes, MEM_RESERVE alone does not. The protection argument is
    // ignored.
    if (lpAddress || !(flAllocationType & MEM_COMMIT) || dwSize == 0) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    void* memory = p->allocateUserMemory(dwSize);
    if (!memory) t_lastError = ERROR_NOT_ENOUGH_MEMORY;
    return memory;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType) {
    Process* p = process();
    if (!p) return FALSE;
    // The order matters: freeUserMemory() runs only once type and size have been accepted, so a
    // refused call frees nothing.
    if (dwFreeType != MEM_RELEASE || dwSize != 0 || !p->freeUserMemory(lpAddress)) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    return TRUE;
}

VOID Sleep(DWORD dwMilliseconds) {
    Machine& m = Machine::current();
    // The condition is never true, so without a deadline nothing in this call ends the sleep.
    if (dwMilliseconds == INFINITE) {
        (void)m.waitUntil([] { return false; }, std::nullopt, "Sleep");
        return;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(dwMilliseconds) * kMillisecond;
    // Here the deadline is what ends the wait. A zero sleep returns without entering waitUntil().
    if (dwMilliseconds) (void)m.waitUntil([] { return false; }, waitDeadline(m, &interval), "Sleep");
}

DWORD GetCurrentProcessId(VOID) {
    // Asks currentProcess() directly, so a missing process gives 0 and leaves the last error
    // alone.
    Process* p = currentProcess();
    return p ? p->id() : 0;
}

DWORD GetLastError(VOID) {
    return t_lastError;
}

VOID SetLastError(DWORD dwErrCode) {
    t_lastError = dwErrCode;
}
