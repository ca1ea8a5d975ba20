// The host stack as a driver sees it: descriptors, strings and configuration with pipes,
// synchronous control transfers and URBs, the continuous reader, isochronous URBs by frame
// number, stopping targets, pipe resets and surprise removal with requests in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "control/faults.h"
#include "control/framework.h"
#include "control/machine.h"
#include "usbfixture.h"

namespace usbtest {
namespace {

using ::testing::ElementsAre;

// Low byte first in memory the value is 0x54, 0x65, 0x73, 0x74, so the letters stand in reading
// order in a little-endian dump.
constexpr ULONG kTag = 0x74736554;  // "Test"

// A driver-created request with its completions counted.
struct Sent {
    // Null until create() has made the request, which is how the destructor tells whether there is
    // anything to delete.
    WDFREQUEST request = nullptr;
    WDFMEMORY memory = nullptr;
    int completions = 0;
    // The pending statuses here and in usbd, like the -1 in at, are values a finished request does
    // not leave behind, so a check made before the completion routine ran fails instead of passing
    // by chance.
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    USBD_STATUS usbd = USBD_STATUS_PENDING;
    size_t pipeLength = 0;
    KIRQL irql = PASSIVE_LEVEL;
    kmachine::Time at = -1;

    // The context is the Sent itself, so the object has to stay at its address until the request
    // has completed. The results are overwritten by a later completion while the count goes on:
    // after a reuse, completions is 2 and status belongs to the second send.
    static VOID done(WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
        auto* s = static_cast<Sent*>(context);
        ++s->completions;
        s->status = params->IoStatus.Status;
        s->information = params->IoStatus.Information;
        s->irql = kmachine::currentIrql();
        s->at = kmachine::Machine::current().now();
        // Without USB completion data in the parameters, usbd and pipeLength keep the values they
        // had before.
        if (const auto* usb = params->Parameters.Usb.Completion) {
            s->usbd = usb->UsbdStatus;
            s->pipeLength = usb->Parameters.PipeWrite.Length;
        }
    }
    // Makes the request for the given target plus a zeroed buffer of the given size, and registers
    // done() with this object as its context. The function returns void because the ASSERT macros
    // need that; a failed one leaves this helper but does not stop the test that called it.
    void create(WDFIOTARGET target, size_t bytes) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = g_driver.driver;
        ASSERT_EQ(WdfRequestCreate(&attributes, target, &request), STATUS_SUCCESS);
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        // The buffer is made a child of the request, so deleting the request in the destructor
        // takes the memory with it and needs no second delete.
        attributes.ParentObject = request;
        void* buffer = nullptr;
        ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, kTag, bytes, &memory, &buffer), STATUS_SUCCESS);
        // IsoSlot builds its URB in place here and fills in only some fields; the ones it leaves
        // alone, such as ErrorCount, start at zero.
        std::memset(buffer, 0, bytes);
        WdfRequestSetCompletionRoutine(request, &Sent::done, this);
    }
    void* buffer() { return WdfMemoryGetBuffer(memory, nullptr); }
    // Deletes the request, and through the parent link its memory. A test must have seen the
    // request complete, or have stopped its target, before the object goes out of scope.
    ~Sent() {
        if (request != nullptr) WdfObjectDelete(request);
    }
};

// An isochronous URB with its own data, sent on a pipe.
struct IsoSlot : Sent {
    // The URB holds a raw pointer into this vector, so it must not be resized after format() and
    // must live as long as the request is in flight.
    std::vector<uint8_t> data;
    // The URB lies in the request's memory object and can be used only after create() has
    // succeeded.
    PURB urb() { return static_cast<PURB>(buffer()); }
    // Packets are microframes, eight to a frame: 16 packets from startFrame fill that frame and
    // the next. With a size of 1024 the buffer is 16384 bytes, and packet 3 starts at offset 3072.
    // create() comes first, as everything after it writes into the memory it allocates.
    void format(WDFUSBPIPE pipe, uint32_t startFrame, uint32_t packets, uint32_t size, bool in) {
        create(WdfUsbTargetPipeGetIoTarget(pipe), GET_ISO_URB_SIZE(packets));
        data.assign(size_t{packets} * size, 0);
        auto& iso = urb()->UrbIsochronousTransfer;
        // The header length covers exactly this many packet descriptors. MalformedUrbsAreRefused
        // relies on it when it raises NumberOfPackets afterwards and leaves this length as it is.
        iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(pipe);
        // The flag for starting as soon as possible is left out, so StartFrame decides when the
        // transfer runs. Short packets are accepted in both directions.
        iso.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_SHORT_TRANSFER_OK;
        iso.TransferBuffer = data.data();
        iso.TransferBufferLength = static_cast<ULONG>(data.size());
        iso.NumberOfPackets = packets;
        iso.StartFrame = startFrame;
        // Each descriptor gets its offset, its length and a status of -1, so a packet the stack
        // never reported on cannot pass for a successful one. For IN, the length is replaced by
        // the bytes received, while the offset stays.
        for (uint32_t i = 0; i < packets; ++i)
            iso.IsoPacket[i] = {i * size, size, static_cast<USBD_STATUS>(-1)};
        ASSERT_EQ(WdfUsbTargetPipeFormatRequestForUrb(pipe, request, memory, nullptr), STATUS_SUCCESS);
    }
};

using HostTest = UsbFixture;

