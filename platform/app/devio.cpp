// Application-side device I/O: interface lookup, CreateFile on a device,
// METHOD_BUFFERED DeviceIoControl (synchronous and overlapped), CancelIo.
// Handles, OVERLAPPED records and the process's buffers are kept here; the
// requests themselves are the I/O manager's (control/iomanager.h).
// PASSIVE_LEVEL, any thread with a current process.
#include "app/devio.h"

#include <algorithm>
#include <cstring>

#include "control/iomanager.h"
#include "control/machine.h"
#include "control/object.h"
#include "control/process.h"
#include "control/system.h"
#include "devioctl.h"
#include "ntddk.h"

namespace {

// Keeps the exact status of the thread's last call, which the Win32 code can blur:
// STATUS_CANCELLED and STATUS_REQUEST_ABORTED both become ERROR_OPERATION_ABORTED.
thread_local NTSTATUS t_lastStatus = STATUS_SUCCESS;

// 67,108,864 bytes. The limit applies to the larger of the input and output sizes, not to their
// sum, and a size equal to it still passes.
constexpr DWORD kMaxSystemBuffer = 64u << 20;  // bytes

// One I/O control in flight from an application.
struct IoRecord {
    // Null marks a synchronous call, whose record lives on the caller's stack; otherwise the
    // record is on the heap and ioCompleted deletes it.
    LPOVERLAPPED overlapped = nullptr;
    // The reference is dropped once: by ioCompleted when a request was made, or by DeviceIoControl
    // when none was.
    PVOID event = nullptr;  // referenced KEVENT of the overlapped, or null
    LPVOID output = nullptr;
    DWORD outputSize = 0;
    bool done = false;  // machine dispatcher lock
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
};

// Returns FALSE so that callers can end with it directly. It also serves STATUS_PENDING, which
// reaches the application as FALSE with ERROR_IO_PENDING.
BOOL fail(NTSTATUS status) {
    t_lastStatus = status;
    SetLastError(NtStatusToWin32Error(status));
    return FALSE;
}

// On success the caller owns a reference and must drop it. The lookup asks for no access rights,
// so DeviceIoControl checks the granted mask itself; granted may be null when the caller has no
// use for it.
void* referenceFile(HANDLE h, kmachine::Process* p, ACCESS_MASK* granted) {
    void* object = nullptr;
    if (p == nullptr) return nullptr;
    NTSTATUS s = p->referenceByHandle(h, 0, wdfsim::io::fileType(), UserMode, &object, granted);
    return NT_SUCCESS(s) ? object : nullptr;
}

// Completion callback of a request, which may run before io::deviceControl returns. The order
// matters: output is copied first, then the result is published, then the event is set, so whoever
// sees the request as done also finds its data in place.
void ioCompleted(void* context, NTSTATUS status, ULONG_PTR information, const void* systemBuffer) {
    auto* r = static_cast<IoRecord*>(context);
    // Output goes back for success and warnings, never for errors.
    bool copy = (static_cast<ULONG>(status) >> 30) != 3;
    // The top two bits of a status are its severity. STATUS_BUFFER_OVERFLOW (0x80000005) gives 2
    // and keeps its data; STATUS_INVALID_PARAMETER (0xC000000D) gives 3 and reports zero bytes.
    if (!copy) information = 0;
    // Keeps the copy inside the caller's buffer and makes the reported count match it: 40 bytes
    // completed into a 16-byte buffer are copied and reported as 16.
    information = std::min<ULONG_PTR>(information, r->outputSize);
    if (information > 0 && r->output != nullptr)
        std::memcpy(r->output, systemBuffer, static_cast<size_t>(information));
    kmachine::Machine& m = kmachine::Machine::current();
    // Both values are taken from the record now because a synchronous caller's stack frame may be
    // gone right after the signal.
    PVOID event = r->event;
    bool overlapped = r->overlapped != nullptr;
    // After this signal a synchronous caller may return: r is not touched again
    // unless it is an overlapped record.
    m.signal([&] {
        r->status = status;
        r->information = information;
        r->done = true;
        if (overlapped) {
            r->overlapped->InternalHigh = information;
            // The cast through ULONG prevents sign extension in a 64-bit field, so the value
            // compares equal to the STATUS_PENDING and status casts used by the readers.
            r->overlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(status));
        }
    });
    // Set only after Internal has left STATUS_PENDING, so a thread woken by the event reads the
    // final result.
    if (event != nullptr) {
        KeSetEvent(static_cast<PRKEVENT>(event), 0, FALSE);
        ObfDereferenceObject(event);
    }
    // A synchronous caller owns its record (and may have left already); an
    // overlapped one ends here.
    if (overlapped) delete r;
}

}  // namespace

