// The ring's test machine: the test device, the test driver that finds its pipes, and the fixture.
#include "isofixture.h"

#include "control/pool.h"
#include "frame/pool.h"

namespace isoringtest {

namespace {

constexpr uint16_t kVendorId = 0x1234;
constexpr uint16_t kProductId = 0x7A01;
constexpr char kDriverName[] = "isoringtest";

uint8_t lo(uint16_t v) {
    return uint8_t(v & 0xFF);
}
uint8_t hi(uint16_t v) {
    return uint8_t(v >> 8);
}

// What the test driver found at prepare-hardware; one device per test.
struct Found {
    WDFUSBDEVICE usbDevice = nullptr;
    WDFUSBPIPE inPipe = nullptr;
    WDFUSBPIPE outPipe = nullptr;
} g_found;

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
        if (info.EndpointAddress == 0x82) g_found.inPipe = pipe;
        if (info.EndpointAddress == 0x06) g_found.outPipe = pipe;
    }
    return g_found.inPipe != nullptr && g_found.outPipe != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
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

}  // namespace

simusb::Bytes IsoDevice::deviceDescriptor() {
    return {
        18,   1,    0x00, 0x02, 0xFF, 0, 0, 64, lo(kVendorId), hi(kVendorId), lo(kProductId), hi(kProductId),
        0x00, 0x01, 0,    0,    0,    1};
}

simusb::Bytes IsoDevice::configurationDescriptor(uint8_t) {
    const uint16_t total = 9 + 9 + 7 + 7;
    return {9, 2, lo(total), hi(total), 1, 1, 0, 0x80, 50,
            // interface 0, setting 0, two endpoints, vendor class
            9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
            // isochronous IN 0x82 and OUT 0x06, one packet per microframe
            7, 5, 0x82, 0x01, lo(maxPacket), hi(maxPacket), 1, 7, 5, 0x06, 0x01, lo(maxPacket), hi(maxPacket),
            1};
}

size_t IsoDevice::isoIn(uint8_t, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) {
    const size_t n = std::min(bytesPerPacket, out.size());
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(frame * 8 + microframe + i);
    ins.push_back({frame, microframe, n});
    return n;
}

void IsoDevice::isoOut(uint8_t, uint32_t frame, uint8_t microframe, std::span<const uint8_t> data) {
    outs.push_back({frame, microframe, data.size()});
}

void IsoRingFixture::SetUp() {
    MachineTest::SetUp();
    g_found = {};
    m_system = std::make_unique<wdfsim::System>();
    ASSERT_EQ(m_system->loadDriver(kDriverName, driverEntry), STATUS_SUCCESS);
    m_system->bindHardwareId(u"USB\\VID_1234&PID_7A01", kDriverName);
    m_bus = std::make_unique<simusb::Bus>();
    m_bus->connectSystem(*m_system);
    ASSERT_NE(m_bus->plug(m_device), 0);
    machine().runFor(10 * kmachine::kMillisecond);
    ASSERT_NE(g_found.inPipe, nullptr);
    ASSERT_NE(g_found.outPipe, nullptr);
}

void IsoRingFixture::TearDown() {
    // Every test releases its rings: nothing of the driver's may be left.
    machine().verifier().requirePoolEmpty(QV::DRV::kPoolTag, "request ring test");
    // Unplugging first removes the device through the system, as a vanishing device would.
    m_bus.reset();
    if (m_system) m_system->shutdown();
    m_system.reset();
    MachineTest::TearDown();
}

WDFUSBDEVICE IsoRingFixture::usbDevice() const {
    return g_found.usbDevice;
}
WDFUSBPIPE IsoRingFixture::inPipe() const {
    return g_found.inPipe;
}
WDFUSBPIPE IsoRingFixture::outPipe() const {
    return g_found.outPipe;
}

ULONG IsoRingFixture::currentFrame() const {
    ULONG frame = 0;
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(g_found.usbDevice, &frame), STATUS_SUCCESS);
    return frame;
}

bool IsoRingFixture::send(QV::DRV::IsocUSBRequestQueue& queue, QV::DRV::IsocUSBRequest& slot,
                          ULONG startFrame) {
    slot.m_pUrb->StartFrame = startFrame;
    slot.m_pUrb->ErrorCount = 0;
    slot.m_bPending = true;
    if (WdfRequestSend(slot.m_hRequest, WdfUsbTargetPipeGetIoTarget(queue.m_hPipe), WDF_NO_SEND_OPTIONS))
        return true;
    slot.m_bPending = false;
    return false;
}

uint64_t IsoRingFixture::poolBytes() {
    return kpool::outstanding(QV::DRV::kPoolTag).bytes;
}

}  // namespace isoringtest
