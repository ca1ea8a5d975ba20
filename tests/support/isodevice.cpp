// The isochronous test machine: the device's descriptors and streams, the test driver that finds
// its pipes, and the rig that plugs it in. Machine thread, PASSIVE_LEVEL.
#include "isodevice.h"

#include <algorithm>

#include "control/machine.h"
#include "ntddk.h"
#include "wdf.h"

namespace testsupport {
namespace {

// Simulates a USB device with one isochronous pipe each way, plus a minimal driver that finds both
// pipes. IsoRig::start loads and binds the driver, then plugs the device; the system calls
// addDevice, which registers prepareHardware, and that selects the configuration and stores the
// handles in g_found. pipes() reads them from there. Once transfers run on the pipes, isoIn
// supplies the data and isoOut notes what arrived.
constexpr char kDriverName[] = "isotest";

// lo and hi split a value for the little-endian fields of USB descriptors: 0x7A01 is sent as 0x01,
// 0x7A.
uint8_t lo(uint16_t v) {
    return uint8_t(v & 0xFF);
}
uint8_t hi(uint16_t v) {
    return uint8_t(v >> 8);
}

IsoPipes g_found;  // what the driver found; one rig at a time

NTSTATUS prepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    NTSTATUS status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &g_found.usbDevice);
    if (!NT_SUCCESS(status)) return status;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(g_found.usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) return status;
    WDFUSBINTERFACE iface = params.Types.SingleInterface.ConfiguredUsbInterface;
    for (UCHAR i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(iface); ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(iface, i, &info);
        // Pipes are matched by endpoint address, not index, so their order in the descriptor does
        // not matter. Bit 7 of the address marks IN: 0x82 is endpoint 2 IN, 0x06 endpoint 6 OUT.
        if (info.EndpointAddress == 0x82) g_found.in = pipe;
        if (info.EndpointAddress == 0x06) g_found.out = pipe;
    }
    return g_found.in != nullptr && g_found.out != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS addDevice(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = prepareHardware;
    // Must come before WdfDeviceCreate, which consumes init.
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    WDFDEVICE device = nullptr;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, addDevice);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

}  // namespace

// The vendor and product ids must agree with the hardware id bound in IsoRig::start, or the driver
// is not matched to the device. The three string indexes are 0, in line with stringDescriptor
// returning none.
simusb::Bytes IsoDevice::deviceDescriptor() {
    return {
        18,   1,    0x00, 0x02, 0xFF, 0, 0, 64, lo(kVendorId), hi(kVendorId), lo(kProductId), hi(kProductId),
        0x00, 0x01, 0,    0,    0,    1};
}

simusb::Bytes IsoDevice::configurationDescriptor(uint8_t) {
    // Covers the configuration, the interface and two endpoints: 32 bytes. It has to change with
    // the descriptors below, since the host reads the whole set by this length.
    const uint16_t total = 9 + 9 + 7 + 7;
    return {9, 2, lo(total), hi(total), 1, 1, 0, 0x80, 50,
            // interface 0, setting 0, two endpoints, vendor class
            9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
            // isochronous IN 0x82 and OUT 0x06, one packet per microframe
            7, 5, 0x82, 0x01, lo(maxPacket), hi(maxPacket), 1, 7, 5, 0x06, 0x01, lo(maxPacket), hi(maxPacket),
            1};
}

// Sends a byte ramp that starts one higher in each microframe, so a reader can tell packets apart:
// frame 2, microframe 3 starts at 2 * 8 + 3 = 19. Values wrap at 256, and a packet is cut to the
// room in out.
size_t IsoDevice::isoIn(uint8_t, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) {
    const size_t n = std::min(bytesPerPacket, out.size());
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(frame * 8 + microframe + i);
    if (record) ins.push_back({frame, microframe, n});
    return n;
}

void IsoDevice::isoOut(uint8_t, uint32_t frame, uint8_t microframe, std::span<const uint8_t> data) {
    // Keeps the length only, not the bytes. Clearing record stops the lists from growing over a
    // long run.
    if (record) outs.push_back({frame, microframe, data.size()});
}

IsoRig::IsoRig(simusb::Device& device_)
    : device(device_), system(std::make_unique<wdfsim::System>()), bus(std::make_unique<simusb::Bus>()) {
    // Clears handles left by an earlier rig, so start() cannot take them for its own.
    g_found = {};
}

IsoRig::~IsoRig() {
    // Unplugging first removes the device through the system, as a vanishing device would.
    bus.reset();
    // system is a public member, so a test may have released it already.
    if (system) system->shutdown();
    system.reset();
    g_found = {};
}

bool IsoRig::start() {
    if (!NT_SUCCESS(system->loadDriver(kDriverName, driverEntry))) return false;
    // Bound before the device is plugged, so the system can match the driver when the device is
    // reported.
    system->bindHardwareId(u"USB\\VID_1234&PID_7A01", kDriverName);
    bus->connectSystem(*system);
    if (bus->plug(device) == 0) return false;
    // Gives the system virtual time to add and start the device before the pipes are checked.
    kmachine::Machine::current().runFor(10 * kmachine::kMillisecond);
    return g_found.in != nullptr && g_found.out != nullptr;
}

// Refers to the shared g_found, not a copy: the handles in it turn null when the rig is destroyed.
const IsoPipes& IsoRig::pipes() const {
    return g_found;
}

}  // namespace testsupport