// Several statuses share one Win32 code, so the mapping cannot be reversed. A status not listed,
// even a success code, becomes ERROR_GEN_FAILURE.
DWORD NtStatusToWin32Error(NTSTATUS s) {
    switch (s) {
        case STATUS_SUCCESS:
            return ERROR_SUCCESS;
        case STATUS_PENDING:
            return ERROR_IO_PENDING;
        case STATUS_BUFFER_OVERFLOW:
            return ERROR_MORE_DATA;
        case STATUS_NO_MORE_ENTRIES:
            return ERROR_NO_MORE_ITEMS;
        case STATUS_INVALID_DEVICE_REQUEST:
            return ERROR_INVALID_FUNCTION;
        case STATUS_NOT_IMPLEMENTED:
            return ERROR_INVALID_FUNCTION;
        case STATUS_INVALID_PARAMETER:
            return ERROR_INVALID_PARAMETER;
        case STATUS_INVALID_HANDLE:
            return ERROR_INVALID_HANDLE;
        case STATUS_ACCESS_DENIED:
            return ERROR_ACCESS_DENIED;
        case STATUS_DELETE_PENDING:
            return ERROR_ACCESS_DENIED;
        case STATUS_BUFFER_TOO_SMALL:
            return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_INSUFFICIENT_RESOURCES:
            return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_NO_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_CANCELLED:
            return ERROR_OPERATION_ABORTED;
        case STATUS_REQUEST_ABORTED:
            return ERROR_OPERATION_ABORTED;
        case STATUS_NOT_SUPPORTED:
            return ERROR_NOT_SUPPORTED;
        case STATUS_DEVICE_NOT_READY:
            return ERROR_NOT_READY;
        case STATUS_INVALID_DEVICE_STATE:
            return ERROR_BAD_COMMAND;
        case STATUS_DEVICE_NOT_CONNECTED:
            return ERROR_DEVICE_NOT_CONNECTED;
        case STATUS_DEVICE_REMOVED:
            return ERROR_DEVICE_REMOVED;
        case STATUS_NO_SUCH_DEVICE:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_NAME_NOT_FOUND:
            return ERROR_FILE_NOT_FOUND;
        case STATUS_NOT_FOUND:
            return ERROR_NOT_FOUND;
        case STATUS_IO_TIMEOUT:
            return ERROR_TIMEOUT;
        case STATUS_TIMEOUT:
            return ERROR_TIMEOUT;
        default:
            return ERROR_GEN_FAILURE;
    }
}

NTSTATUS GetLastNtStatus(VOID) {
    return t_lastStatus;
}

std::vector<std::u16string> EnumerateDeviceInterfaces(const GUID& InterfaceClassGuid) {
    wdfsim::System* s = wdfsim::System::current();
    return s != nullptr ? s->interfaces(InterfaceClassGuid) : std::vector<std::u16string>{};
}