// Follows the order a driver would use: device descriptor, configuration descriptor, strings,
// pipes of the selected setting, a refused setting and finally deconfiguration. The last
// expectations compare this with what the device itself recorded.
TEST_F(HostTest, DescriptorsStringsAndPipesOfTheConfiguration) {
    USB_DEVICE_DESCRIPTOR d;
    WdfUsbTargetDeviceGetDeviceDescriptor(g_driver.usb, &d);
    EXPECT_EQ(d.idVendor, 0x1234);
    EXPECT_EQ(d.iSerialNumber, 3);

    const Bytes expected = m_dev.configurationDescriptor(0);
    USHORT length = 0;
    // With no buffer the call fails but still writes the size it needs, which the second call then
    // passes in as its capacity.
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(g_driver.usb, nullptr, &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, expected.size());
    Bytes config(length);
    EXPECT_EQ(WdfUsbTargetDeviceRetrieveConfigDescriptor(g_driver.usb, config.data(), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(config, expected);

    USHORT chars = 0;
    // Unlike the configuration descriptor, a string queried without a buffer succeeds. The length
    // is in characters, with neither the descriptor header nor a terminator counted, so the serial
    // number gives 6.
    EXPECT_EQ(WdfUsbTargetDeviceQueryString(g_driver.usb, nullptr, nullptr, nullptr, &chars, 3, 0x0409),
              STATUS_SUCCESS);
    EXPECT_EQ(chars, 6);
    USHORT text[8] = {};
    EXPECT_EQ(WdfUsbTargetDeviceQueryString(g_driver.usb, nullptr, nullptr, text, &chars, 3, 0x0409),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text, text + chars), u"SN0001");
    // With room for three characters the call reports an overflow and sets the count to the full
    // 6, so a caller can tell how much space to provide.
    chars = 3;
    EXPECT_EQ(WdfUsbTargetDeviceQueryString(g_driver.usb, nullptr, nullptr, text, &chars, 3, 0x0409),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(chars, 6);
    // An index and then a language that the device has no string for must fail instead of giving
    // an empty string.
    EXPECT_FALSE(NT_SUCCESS(
        WdfUsbTargetDeviceQueryString(g_driver.usb, nullptr, nullptr, nullptr, &chars, 9, 0x0409)));
    EXPECT_FALSE(NT_SUCCESS(
        WdfUsbTargetDeviceQueryString(g_driver.usb, nullptr, nullptr, nullptr, &chars, 3, 0x0407)));

    WDFUSBINTERFACE iface = configure();
    ASSERT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(iface), 4);
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredSettingIndex(iface), 1);
    struct Want {
        uint8_t address;
        WDF_USB_PIPE_TYPE type;
        ULONG maxPacket;
    };
    // The rows are in pipe index order, which the loop below depends on: index i must be the
    // endpoint of row i.
    const Want want[] = {{0x01, WdfUsbPipeTypeBulk, 512},
                         {0x81, WdfUsbPipeTypeBulk, 512},
                         {0x82, WdfUsbPipeTypeIsochronous, 1024},
                         {0x06, WdfUsbPipeTypeIsochronous, 1024}};
    std::vector<USBD_PIPE_HANDLE> handles;
    for (UCHAR i = 0; i < 4; ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE p = WdfUsbInterfaceGetConfiguredPipe(iface, i, &info);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(info.EndpointAddress, want[i].address);
        EXPECT_EQ(info.PipeType, want[i].type);
        EXPECT_EQ(info.MaximumPacketSize, want[i].maxPacket);
        EXPECT_EQ(info.SettingIndex, 1);
        handles.push_back(WdfUsbTargetPipeWdmGetPipeHandle(p));
    }
    // Valid indexes are 0 to 3, so 4 is the first one out of range and gives null.
    EXPECT_EQ(WdfUsbInterfaceGetConfiguredPipe(iface, 4, nullptr), nullptr);
    // A set drops duplicates, so a size of 4 shows that no two pipes share a handle.
    EXPECT_EQ(std::set<USBD_PIPE_HANDLE>(handles.begin(), handles.end()).size(), 4u);

    // A setting that does not exist changes nothing.
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS bad;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&bad, 2);
    EXPECT_EQ(WdfUsbInterfaceSelectSetting(iface, WDF_NO_OBJECT_ATTRIBUTES, &bad), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(iface), 4);

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS deconfig;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_DECONFIG(&deconfig);
    EXPECT_EQ(WdfUsbTargetDeviceSelectConfig(g_driver.usb, WDF_NO_OBJECT_ATTRIBUTES, &deconfig),
              STATUS_SUCCESS);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(iface), 0);
    // The device saw configuration 1 and then 0, the latter from the deconfiguration. It saw a
    // single interface request, for setting 1, so the refused setting 2 was turned down by the
    // host before anything was sent.
    EXPECT_THAT(m_dev.configurations, ElementsAre(1, 0));
    EXPECT_THAT(m_dev.interfaces, ElementsAre(std::make_pair(uint8_t{0}, uint8_t{1})));
}

