// Decoding an input request that really completed on the simulated bus, from the device model
// streaming Korva2: the stack sets TransferBufferLength to the bytes received, while the ring
// placed packet i at i x the packet size, so every packet must be read at its own Offset and
// Length.
#include <cstring>
#include <memory>

#include "audio/isocusbrequestqueue.h"
#include "codec_fixture.h"
#include "control/bus.h"
#include "control/system.h"
#include "control/testing.h"
#include "device/korvadevice.h"

namespace codectest {
namespace {

using namespace QV::DRV;

// At 96 bytes per packet the device fills 8 x 96 = 768 bytes, which is less than the 1024 at which
// packet 1 begins. A decoder that took TransferBufferLength as the end of the data would therefore
// lose every packet after the first.
constexpr ULONG kPackets = 8;
constexpr ULONG kPacketSize = 1024;

// What the smallest driver found at prepare-hardware: the target and the model's audio input pipe
// in setting 1.
struct Found {
    WDFUSBDEVICE usbDevice = nullptr;
    WDFUSBPIPE inPipe = nullptr;
} g_found;

// Each step needs the one before it: the target gives the configuration, the configuration gives
// the interface, and the pipes are listed only after setting 1 is selected, because selecting a
// setting replaces the interface's configured pipes. A failing step returns its status at once.
NTSTATUS prepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    NTSTATUS status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &g_found.usbDevice);
    if (!NT_SUCCESS(status)) return status;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS config;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&config);
    status = WdfUsbTargetDeviceSelectConfig(g_found.usbDevice, WDF_NO_OBJECT_ATTRIBUTES, &config);
    if (!NT_SUCCESS(status)) return status;
    WDFUSBINTERFACE iface = config.Types.SingleInterface.ConfiguredUsbInterface;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS setting;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&setting, 1);
    status = WdfUsbInterfaceSelectSetting(iface, WDF_NO_OBJECT_ATTRIBUTES, &setting);
    if (!NT_SUCCESS(status)) return status;
    for (UCHAR i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(iface); ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(iface, i, &info);
        // 0x82 is endpoint 2 with the direction bit 0x80 set, that is, an IN endpoint.
        if (info.EndpointAddress == 0x82) g_found.inPipe = pipe;
    }
    return g_found.inPipe != nullptr ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS addDevice(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = prepareHardware;
    // The callbacks have to be in the init structure before WdfDeviceCreate, which consumes it.
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    WDFDEVICE device = nullptr;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, addDevice);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// Completion callback of the queue: pContext is the address of the test's pDone, which stays null
// until the request completes.
VOID keep(IsocUSBRequest* pSlot, PWDF_REQUEST_COMPLETION_PARAMS, PVOID pContext) {
    *static_cast<IsocUSBRequest**>(pContext) = pSlot;
}

class CompletedTransfer : public kmachine::MachineTest {};

TEST_F(CompletedTransfer, DecodersReadEveryPacketAtItsOffset) {
    // The handles are global, so they are cleared first; otherwise the check on inPipe could pass
    // with a handle left from an earlier run.
    g_found = {};
    auto system = std::make_unique<wdfsim::System>();
    ASSERT_EQ(system->loadDriver("codectest", driverEntry), STATUS_SUCCESS);
    // The ID has to match the vendorId and productId given to the model below, and the binding has
    // to exist before the plug.
    system->bindHardwareId(u"USB\\VID_1234&PID_7C01", "codectest");
    auto bus = std::make_unique<simusb::Bus>();
    bus->connectSystem(*system);
    korvasim::DeviceConfig deviceConfig;
    deviceConfig.vendorId = 0x1234;
    deviceConfig.productId = 0x7C01;
    korvasim::KorvaDevice model(deviceConfig);
    ASSERT_TRUE(model.audio().setSource(0, korvasim::InputSource::tone(1000, 0.5)));
    ASSERT_TRUE(model.audio().setSource(3, korvasim::InputSource::tone(250, 0.25)));
    ASSERT_NE(bus->plug(model), 0);
    machine().runFor(10 * kmachine::kMillisecond);
    ASSERT_NE(g_found.inPipe, nullptr);
    ASSERT_TRUE(model.audio().configure(1, 112));  // 48 kHz: 6 frames of 16 bytes per microframe

    IsocUSBRequest* pDone = nullptr;
    IsocUSBRequestQueue queue{};
    queue.m_pfnCompletion = keep;
    queue.m_pCompletionContext = &pDone;
    // Short transfers must be allowed, since each packet brings 96 of the 1024 bytes it has room
    // for.
    ASSERT_TRUE(queue.init(1, kPacketSize, kPackets, g_found.usbDevice, g_found.inPipe,
                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK));
    IsocUSBRequest& slot = queue.m_arrRequests[0];
    ULONG nFrame = 0;
    ASSERT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(g_found.usbDevice, &nFrame), STATUS_SUCCESS);
    // The transfer names its own start frame, which must still lie ahead when the request is sent;
    // five frames leave that margin.
    slot.m_pUrb->StartFrame = nFrame + 5;
    slot.m_bPending = true;
    ASSERT_TRUE(
        WdfRequestSend(slot.m_hRequest, WdfUsbTargetPipeGetIoTarget(g_found.inPipe), WDF_NO_SEND_OPTIONS));
    // Covers the five frames of lead and the one millisecond that eight microframes take.
    machine().runFor(20 * kmachine::kMillisecond);
    ASSERT_EQ(pDone, &slot);

    const _URB_ISOCH_TRANSFER& urb = *slot.m_pUrb;
    ASSERT_TRUE(USBD_SUCCESS(urb.Hdr.Status));
    ASSERT_EQ(urb.TransferBufferLength, kPackets * 96);  // the total received, not the slot's size
    ASSERT_EQ(urb.IsoPacket[1].Offset, kPacketSize);
    const tIsoTransfer received{slot.m_pUrb, kPackets, slot.m_pData, queue.m_nRequestBufferSize};

    // The same packets back to back, where TransferBufferLength covers every one of them.
    Transfer packed(kPackets, kPackets * 96);
    std::vector<ULONG> lengths;
    for (ULONG j = 0; j < kPackets; ++j) {
        // The fixed step of 96 agrees with the offsets setOutputPackets adds up from the lengths
        // only while every packet is 96 bytes long.
        std::memcpy(packed.data() + j * 96, slot.m_pData + urb.IsoPacket[j].Offset, urb.IsoPacket[j].Length);
        lengths.push_back(urb.IsoPacket[j].Length);
    }
    packed.setOutputPackets(lengths);

    // One slot of a ring stays free, so 256 frames hold 255 unread ones, well above the 48 decoded
    // here.
    Ring got(4, 256), want(4, 256);
    ASSERT_TRUE(USBAudioFormat::decodeKorva2(4, received, got, nullptr));
    ASSERT_TRUE(USBAudioFormat::decodeKorva2(4, packed.view(), want, nullptr));
    EXPECT_EQ(got.available(), kPackets * 6);  // every frame the device sent
    EXPECT_EQ(got.readable(), want.readable());
    // Equal rings could both be silent, so one sample of the channel 0 tone is checked. Frame 10
    // is in packet 1, which holds frames 6 to 11, so it was read from beyond offset 1024.
    EXPECT_NE(got.frame(10)[0], 0);

    // The queue goes first, while the device and pipe it was set up with still exist. System and
    // bus are reset by hand because the model, declared after them, would otherwise be destroyed
    // before them at the end of the scope.
    queue.release();
    system->shutdown();
    system.reset();
    bus.reset();
}

}  // namespace
}  // namespace codectest
