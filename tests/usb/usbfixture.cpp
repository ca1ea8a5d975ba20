// A bare framework driver for the host-stack tests and the fixture that loads it.
#include "usbfixture.h"

namespace usbtest {

// A minimal driver is loaded into a simulated system and the test device plugged in, so that a
// test starts with a USB target. The framework callbacks leave their handles and statuses in this
// global, which SetUp clears before loading the driver and checks after the plug. A test calls
// configure() before pipe(), because setting 0 has no endpoints to find.
DriverWorld g_driver;

namespace {

NTSTATUS prepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    g_driver.device = device;
    g_driver.createStatus = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &g_driver.usb);
    return g_driver.createStatus;
}

NTSTATUS releaseHardware(WDFDEVICE, WDFCMRESLIST) {
    ++g_driver.released;
    return STATUS_SUCCESS;
}

NTSTATUS deviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = &prepareHardware;
    callbacks.EvtDeviceReleaseHardware = &releaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &callbacks);
    // This handle is dropped on return; prepareHardware is given the device and records it for the
    // tests.
    WDFDEVICE device;
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

NTSTATUS driverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, &deviceAdd);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &g_driver.driver);
}

}  // namespace

void UsbFixture::SetUp() {
    MachineTest::SetUp();
    g_driver = DriverWorld{};
    m_system = std::make_unique<wdfsim::System>();
    m_bus = std::make_unique<simusb::Bus>();
    m_bus->connectSystem(*m_system);
    // The ids must equal the defaults of vendorId and productId in TestDevice, and the binding
    // must exist before the plug for the driver to be matched.
    m_system->bindHardwareId(u"USB\\VID_1234&PID_5678", "usbtest");
    ASSERT_EQ(m_system->loadDriver("usbtest", &driverEntry), STATUS_SUCCESS);
    m_port = m_bus->plug(m_dev);
    ASSERT_NE(m_port, 0);
    // The status starts as STATUS_PENDING, so this also fails if prepareHardware has not run by
    // the time plug() returns.
    ASSERT_EQ(g_driver.createStatus, STATUS_SUCCESS);
    ASSERT_NE(g_driver.usb, nullptr);
}

void UsbFixture::TearDown() {
    m_system.reset();  // removes what is still present and unloads the driver
    m_bus.reset();
    MachineTest::TearDown();
}

WDFUSBINTERFACE UsbFixture::configure() {
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    EXPECT_EQ(WdfUsbTargetDeviceSelectConfig(g_driver.usb, WDF_NO_OBJECT_ATTRIBUTES, &params),
              STATUS_SUCCESS);
    WDFUSBINTERFACE iface = params.Types.SingleInterface.ConfiguredUsbInterface;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS setting;
    // Setting 1 is the one that carries the two bulk and two isochronous endpoints.
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&setting, 1);
    EXPECT_EQ(WdfUsbInterfaceSelectSetting(iface, WDF_NO_OBJECT_ATTRIBUTES, &setting), STATUS_SUCCESS);
    return iface;
}

WDFUSBPIPE UsbFixture::pipe(WDFUSBINTERFACE iface, uint8_t address) {
    for (UCHAR i = 0; i < WdfUsbInterfaceGetNumConfiguredPipes(iface); ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE p = WdfUsbInterfaceGetConfiguredPipe(iface, i, &info);
        // The address includes the direction bit, so 0x01 and 0x81 are different pipes.
        if (info.EndpointAddress == address) return p;
    }
    return nullptr;
}

}  // namespace usbtest