TEST_F(HostTest, AStringDescriptorIsReadOnlyAsFarAsBothItsLengthAndTheBytesSentReach) {
    struct Case {
        const char* name;
        Bytes raw;
        NTSTATUS status;
        USHORT chars;
    };
    // The usable length is the smaller of bLength and the bytes sent, less the two header bytes,
    // halved and rounded down. {40, 3, ...} with six bytes sent gives (6 - 2) / 2 = 2 characters;
    // {5, 3, ...} gives (5 - 2) / 2 = 1, dropping the odd byte.
    const Case cases[] = {
        {"bLength claims more than was sent", {40, 3, 'A', 0, 'B', 0}, STATUS_SUCCESS, 2},
        {"bytes beyond bLength", {4, 3, 'A', 0, 'B', 0}, STATUS_SUCCESS, 1},
        {"an odd length", {5, 3, 'A', 0, 'B'}, STATUS_SUCCESS, 1},
        {"bLength below the header", {1, 3}, STATUS_DEVICE_DATA_ERROR, 0},
        {"not a string descriptor: the bus stalls it", {4, 2, 'A', 0}, STATUS_UNSUCCESSFUL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_dev.rawSerial = c.raw;
        USHORT chars = 0;
        USHORT text[4] = {};
        EXPECT_EQ(WdfUsbTargetDeviceQueryString(g_driver.usb, nullptr, nullptr, nullptr, &chars, 3, 0x0409),
                  c.status);
        if (!NT_SUCCESS(c.status)) continue;
        EXPECT_EQ(chars, c.chars);
        // The count from the first query goes in as the capacity of this one. It is at most 2, so
        // text[c.chars] below stays inside the four elements and must still hold its initial zero.
        EXPECT_EQ(WdfUsbTargetDeviceQueryString(g_driver.usb, nullptr, nullptr, text, &chars, 3, 0x0409),
                  c.status);
        EXPECT_EQ(text[0], u'A');
        EXPECT_EQ(text[c.chars], 0);  // nothing past what the device really sent
    }
}

// Every USB object is an I/O target underneath: a pipe DDI given the USB device or a plain target,
// and a device DDI given a pipe, are reported and refused; the right handles still work.
TEST_F(HostTest, AnIoTargetOfTheWrongKindIsRefusedByTheUsbDdis) {
    WDFUSBINTERFACE iface = configure();
    WDFUSBPIPE isoIn = pipe(iface, 0x82);
    ASSERT_NE(isoIn, nullptr);
    // A target that is neither a USB device nor a pipe, to show that the check looks at the kind
    // of object and not just for the other USB kind.
    WDFIOTARGET plain = nullptr;
    ASSERT_EQ(wdfsim::createLoopbackTarget(g_driver.device, &plain, nullptr), STATUS_SUCCESS);

    struct Case {
        const char* what;
        bool refused;
        const char* message;
    };
    std::vector<Case> cases;
    {
        // The capture collects the verifier's reports for the four wrong calls and ends with this
        // block, so the correct calls further down run without it.
        kmachine::Verifier::Capture capture(machine().verifier());
        cases.push_back({"pipe DDI, USB device",
                         WdfUsbTargetPipeGetIoTarget(reinterpret_cast<WDFUSBPIPE>(g_driver.usb)) == nullptr,
                         "not a WDFUSBPIPE"});
        cases.push_back({"pipe DDI, plain target",
                         WdfUsbTargetPipeWdmGetPipeHandle(reinterpret_cast<WDFUSBPIPE>(plain)) == nullptr,
                         "not a WDFUSBPIPE"});
        cases.push_back({"device DDI, pipe",
                         WdfUsbTargetDeviceGetIoTarget(reinterpret_cast<WDFUSBDEVICE>(isoIn)) == nullptr,
                         "not a WDFUSBDEVICE"});
        cases.push_back({"device DDI, plain target",
                         WdfUsbTargetDeviceGetIoTarget(reinterpret_cast<WDFUSBDEVICE>(plain)) == nullptr,
                         "not a WDFUSBDEVICE"});
        // Each wrong call must give exactly one report, in call order, because the loop pairs
        // violation i with case i. The assertion also keeps that indexing in range.
        ASSERT_EQ(capture.violations().size(), cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            EXPECT_TRUE(cases[i].refused) << cases[i].what;
            EXPECT_NE(capture.violations()[i].objects.find(cases[i].message), std::string::npos)
                << cases[i].what << ": " << capture.violations()[i].text();
        }
    }
    // In this framework the target handle and the WDM pipe handle have the same value as the pipe
    // or device handle they are taken from, which is why a handle of the wrong kind can be passed
    // by a mere cast.
    EXPECT_EQ(WdfUsbTargetPipeGetIoTarget(isoIn), reinterpret_cast<WDFIOTARGET>(isoIn));
    EXPECT_EQ(WdfUsbTargetPipeWdmGetPipeHandle(isoIn), static_cast<USBD_PIPE_HANDLE>(isoIn));
    EXPECT_EQ(WdfUsbTargetDeviceGetIoTarget(g_driver.usb), reinterpret_cast<WDFIOTARGET>(g_driver.usb));
    WdfObjectDelete(plain);
}

TEST_F(HostTest, ReenumerationRemovesTheDeviceAndReportsItAgainWithItsNewDescriptors) {
    // The new hardware ID is bound before the device comes back, so that the driver is found for
    // the node that appears with the changed product ID.
    m_system->bindHardwareId(u"USB\\VID_1234&PID_9ABC", "usbtest");
    m_dev.productId = 0x9ABC;  // as after a firmware upload
    m_dev.port->reenumerate();
    run(kmachine::kMillisecond);
    EXPECT_EQ(g_driver.released, 1);
    EXPECT_EQ(m_dev.plugs, 2);
    // The number at the end of the instance path counts up with the plug: the fixture's is 1, the
    // one after re-enumeration 2. The old node can still be found, but in the Removed state.
    const auto old = m_system->findNode(u"USB\\VID_1234&PID_5678\\1");
    const auto fresh = m_system->findNode(u"USB\\VID_1234&PID_9ABC\\2");
    ASSERT_TRUE(old && fresh);
    EXPECT_EQ(m_system->state(*old), wdfsim::DeviceState::Removed);
    EXPECT_EQ(m_system->state(*fresh), wdfsim::DeviceState::Started);
    ASSERT_EQ(g_driver.createStatus, STATUS_SUCCESS);
    // g_driver now belongs to the second node, so the descriptor read through its handle must show
    // the new product ID.
    USB_DEVICE_DESCRIPTOR d;
    WdfUsbTargetDeviceGetDeviceDescriptor(g_driver.usb, &d);
    EXPECT_EQ(d.idProduct, 0x9ABC);
}

// Makes a creation step fail at three levels, the pipes of a setting, the buffers of a reader and
// the USB device itself, and repeats the same call each time to show that the failure left nothing
// behind that blocks it.
TEST_F(HostTest, CreationFailuresReturnTheirStatusAndARetrySucceeds) {
    kmachine::Faults& faults = machine().faults();
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    ASSERT_EQ(WdfUsbTargetDeviceSelectConfig(g_driver.usb, WDF_NO_OBJECT_ATTRIBUTES, &params),
              STATUS_SUCCESS);
    WDFUSBINTERFACE iface = params.Types.SingleInterface.ConfiguredUsbInterface;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS setting;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&setting, 1);
    // Setting 1 has four pipes, so the failure comes with two already made. The pipe count of 0
    // below shows that those two are taken back and the interface is not left half configured.
    faults.failNth("wdf.usbpipe.create", 3);
    EXPECT_EQ(WdfUsbInterfaceSelectSetting(iface, WDF_NO_OBJECT_ATTRIBUTES, &setting),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(iface), 0);
    ASSERT_EQ(WdfUsbInterfaceSelectSetting(iface, WDF_NO_OBJECT_ATTRIBUTES, &setting), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbInterfaceGetNumConfiguredPipes(iface), 4);

    WDFUSBPIPE in = pipe(iface, 0x81);
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(
        &config, [](WDFUSBPIPE, WDFMEMORY, size_t, WDFCONTEXT) {}, nullptr, 512);
    faults.failNth("pool", 2);  // a read buffer of the reader
    EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(in, &config), STATUS_INSUFFICIENT_RESOURCES);
    // The same pipe takes the same configuration after the failure, so the failed attempt must not
    // have left it marked as having a reader.
    EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(in, &config), STATUS_SUCCESS);

    m_bus->unplug(m_port);
    faults.failNth("wdf.usbdevice.create", 1);
    // Cleared so that the null check after the failing plug is about the new attempt and not about
    // the handle of the device just unplugged.
    g_driver.usb = nullptr;
    const simusb::PortId again = m_bus->plug(m_dev);
    // plug() returns with the driver's device creation already attempted, so the status can be
    // read without running the machine.
    EXPECT_EQ(g_driver.createStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(g_driver.usb, nullptr);
    // The device stays plugged in even though the driver failed on it, so it has to be unplugged
    // from this second port before it is plugged in once more.
    m_bus->unplug(again);
    m_bus->plug(m_dev);
    EXPECT_EQ(g_driver.createStatus, STATUS_SUCCESS);
}