// Opens existing devices only; sharing, security, flags and template are ignored. Whether a
// request is overlapped is therefore decided by each DeviceIoControl call, not by how the handle
// was opened. Failure is INVALID_HANDLE_VALUE, not null.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    (void)dwShareMode, (void)lpSecurityAttributes, (void)dwFlagsAndAttributes, (void)hTemplateFile;
    kmachine::Process* p = kmachine::currentProcess();
    if (p == nullptr) {
        fail(STATUS_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    if (lpFileName == nullptr || dwCreationDisposition != OPEN_EXISTING) {
        fail(STATUS_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    void* file = nullptr;
    NTSTATUS status = wdfsim::io::create(lpFileName, *p, &file);
    if (!NT_SUCCESS(status)) {
        fail(status);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = p->insertHandle(file, dwDesiredAccess);
    // Dropped before h is tested, so the creation reference is also released when no handle could
    // be inserted.
    kmachine::dereferenceObject(file, "CreateFile");  // the handle holds it now
    if (h == nullptr) {
        fail(STATUS_INSUFFICIENT_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    t_lastStatus = STATUS_SUCCESS;
    return h;
}

// Checks the call, builds a record, hands the request to the I/O manager and then either waits on
// the record or reports the state of the OVERLAPPED. An overlapped request that finishes inside
// the call returns its final result at once; one still running returns FALSE with
// ERROR_IO_PENDING.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     LPOVERLAPPED lpOverlapped) {
    kmachine::Process* p = kmachine::currentProcess();
    ACCESS_MASK granted = 0;
    void* k = referenceFile(hDevice, p, &granted);
    if (k == nullptr) return fail(STATUS_INVALID_HANDLE);
    // For exits before a request holds the file; later exits use fail alone, because the reference
    // has been dropped by then.
    auto release = [&](NTSTATUS s) {
        kmachine::dereferenceObject(k, "DeviceIoControl");
        return fail(s);
    };
    // A synchronous call must supply lpBytesReturned, since the count is stored through it
    // unconditionally; an overlapped call may leave it null.
    if ((nInBufferSize != 0 && lpInBuffer == nullptr) || (nOutBufferSize != 0 && lpOutBuffer == nullptr) ||
        (lpOverlapped == nullptr && lpBytesReturned == nullptr))
        return release(STATUS_INVALID_PARAMETER);
    if (METHOD_FROM_CTL_CODE(dwIoControlCode) != METHOD_BUFFERED) return release(STATUS_NOT_SUPPORTED);
    // The system buffer comes from non-paged pool in a real system; a request
    // for more than it would ever grant fails before anything is copied.
    if (std::max(nInBufferSize, nOutBufferSize) > kMaxSystemBuffer)
        return release(STATUS_INSUFFICIENT_RESOURCES);
    // FILE_ANY_ACCESS is zero, so a code built with it passes both tests on any handle, whatever
    // access was granted.
    ULONG access = ACCESS_FROM_CTL_CODE(dwIoControlCode);
    // CreateFileW stores the desired access as given, so the mask may hold generic bits as well as
    // specific ones; both forms count.
    bool canRead = (granted & (GENERIC_READ | GENERIC_ALL | 0x0001 /*FILE_READ_DATA*/)) != 0;
    bool canWrite = (granted & (GENERIC_WRITE | GENERIC_ALL | 0x0002 /*FILE_WRITE_DATA*/)) != 0;
    if (((access & FILE_READ_ACCESS) && !canRead) || ((access & FILE_WRITE_ACCESS) && !canWrite))
        return release(STATUS_ACCESS_DENIED);

    IoRecord local;
    IoRecord* record = lpOverlapped != nullptr ? new IoRecord : &local;
    record->overlapped = lpOverlapped;
    record->output = lpOutBuffer;
    record->outputSize = nOutBufferSize;
    if (lpOverlapped != nullptr && lpOverlapped->hEvent != nullptr) {
        PVOID event = nullptr;
        // The reference keeps the event object alive until completion, even if the application
        // closes its handle meanwhile.
        NTSTATUS s = ObReferenceObjectByHandle(lpOverlapped->hEvent, EVENT_MODIFY_STATE, *ExEventObjectType,
                                               UserMode, &event, nullptr);
        if (!NT_SUCCESS(s)) {
            delete record;
            return release(STATUS_INVALID_HANDLE);
        }
        record->event = event;
    }

    wdfsim::io::DeviceControl control;
    control.code = dwIoControlCode;
    control.input = lpInBuffer;
    control.inputLength = nInBufferSize;
    control.outputLength = nOutBufferSize;
    control.process = p;
    control.completed = &ioCompleted;
    control.context = record;
    // The request may complete inside the call: the OVERLAPPED and its event are made ready first,
    // and put back as they were when no request is made.
    OVERLAPPED before{};
    LONG eventWasSignaled = 0;
    if (lpOverlapped != nullptr) {
        before = *lpOverlapped;
        lpOverlapped->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
        lpOverlapped->InternalHigh = 0;
        if (record->event != nullptr) {
            // The old state is saved because clearing would otherwise lose a signal if no request
            // is made.
            eventWasSignaled = KeReadStateEvent(static_cast<PRKEVENT>(record->event));
            KeClearEvent(static_cast<PRKEVENT>(record->event));
        }
    }
    // STATUS_PENDING means that ioCompleted has the record, even if the request is already
    // finished. For any other status the record and event reference are still owned here and are
    // cleaned up below.
    NTSTATUS status = wdfsim::io::deviceControl(k, control);
    if (status != STATUS_PENDING) {
        // No request was made: nothing of the call remains.
        if (record->event != nullptr) {
            if (eventWasSignaled != 0) KeSetEvent(static_cast<PRKEVENT>(record->event), 0, FALSE);
            ObfDereferenceObject(record->event);
        }
        if (lpOverlapped != nullptr) {
            lpOverlapped->Internal = before.Internal;
            lpOverlapped->InternalHigh = before.InternalHigh;
            delete record;
        }
        return release(status);
    }
    // The request holds the file now.
    kmachine::dereferenceObject(k, "DeviceIoControl");

    kmachine::Machine& m = kmachine::Machine::current();
    // An overlapped record may already be deleted, so from here on the result is read from the
    // caller's OVERLAPPED.
    if (lpOverlapped != nullptr) {
        bool done;
        {
            std::lock_guard g(m.dispatcherLock());
            done = lpOverlapped->Internal != static_cast<ULONG_PTR>(static_cast<ULONG>(STATUS_PENDING));
        }
        if (!done) return fail(STATUS_PENDING);
        NTSTATUS final = static_cast<NTSTATUS>(static_cast<ULONG>(lpOverlapped->Internal));
        if (lpBytesReturned != nullptr) *lpBytesReturned = static_cast<DWORD>(lpOverlapped->InternalHigh);
        // NT_SUCCESS is false for warnings too: STATUS_BUFFER_OVERFLOW returns FALSE with
        // ERROR_MORE_DATA, though the byte count is already stored.
        if (!NT_SUCCESS(final)) return fail(final);
        t_lastStatus = final;
        return TRUE;
    }
    // There is no timeout: the request points at local, so this frame must stay until ioCompleted
    // has set done.
    m.waitUntil([&local] { return local.done; }, std::nullopt, "DeviceIoControl");
    *lpBytesReturned = static_cast<DWORD>(local.information);
    if (!NT_SUCCESS(local.status)) return fail(local.status);
    t_lastStatus = local.status;
    // Other success codes still return TRUE, but leave a Win32 code behind for the caller to
    // inspect.
    if (local.status != STATUS_SUCCESS) SetLastError(NtStatusToWin32Error(local.status));
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                         BOOL bWait) {
    (void)hFile;
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return fail(STATUS_INVALID_PARAMETER);
    kmachine::Machine& m = kmachine::Machine::current();
    static constexpr ULONG_PTR pending = static_cast<ULONG>(STATUS_PENDING);
    if (bWait) {
        // Waits for Internal to change rather than for the event, so it also works for an
        // OVERLAPPED without hEvent.
        m.waitUntil([lpOverlapped] { return lpOverlapped->Internal != pending; }, std::nullopt,
                    "GetOverlappedResult");
    }
    ULONG_PTR internal;
    ULONG_PTR bytes;
    {
        // Status and count are read under one lock so that they belong to the same completion.
        std::lock_guard g(m.dispatcherLock());
        internal = lpOverlapped->Internal;
        bytes = lpOverlapped->InternalHigh;
    }
    if (internal == pending) {
        // Set directly because fail(STATUS_PENDING) would give ERROR_IO_PENDING. The caller's byte
        // count is left untouched.
        SetLastError(ERROR_IO_INCOMPLETE);
        t_lastStatus = STATUS_PENDING;
        return FALSE;
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(bytes);
    NTSTATUS status = static_cast<NTSTATUS>(static_cast<ULONG>(internal));
    if (!NT_SUCCESS(status)) return fail(status);
    t_lastStatus = status;
    return TRUE;
}

// TRUE means that the handle was valid and cancellation was asked for, not that a request was
// found or has ended. The outcome of an overlapped request is still read from its OVERLAPPED,
// which must stay valid until then.
BOOL CancelIo(HANDLE hFile) {
    kmachine::Process* p = kmachine::currentProcess();
    void* k = referenceFile(hFile, p, nullptr);
    if (k == nullptr) return fail(STATUS_INVALID_HANDLE);
    wdfsim::io::cancel(k, *p);
    kmachine::dereferenceObject(k, "CancelIo");
    t_lastStatus = STATUS_SUCCESS;
    return TRUE;
}
