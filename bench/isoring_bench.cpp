// Cost of the request ring's per-transfer work on real simulated pipes: rebuilding a slot's URB with
// equal packets, with an input request's layout, and recycling a completed request, next to a copy
// of one slot's payload (8 packets of 1024 bytes) in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "audio/isocusbrequestqueue.h"
#include "control/bus.h"
#include "control/machine.h"
#include "control/system.h"
#include "control/usbdevice.h"

namespace {

using QV::DRV::IsocUSBRequestQueue;

uint8_t lo(uint16_t v) {
    return uint8_t(v & 0xFF);
}
uint8_t hi(uint16_t v) {
    return uint8_t(v >> 8);
}

// Isochronous IN 0x82 and OUT 0x06 of 1024 bytes on interface 0, setting 0.
class BenchDevice : public simusb::Device {
  public:
    void plugged(simusb::Port&) override {}
    simusb::Bytes deviceDescriptor() override {
        return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x34, 0x12, 0x02, 0x7A, 0x00, 0x01, 0, 0, 0, 1};
    }
    simusb::Bytes configurationDescriptor(uint8_t) override {
        return {9, 2, 32, 0, 1,    1,    0,        0x80,     50, 9, 4, 0,    0,    2,        0xFF,     0,
                0, 0, 7,  5, 0x82, 0x01, lo(1024), hi(1024), 1,  7, 5, 0x06, 0x01, lo(1024), hi(1024), 1};
    }
    std::optional<simusb::Bytes> stringDescriptor(uint8_t, uint16_t) override { return std::nullopt; }
    simusb::ControlResult controlRequest(const simusb::SetupPacket&, std::span<const uint8_t>,
                                         simusb::Bytes&) override {
        return simusb::ControlResult::Stall;
    }
    void bulkOut(uint8_t, std::span<const uint8_t>) override {}
    size_t isoIn(uint8_t, uint32_t, uint8_t, std::span<uint8_t>) override { return 0; }
    void isoOut(uint8_t, uint32_t, uint8_t, std::span<const uint8_t>) override {}
};

struct Pipes {
    WDFUSBDEVICE usbDevice = nullptr;
    WDFUSBPIPE in = nullptr;
    WDFUSBPIPE out = nullptr;
} g_pipes;

NTSTATUS prepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    NTSTATUS status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &g_pipes.usbDevice);
    if (!NT_SUCCESS(status)) return status;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(g_pipes.usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) return status;
    WDFUSBINTERFACE iface = params.Types.SingleInterface.ConfiguredUsbInterface;
    for (UCHAR i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(iface); ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(iface, i, &info);
        (info.EndpointAddress == 0x82 ? g_pipes.in : g_pipes.out) = pipe;
    }
    return STATUS_SUCCESS;
}

NTSTATUS addDevice(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = prepareHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    WDFDEVICE device = nullptr;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, addDevice);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// A machine (verifier off), the system and the bus with the device started, and one ring per pipe.
struct Bench {
    kmachine::Machine machine{[] {
        kmachine::Config c;
        c.verifier = false;
        return c;
    }()};
    std::unique_ptr<wdfsim::System> system = std::make_unique<wdfsim::System>();
    std::unique_ptr<simusb::Bus> bus = std::make_unique<simusb::Bus>();
    BenchDevice device;
    IsocUSBRequestQueue in{}, out{};
    bool ready = false;

    Bench() {
        g_pipes = {};
        if (!NT_SUCCESS(system->loadDriver("isoringbench", driverEntry))) return;
        system->bindHardwareId(u"USB\\VID_1234&PID_7A02", "isoringbench");
        bus->connectSystem(*system);
        if (bus->plug(device) == 0) return;
        machine.runFor(10 * kmachine::kMillisecond);
        ready = g_pipes.in != nullptr && g_pipes.out != nullptr &&
                in.init(32, 1024, 8, g_pipes.usbDevice, g_pipes.in, 3) &&
                out.init(32, 1024, 8, g_pipes.usbDevice, g_pipes.out, 2);
        if (!ready) return;
        // The layout of a completed input request: 24 bytes in every packet.
        for (ULONG i = 0; i < 8; ++i) in.m_arrRequests[0].m_pUrb->IsoPacket[i].Length = 24;
    }
    ~Bench() {
        in.release();
        out.release();
        bus.reset();
        system->shutdown();
        system.reset();
    }
};

void BM_IsocFormatRequest(benchmark::State& state) {
    Bench b;
    if (!b.ready) return state.SkipWithError("no pipes");
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(b.out.formatRequest(b.out.m_arrRequests[i++ % 32]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsocFormatRequest);

void BM_IsocFormatRequestWithLayout(benchmark::State& state) {
    Bench b;
    if (!b.ready) return state.SkipWithError("no pipes");
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(
            b.out.formatRequestWithLayout(b.out.m_arrRequests[i++ % 32], b.in.m_arrRequests[0], 2, 4));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsocFormatRequestWithLayout);

void BM_IsocRecycleRequest(benchmark::State& state) {
    Bench b;
    if (!b.ready) return state.SkipWithError("no pipes");
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(b.in.recycleRequest(b.in.m_arrRequests[i++ % 32]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsocRecycleRequest);

// The reference: copying one slot's payload.
void BM_IsocSlotPayloadMemcpy(benchmark::State& state) {
    std::vector<uint8_t> from(8192, 0x5A), to(8192);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * 8192);
}
BENCHMARK(BM_IsocSlotPayloadMemcpy);

}  // namespace