TEST_F(HostTest, ControlUrbsCarryTheirFieldsAndResults) {
    struct Case {
        const char* name;
        USHORT function;
        ULONG flags;
        UCHAR request;
        USHORT value;
        ULONG length;
        NTSTATUS status;
        USBD_STATUS usbd;
        ULONG transferred;
    };
    // The first row asks for 64 bytes and gets 24: a two-byte header and 11 characters of two
    // bytes each. The short vendor read asks for 16 and gets 3, which counts as success because
    // the row allows short transfers.
    const Case cases[] = {
        {"string descriptor", URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0, 0, 0, 64, STATUS_SUCCESS,
         USBD_STATUS_SUCCESS, 24},
        {"vendor IN answered short", URB_FUNCTION_VENDOR_DEVICE,
         USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0x10, 3, 16, STATUS_SUCCESS,
         USBD_STATUS_SUCCESS, 3},
        {"vendor OUT", URB_FUNCTION_VENDOR_INTERFACE, USBD_SHORT_TRANSFER_OK, 0x20, 0x55, 4, STATUS_SUCCESS,
         USBD_STATUS_SUCCESS, 4},
        {"stalled", URB_FUNCTION_CLASS_ENDPOINT, USBD_TRANSFER_DIRECTION_IN, 0x11, 0, 4, STATUS_UNSUCCESSFUL,
         USBD_STATUS_STALL_PID, 0},
        {"unknown function", 0x0099, 0, 0, 0, 4, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URB urb{};
        uint8_t data[64] = {1, 2, 3, 4};
        // A descriptor request uses a different member of the URB union from vendor and class
        // requests. The unknown function takes the other branch, since it must be refused by its
        // number alone.
        if (c.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
            auto& r = urb.UrbControlDescriptorRequest;
            r.Hdr = {sizeof(r), c.function, 0, nullptr, 0};
            r.TransferBuffer = data;
            r.TransferBufferLength = c.length;
            r.DescriptorType = USB_STRING_DESCRIPTOR_TYPE;
            r.Index = 2;
            r.LanguageId = 0x0409;
        } else {
            auto& r = urb.UrbControlVendorClassRequest;
            r.Hdr = {sizeof(r), c.function, 0, nullptr, 0};
            r.TransferFlags = c.flags;
            r.TransferBuffer = data;
            r.TransferBufferLength = c.length;
            r.Request = c.request;
            r.Value = c.value;
        }
        EXPECT_EQ(WdfUsbTargetDeviceSendUrbSynchronously(g_driver.usb, nullptr, nullptr, &urb), c.status);
        EXPECT_EQ(urb.UrbHeader.Status, c.usbd);
        // TransferBufferLength lies at the same offset in both control structures, so reading it
        // through the vendor and class one is also right for the descriptor row. After the call it
        // holds the bytes moved, not the bytes asked for.
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, c.transferred);
        }
    }
    ASSERT_EQ(m_dev.controls.size(), 3u);  // the descriptor read and the unknown function never reach it
    EXPECT_EQ(m_dev.controls[0].wValue, 3);
    // The type byte is built from the URB function and direction: 0x41 is OUT (0x00), vendor
    // (0x40) and interface (0x01). The 0xA2 below is IN (0x80), class (0x20) and endpoint (0x02).
    EXPECT_EQ(m_dev.controls[1].bmRequestType, 0x41);
    EXPECT_EQ(m_dev.controlData[1], (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(m_dev.controls[2].bmRequestType, 0xA2);

    // A request the device never answers ends with the sender's time-out.
    WDF_USB_CONTROL_SETUP_PACKET setup;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_VENDOR(&setup, BmRequestHostToDevice, BmRequestToDevice, 0x12, 0, 0);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    // A negative time-out is relative to the moment of sending; a positive one would be an
    // absolute system time.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, -10 * kmachine::kMillisecond);
    // Starts at a value that cannot be the answer, so the 0 checked below must have been written
    // by the call. The empty bus afterwards shows that the timed-out transfer was withdrawn and
    // not left pending.
    ULONG n = 99;
    EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(g_driver.usb, nullptr, &options, &setup,
                                                                 nullptr, &n),
              STATUS_IO_TIMEOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(m_bus->inFlight(), 0u);
}

struct ReaderLog {
    std::vector<Bytes> reads;
    std::vector<KIRQL> irqls;
    int failures = 0;
    // What onReadersFailed returns to the framework: TRUE asks for the pipe to be reset and the
    // reads started again, FALSE leaves the reader stopped.
    BOOLEAN restart = TRUE;
};
// Global because the reader is configured with a null context and its callbacks have no other way
// to the test. It outlives a test, so it has to be reset before a new reader is started.
ReaderLog g_reader;

// Copies the bytes, because the memory belongs to the reader and is not the test's to keep after
// the callback. The count of bytes received may be smaller than the buffer, but never larger.
VOID onRead(WDFUSBPIPE, WDFMEMORY buffer, size_t bytes, WDFCONTEXT) {
    size_t size = 0;
    auto* p = static_cast<const uint8_t*>(WdfMemoryGetBuffer(buffer, &size));
    ASSERT_LE(bytes, size);
    g_reader.reads.emplace_back(p, p + bytes);
    g_reader.irqls.push_back(kmachine::currentIrql());
}

BOOLEAN onReadersFailed(WDFUSBPIPE, NTSTATUS, USBD_STATUS) {
    ++g_reader.failures;
    return g_reader.restart;
}

// Gives a test the two bulk pipes of the configured interface and an empty log. The reader is not
// started here, since the tests differ in their failure callback and in when the reading should
// begin.
class ReaderTest : public UsbFixture {
  protected:
    void SetUp() override {
        UsbFixture::SetUp();
        g_reader = ReaderLog{};
        iface = configure();
        in = pipe(iface, 0x81);
        out = pipe(iface, 0x01);
        ASSERT_NE(in, nullptr);
    }
    // Configures the reader and then starts the pipe's target, which sets the reads going. A pipe
    // is configured once in this way, so a test that wants another callback needs a new pipe
    // first. The read length of 512 equals the endpoint's packet size.
    void startReader(PFN_WDF_USB_READERS_FAILED failed) {
        WDF_USB_CONTINUOUS_READER_CONFIG config;
        WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, &onRead, nullptr, 512);
        config.EvtUsbTargetPipeReadersFailed = failed;
        ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(in, &config), STATUS_SUCCESS);
        ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in)), STATUS_SUCCESS);
    }
    // Takes the bytes by value, so the buffer lives until the synchronous write returns. The count
    // pointer may be left null.
    NTSTATUS write(Bytes bytes, ULONG* written = nullptr) {
        WDF_MEMORY_DESCRIPTOR d;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&d, bytes.data(), static_cast<ULONG>(bytes.size()));
        return WdfUsbTargetPipeWriteSynchronously(out, nullptr, nullptr, &d, written);
    }
    WDFUSBINTERFACE iface = nullptr;
    WDFUSBPIPE in = nullptr;
    WDFUSBPIPE out = nullptr;
};

