// Cost of the framework paths the streaming engine and applications use: a
// driver-created request recycled and sent to a target (the isochronous ring's
// loop), and a buffered I/O control from an application to a driver.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "app/devio.h"
#include "control/machine.h"
#include "control/process.h"
#include "control/system.h"
#include "ntddk.h"
#include "wdf.h"
#include "control/framework.h"

namespace {

kmachine::Config benchConfig(bool verifier) {
    kmachine::Config c;
    c.verifier = verifier;
    return c;
}

// {2E7F0A15-6C3B-4D92-A8E1-5B0C7D9F3A24}
constexpr GUID kBenchInterface = {
    0x2E7F0A15, 0x6C3B, 0x4D92, {0xA8, 0xE1, 0x5B, 0x0C, 0x7D, 0x9F, 0x3A, 0x24}};

// Echoes as many bytes as both buffers can hold: with 64 in and 64 out n is 64, with 64 in and 16
// out it would be 16. Each path completes the request exactly once.
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL echo;
VOID echo(WDFQUEUE, WDFREQUEST request, size_t out, size_t in, ULONG) {
    PVOID from = nullptr, to = nullptr;
    size_t n = in < out ? in : out;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, n, &from, nullptr)) ||
        !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, n, &to, nullptr))) {
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    // Under METHOD_BUFFERED input and output share one system buffer, so from and to may be the
    // same address, which memcpy does not allow.
    std::memmove(to, from, n);
    // The information value n comes back to the application as its byte count, which the benchmark
    // compares with the size of its buffer.
    WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, n);
}

// Gives the device a parallel default queue that hands I/O controls to echo, then registers the
// interface by which BM_BufferedIoctlRoundTrip finds it. The first failing step's status is
// returned.
EVT_WDF_DRIVER_DEVICE_ADD add;
NTSTATUS add(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = echo;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
    if (!NT_SUCCESS(status)) return status;
    return WdfDeviceCreateDeviceInterface(device, &kBenchInterface, nullptr);
}

NTSTATUS entry(PDRIVER_OBJECT object, PUNICODE_STRING path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, add);
    return WdfDriverCreate(object, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// Brings up one started device and one application process. Members are built in declaration
// order, so machine exists before system and outlives it on destruction.
struct Rig {
    explicit Rig(bool verifier) : machine(benchConfig(verifier)) {
        (void)system.loadDriver("bench", entry);
        node = system.reportDevice(u"USB\\BENCH\\1", {u"USB\\BENCH"}, "bench");
        (void)system.start(node);
        process = &machine.createProcess(64);
    }
    kmachine::Machine machine;
    wdfsim::System system;
    wdfsim::NodeId node = 0;
    kmachine::Process* process = nullptr;
};

EVT_WDF_REQUEST_COMPLETION_ROUTINE completed;
// The context must point to a live int64_t, here the done counter of the benchmark that sent the
// request.
VOID completed(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT context) {
    ++*static_cast<int64_t*>(context);
}

// Reuse, send, complete through the machine, run the completion routine.
void BM_RecycledRequestRoundTrip(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    WDFIOTARGET target;
    wdfsim::Loopback* loopback;
    (void)wdfsim::createLoopbackTarget(rig.system.functionDevice(rig.node), &target, &loopback);
    WDFREQUEST request;
    (void)WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request);
    int64_t done = 0;
    for (auto _ : state) {
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        (void)WdfRequestReuse(request, &reuse);
        // Reuse clears the completion routine, so it is set again on each pass, after the reuse
        // and before the send.
        WdfRequestSetCompletionRoutine(request, completed, &done);
        WdfRequestSend(request, target, WDF_NO_SEND_OPTIONS);
        // The request must have completed before the next pass may reuse it, so the machine runs
        // until nothing is left to do.
        rig.machine.runUntilIdle();
    }
    if (done != state.iterations()) state.SkipWithError("a completion went missing");
    WdfObjectDelete(request);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecycledRequestRoundTrip)->ArgName("verifier")->Arg(0)->Arg(1);

// An application's synchronous 64-byte buffered I/O control to an echoing driver.
void BM_BufferedIoctlRoundTrip(benchmark::State& state) {
    Rig rig(state.range(0) != 0);
    // Declared after rig, so it ends before the process it refers to is destroyed.
    kmachine::ProcessScope scope(rig.process);
    auto links = EnumerateDeviceInterfaces(kBenchInterface);
    if (links.empty()) {
        state.SkipWithError("no interface");
        return;
    }
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(links[0].c_str()), GENERIC_READ | GENERIC_WRITE, 0,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    unsigned char in[64] = {1, 2, 3}, out[64];
    for (auto _ : state) {
        DWORD n = 0;
        // Echo ignores the control code, but its METHOD_BUFFERED bits decide how the buffers
        // travel. A success with fewer than 64 bytes returned also counts as a failure.
        if (!DeviceIoControl(h, CTL_CODE(0x8000u, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), in, sizeof in,
                             out, sizeof out, &n, nullptr) ||
            n != sizeof out) {
            state.SkipWithError("I/O control failed");
            break;
        }
    }
    CloseHandle(h);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferedIoctlRoundTrip)->ArgName("verifier")->Arg(0)->Arg(1);

}  // namespace
