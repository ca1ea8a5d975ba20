// A small framework driver for the framework's own tests (not the product):
// one device with a parallel default queue, a manual queue, a device interface,
// a timer, a spin lock and file callbacks; it logs every callback it gets.
// Its callbacks run where the framework calls them (PASSIVE_LEVEL, DISPATCH_LEVEL).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "devioctl.h"
#include "ntddk.h"
#include "wdf.h"

namespace sample {

// {0C8D3E71-5B2A-4C51-9E43-2F6A9B7D1E05}
constexpr GUID kInterface = {0x0C8D3E71, 0x5B2A, 0x4C51, {0x9E, 0x43, 0x2F, 0x6A, 0x9B, 0x7D, 0x1E, 0x05}};

constexpr ULONG kIoctlEcho = CTL_CODE(0x8000u, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Reports bytes written as the input's first 32-bit value (may exceed the output).
constexpr ULONG kIoctlClaim = CTL_CODE(0x8000u, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlPend = CTL_CODE(0x8000u, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Completes the oldest pending request with the input's 32-bit status.
constexpr ULONG kIoctlRelease = CTL_CODE(0x8000u, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlBitness = CTL_CODE(0x8000u, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlNeedsWrite = CTL_CODE(0x8000u, 0x805, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr ULONG kIoctlDirect = CTL_CODE(0x8000u, 0x806, METHOD_OUT_DIRECT, FILE_ANY_ACCESS);
// Completes twice (a driver bug the verifier must catch).
constexpr ULONG kIoctlTwice = CTL_CODE(0x8000u, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Sets the event whose handle (64-bit value) is the input, referenced in the
// sender's handle table.
constexpr ULONG kIoctlSignal = CTL_CODE(0x8000u, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS);
// kIoctlSignal after a forward from the default queue to a parallel queue of the device.
constexpr ULONG kIoctlRelaySignal = CTL_CODE(0x8000u, 0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Output ULONG: 0 no "RequestContext" on the request, 1 present and zero, 2
// present and dirty; then dirties it.
constexpr ULONG kIoctlContext = CTL_CODE(0x8000u, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Keeps the request without completing it (a driver bug).
constexpr ULONG kIoctlKeep = CTL_CODE(0x8000u, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Completes the request while holding a reference on it, then uses it (a driver bug), drops the
// reference and uses it again (another).
constexpr ULONG kIoctlUseCompleted = CTL_CODE(0x8000u, 0x80F, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct RequestContext {
    ULONG value;
};

struct DeviceContext {
    WDFQUEUE pending;  // manual queue of kIoctlPend requests
    WDFQUEUE relay;    // parallel queue kIoctlRelaySignal forwards to
    WDFTIMER timer;
    WDFSPINLOCK lock;
    ULONG timerRuns;  // under lock
    WDFREQUEST kept;  // kIoctlKeep's request
};

// Test controls. Reset by reset().
struct Knobs {
    std::map<std::string, NTSTATUS> failCallback;  // callback name -> status it returns
    bool createInterface = true;
    // The default queue gets EvtIoStop ("IoStop(<flags>)") and EvtIoResume ("IoResume"); with
    // acknowledgeStop its EvtIoStop keeps the request across the stop (WdfRequestStopAcknowledge).
    bool stopCallbacks = false;
    bool acknowledgeStop = false;
};

Knobs& knobs();
// Every callback, in order ("PrepareHardware", "D0Entry(5)", "FileCreate(name)", ...).
std::vector<std::string>& log();
void reset();

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
DeviceContext* contextOf(WDFDEVICE device);

}  // namespace sample