TEST_F(ReaderTest, BulkRoundTripThroughTheContinuousReader) {
    startReader(nullptr);
    ULONG written = 0;
    EXPECT_EQ(write({1, 2, 3}, &written), STATUS_SUCCESS);
    EXPECT_EQ(written, 3u);
    EXPECT_THAT(m_dev.bulkOuts, ElementsAre(Bytes{1, 2, 3}));

    // The device answers with three packets; each arrives as one read, at DISPATCH_LEVEL.
    m_dev.port->queueBulkIn(0x81, {0xA1});
    // A full packet is not a short one and would not end a longer read. Here it fills the 512-byte
    // buffer exactly, so it completes its own read and does not run into the two bytes queued
    // after it.
    m_dev.port->queueBulkIn(0x81, Bytes(512, 0xB2));
    m_dev.port->queueBulkIn(0x81, {0xC3, 0xC4});
    run(2 * kmachine::kMillisecond);
    ASSERT_EQ(g_reader.reads.size(), 3u);
    EXPECT_EQ(g_reader.reads[0], Bytes{0xA1});
    EXPECT_EQ(g_reader.reads[1].size(), 512u);
    EXPECT_EQ(g_reader.reads[2], (Bytes{0xC3, 0xC4}));
    EXPECT_THAT(g_reader.irqls, ::testing::Each(DISPATCH_LEVEL));

    // Stopped, the reader leaves the device's data where it is until started again.
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in), WdfIoTargetCancelSentIo);
    // Stopping with the cancel option has taken the reader's pending reads off the bus by the time
    // the call returns. Data queued from here on has no read to go into.
    EXPECT_EQ(m_bus->inFlight(), 0u);
    m_dev.port->queueBulkIn(0x81, {0xD5});
    run(5 * kmachine::kMillisecond);
    EXPECT_EQ(g_reader.reads.size(), 3u);
    ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in)), STATUS_SUCCESS);
    run(2 * kmachine::kMillisecond);
    ASSERT_EQ(g_reader.reads.size(), 4u);
    EXPECT_EQ(g_reader.reads[3], Bytes{0xD5});
}

