// The I/O manager: the one way an application's calls reach a device's driver. Create, device
// control and cancel enter here; cleanup and close follow from the handles (the file object's
// type runs them when the last handle closes and when the last reference goes). PASSIVE_LEVEL,
// any thread that acts for a process.
#pragma once

#include <string>

#include "ntdef.h"
#include "ntstatus.h"
#include "nt/ob.h"

namespace kmachine {
class Process;
}

namespace wdfsim::io {

// The object type of an application's handle to a device ("File").
[[nodiscard]] POBJECT_TYPE fileType();

// Opens path (a device interface link, optionally with a path below it after a backslash) for
// process: the driver's EvtDeviceFileCreate runs and is waited for. On success *file is a kernel
// object of fileType() holding one reference, for the process's handle table.
// STATUS_OBJECT_NAME_NOT_FOUND when no device answers to the path; else the driver's refusal.
[[nodiscard]] NTSTATUS create(const std::u16string& path, kmachine::Process& process, void** file);

// One buffered device control, as an application sends it.
struct DeviceControl {
    ULONG code = 0;
    const void* input = nullptr;  // inputLength bytes, copied into the system buffer
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    kmachine::Process* process = nullptr;  // the sender; the driver runs in its context
    // Called exactly once when the request completes, on any thread and at the completing IRQL,
    // with no framework lock held: the final status, the information the driver gave and the
    // system buffer (max(inputLength, outputLength) bytes, valid during the call only).
    void (*completed)(void* context, NTSTATUS status, ULONG_PTR information,
                      const void* systemBuffer) = nullptr;
    void* context = nullptr;
};

// Presents the control to the default queue of the file's device. STATUS_PENDING: the request
// was made and `completed` follows (it may already have run). Any other status: no request was
// made and `completed` is never called (STATUS_DEVICE_REMOVED for a device that is gone or a
// file already cleaned up, STATUS_INVALID_DEVICE_REQUEST without a default queue, the status of
// a failed creation).
[[nodiscard]] NTSTATUS deviceControl(void* file, const DeviceControl& control);

// Cancels the requests process sent on file that still wait in a queue; requests the driver
// holds complete when the driver completes them.
void cancel(void* file, const kmachine::Process& process);

}  // namespace wdfsim::io