TEST_F(ReaderTest, AStalledReaderIsResetAndRestartedUnlessTheDriverDeclines) {
    struct Case {
        const char* name;
        PFN_WDF_USB_READERS_FAILED callback;
        BOOLEAN restart;
        size_t reads;
        int failures;
    };
    // The last two columns are the reads and failure callbacks expected. Without a callback the
    // reader recovers by itself, so the byte queued after the stall arrives; with a callback that
    // returns FALSE it does not, giving 0 reads and 1 failure.
    const Case cases[] = {{"framework default", nullptr, TRUE, 1, 0},
                          {"driver restarts", &onReadersFailed, TRUE, 1, 1},
                          {"driver declines", &onReadersFailed, FALSE, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_reader = ReaderLog{};
        g_reader.restart = c.restart;
        startReader(c.callback);
        run(kmachine::kMillisecond);
        // The machine runs before the stall so that it meets a reader at work, and again after it
        // so that recovery is over before the data is queued.
        m_dev.port->stallEndpoint(0x81);
        run(kmachine::kMillisecond);
        m_dev.port->queueBulkIn(0x81, {0x42});
        run(5 * kmachine::kMillisecond);
        EXPECT_EQ(g_reader.reads.size(), c.reads);
        EXPECT_EQ(g_reader.failures, c.failures);
        // Next case on fresh pipes; a pipe goes only with its reader stopped.
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in), WdfIoTargetLeaveSentIoPending);
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS setting;
        WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&setting, 1);
        ASSERT_EQ(WdfUsbInterfaceSelectSetting(iface, WDF_NO_OBJECT_ATTRIBUTES, &setting), STATUS_SUCCESS);
        in = pipe(iface, 0x81);
        // Selecting the setting did away with the earlier pipes, so both handles are fetched
        // again; the old ones must not be used any more.
        out = pipe(iface, 0x01);
        // Brings the endpoint back to a known state whichever way the case ended, since a driver
        // that declined the restart did not have it reset.
        ASSERT_EQ(WdfUsbTargetPipeResetSynchronously(in, nullptr, nullptr), STATUS_SUCCESS);
        run(kmachine::kMillisecond);
    }
}

// The halt lasts: the second write fails like the first, and only the reset lets one through. The
// device's record holds just {8}, so neither of the failed writes delivered its byte.
TEST_F(ReaderTest, PipeResetClearsAHaltedEndpoint) {
    m_dev.port->stallEndpoint(0x01);
    EXPECT_EQ(write({7}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(write({7}), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(out, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(write({8}), STATUS_SUCCESS);
    EXPECT_THAT(m_dev.bulkOuts, ElementsAre(Bytes{8}));
    // An isochronous pipe resets without traffic; a pipe of a device that is gone does not.
    EXPECT_EQ(WdfUsbTargetPipeResetSynchronously(pipe(iface, 0x82), nullptr, nullptr), STATUS_SUCCESS);
}

TEST_F(ReaderTest, AsynchronousWriteCompletesOnceWithItsByteCount) {
    Sent w;
    w.create(WdfUsbTargetPipeGetIoTarget(out), 5);
    std::memcpy(w.buffer(), "hello", 5);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(out, w.request, w.memory, nullptr), STATUS_SUCCESS);
    ASSERT_TRUE(WdfRequestSend(w.request, WdfUsbTargetPipeGetIoTarget(out), WDF_NO_SEND_OPTIONS));
    run(2 * kmachine::kMillisecond);
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    // The byte count is reported twice, in the general I/O status and in the USB write parameters,
    // and the two must agree.
    EXPECT_EQ(w.information, 5u);
    EXPECT_EQ(w.pipeLength, 5u);
    EXPECT_EQ(w.irql, DISPATCH_LEVEL);
    EXPECT_THAT(m_dev.bulkOuts, ElementsAre(Bytes{'h', 'e', 'l', 'l', 'o'}));

    // A write formatted for the IN pipe is refused by the stack, still through one completion.
    WDF_REQUEST_REUSE_PARAMS reuse;
    WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, 0, STATUS_SUCCESS);
    ASSERT_EQ(WdfRequestReuse(w.request, &reuse), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(in, w.request, w.memory, nullptr), STATUS_SUCCESS);
    // The routine is set again after the reuse, so that the second send is counted as well. The
    // count goes on from 1, which is why 2 is expected below.
    WdfRequestSetCompletionRoutine(w.request, &Sent::done, &w);
    ASSERT_TRUE(WdfRequestSend(w.request, WdfUsbTargetPipeGetIoTarget(in), WDF_NO_SEND_OPTIONS));
    run(kmachine::kMillisecond);
    EXPECT_EQ(w.completions, 2);
    EXPECT_FALSE(NT_SUCCESS(w.status));
}

// Provides the two isochronous pipes and the frame number at the start of the test. The tests
// place their transfers relative to that number, leaving a few frames of lead where the request is
// meant to succeed.
class IsoTest : public UsbFixture {
  protected:
    void SetUp() override {
        UsbFixture::SetUp();
        iface = configure();
        in = pipe(iface, 0x82);
        out = pipe(iface, 0x06);
        ULONG frame = 0;
        ASSERT_EQ(WdfUsbTargetDeviceRetrieveCurrentFrameNumber(g_driver.usb, &frame), STATUS_SUCCESS);
        EXPECT_EQ(frame, m_bus->frameNumber());
        now = frame;
    }
    // The pipe must be the one the slot was formatted for. A true result only means that the
    // request was accepted for sending; later errors arrive through its completion.
    void send(IsoSlot& s, WDFUSBPIPE p) {
        ASSERT_TRUE(WdfRequestSend(s.request, WdfUsbTargetPipeGetIoTarget(p), nullptr));
    }
    WDFUSBINTERFACE iface = nullptr;
    WDFUSBPIPE in = nullptr;
    WDFUSBPIPE out = nullptr;
    uint32_t now = 0;
};

// The three transfers follow each other by start frame alone: in1 has 16 packets and covers now +
// 5 and now + 6, in2 covers now + 7 and now + 8, and out1 with 8 packets covers now + 9.
TEST_F(IsoTest, InAndOutRunBackToBackByFrameNumber) {
    IsoSlot in1, in2, out1;
    in1.format(in, now + 5, 16, 1024, true);
    in2.format(in, now + 7, 16, 1024, true);
    out1.format(out, now + 9, 8, 48, false);
    std::memset(out1.data.data(), 0x5A, out1.data.size());
    send(in1, in);
    send(in2, in);
    send(out1, out);
    run(20 * kmachine::kMillisecond);

    for (IsoSlot* s : {&in1, &in2, &out1}) {
        EXPECT_EQ(s->completions, 1);
        EXPECT_EQ(s->status, STATUS_SUCCESS);
        EXPECT_EQ(s->irql, DISPATCH_LEVEL);
        EXPECT_EQ(s->urb()->UrbHeader.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(s->urb()->UrbIsochronousTransfer.ErrorCount, 0u);
    }
    // An IN request completes when its last microframe has passed.
    EXPECT_EQ(in1.at, m_bus->timeOf(now + 7, 0));
    EXPECT_EQ(in2.at, m_bus->timeOf(now + 9, 0));
    // The device gives 24 bytes per microframe, so the total is 16 times 24 and not the 16384
    // bytes of the buffer.
    EXPECT_EQ(in1.urb()->UrbIsochronousTransfer.TransferBufferLength, 16u * 24);
    EXPECT_EQ(in1.urb()->UrbIsochronousTransfer.IsoPacket[15].Length, 24u);
    // Received data is not packed together: packet 15 still starts at 15 * 1024 although each
    // packet brought only 24 bytes. It is the last microframe of in2's second frame, now + 8, and
    // its first byte is the low byte of that frame number.
    EXPECT_EQ(in2.data[15 * 1024], static_cast<uint8_t>(now + 8));
    ASSERT_EQ(m_dev.isoIns.size(), 32u);
    EXPECT_EQ(m_dev.isoIns.front().frame, now + 5);
    EXPECT_EQ(m_dev.isoIns.back().frame, now + 8);
    ASSERT_EQ(m_dev.isoOuts.size(), 8u);
    EXPECT_EQ(m_dev.isoOuts[3].frame, now + 9);
    EXPECT_EQ(m_dev.isoOuts[3].microframe, 3);
    EXPECT_EQ(m_dev.isoOuts[3].data, Bytes(48, 0x5A));
}

TEST_F(IsoTest, DpcLatencyDelaysTheDriversCompletionButNotTheBus) {
    // The latency delays the deferred call that completes the request. The transfer still ends at
    // the start of now + 6 on the bus, and the driver hears of it 3 ms after that.
    machine().setDpcLatency(3 * kmachine::kMillisecond);
    IsoSlot a;
    a.format(in, now + 5, 8, 1024, true);
    send(a, in);
    run(20 * kmachine::kMillisecond);
    EXPECT_EQ(a.completions, 1);
    EXPECT_EQ(a.at, m_bus->timeOf(now + 6, 0) + 3 * kmachine::kMillisecond);
    ASSERT_EQ(m_dev.isoIns.size(), 8u);
    EXPECT_EQ(m_dev.isoIns.front().frame, now + 5);  // the packets kept their frames
}

TEST_F(IsoTest, ARequestWhoseStartFrameHasPassedFailsAsTheStackFailsIt) {
    IsoSlot late, far;
    // One start frame is already over, the other lies 2000 frames ahead, beyond the 1024-frame
    // range that Windows allows. The two fail with different statuses, and for neither does the
    // device see a packet.
    late.format(in, now - 1, 8, 1024, true);
    far.format(in, now + 2000, 8, 1024, true);
    send(late, in);
    send(far, in);
    run(5 * kmachine::kMillisecond);
    EXPECT_EQ(late.completions, 1);
    EXPECT_EQ(late.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(late.urb()->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
    // All eight packets count as errors, and the packet status says that they came too late, not
    // that the device failed them.
    EXPECT_EQ(late.urb()->UrbIsochronousTransfer.ErrorCount, 8u);
    EXPECT_EQ(late.urb()->UrbIsochronousTransfer.IsoPacket[0].Status, USBD_STATUS_ISO_NA_LATE_USBPORT);
    EXPECT_EQ(far.completions, 1);
    EXPECT_EQ(far.urb()->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);
    EXPECT_TRUE(m_dev.isoIns.empty());
}

TEST_F(IsoTest, MalformedUrbsAreRefusedWithoutTouchingMemoryOutsideThem) {
    IsoSlot wrongPipe, tooMany;
    wrongPipe.format(in, now + 3, 8, 64, true);
    // The pipe handle is changed after formatting, so the request is built normally and the
    // mismatch is found only when the URB is sent on the IN pipe.
    wrongPipe.urb()->UrbIsochronousTransfer.PipeHandle = WdfUsbTargetPipeWdmGetPipeHandle(out);
    tooMany.format(in, now + 3, 8, 64, true);
    tooMany.urb()->UrbIsochronousTransfer.NumberOfPackets = 64;  // more descriptors than the URB holds
    send(wrongPipe, in);
    send(tooMany, in);
    run(5 * kmachine::kMillisecond);
    EXPECT_EQ(wrongPipe.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_EQ(tooMany.urb()->UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tooMany.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(m_dev.isoIns.empty());
}

TEST_F(IsoTest, StopCancelsEverythingSentBeforeItReturnsAndHoldsLaterSends) {
    IsoSlot a, b, held;
    // The start frames are far enough ahead that nothing has moved when the targets are stopped 1
    // ms later, so cancellation is the only way these requests can end.
    a.format(in, now + 10, 16, 1024, true);
    b.format(in, now + 12, 16, 1024, true);
    send(a, in);
    send(b, in);
    Sent read;
    WDFUSBPIPE bulkIn = pipe(iface, 0x81);
    read.create(WdfUsbTargetPipeGetIoTarget(bulkIn), 512);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForRead(bulkIn, read.request, read.memory, nullptr),
              STATUS_SUCCESS);
    ASSERT_TRUE(WdfRequestSend(read.request, WdfUsbTargetPipeGetIoTarget(bulkIn), nullptr));
    run(kmachine::kMillisecond);
    EXPECT_EQ(m_bus->inFlight(), 3u);

    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(in), WdfIoTargetCancelSentIo);
    // The machine does not run between the stop and these checks, so the completions must have
    // been delivered inside WdfIoTargetStop itself.
    EXPECT_EQ(a.completions, 1);
    EXPECT_EQ(b.completions, 1);
    EXPECT_EQ(a.status, STATUS_CANCELLED);
    EXPECT_EQ(a.urb()->UrbHeader.Status, USBD_STATUS_CANCELED);
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(bulkIn), WdfIoTargetCancelSentIo);
    EXPECT_EQ(read.completions, 1);
    EXPECT_EQ(read.status, STATUS_CANCELLED);
    EXPECT_EQ(m_bus->inFlight(), 0u);

    // A stopped target keeps a new request until it is started again.
    held.format(in, now + 30, 8, 1024, true);
    send(held, in);
    run(kmachine::kMillisecond);
    EXPECT_EQ(m_bus->inFlight(), 0u);
    ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(in)), STATUS_SUCCESS);
    // The held request starts at now + 30 and lasts one frame. The target is started long before
    // that, so the request is still in time, and 40 ms is enough for it to finish.
    run(40 * kmachine::kMillisecond);
    EXPECT_EQ(held.completions, 1);
    EXPECT_EQ(held.status, STATUS_SUCCESS);
    // Starting the target again must not bring back a request that was cancelled; its count stays
    // at 1.
    EXPECT_EQ(a.completions, 1);
}

// Puts requests in different stages on the bus, IN and OUT, begun and waiting, beside a continuous
// reader, and then unplugs the device under them.
TEST_F(IsoTest, SurpriseRemovalCompletesEveryRequestInFlightOnce) {
    g_reader = ReaderLog{};
    WDFUSBPIPE bulkIn = pipe(iface, 0x81);
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, &onRead, nullptr, 512);
    ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(bulkIn, &config), STATUS_SUCCESS);
    ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(bulkIn)), STATUS_SUCCESS);
    IsoSlot a, b, o;
    a.format(in, now + 5, 16, 1024, true);
    b.format(in, now + 7, 16, 1024, true);
    o.format(out, now + 5, 16, 48, false);
    send(a, in);
    send(b, in);
    send(o, out);
    // After 6 ms the bus is in frame now + 6: o as well as a is partway through its two frames,
    // while b, due at now + 7, has not begun. Removal has to end both kinds.
    run(6 * kmachine::kMillisecond);   // a is under way
    EXPECT_EQ(m_bus->inFlight(), 5u);  // three URBs and the reader's two reads

    m_bus->unplug(m_port);
    run(kmachine::kMillisecond);
    for (IsoSlot* s : {&a, &b, &o}) {
        EXPECT_EQ(s->completions, 1);
        EXPECT_EQ(s->status, STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(s->urb()->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    }
    EXPECT_EQ(m_bus->inFlight(), 0u);
    EXPECT_EQ(g_driver.released, 1);
    // The reader's reads ended by the removal must not be passed to onRead as if they were empty
    // packets.
    EXPECT_TRUE(g_reader.reads.empty());
    const auto node = m_system->findNode(u"USB\\VID_1234&PID_5678\\1");
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(m_system->state(*node), wdfsim::DeviceState::Removed);
}

}  // namespace
}  // namespace usbtest
