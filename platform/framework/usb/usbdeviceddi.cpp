// The USB target device DDIs: creation with the descriptors read and checked, strings,
// configuration selection, the frame number and synchronous control transfers and URBs.
// PASSIVE_LEVEL unless the declaration says otherwise.
#include <algorithm>
#include <cstring>

#include "device.h"
#include "pnp.h"
#include "control/machine.h"
#include "control/verifier.h"
#include "usbtarget.h"

namespace wdfsim {

namespace {

// Implements the driver's calls on a USB device target. Creation reads the descriptors over
// endpoint 0, has them parsed and makes one UsbInterface per parsed interface; selecting a
// configuration then creates the pipes. Synchronous transfers go through sendUsbSynchronously with
// a RequestFormat that says which kind of send it is. The framework's own requests pass through
// UsbDevice::control, which sends whatever the target's state, while the driver's control
// transfers and URBs do not ask for that. The stored configuration and interface list, filled at
// creation, serve the later queries without new bus traffic.
constexpr uint8_t kRequestTypeStandardIn = 0x80;

// The first targetData slot holds the kind of send and the eight setup bytes follow it. The packet
// is copied, so it need not outlive this call; the data buffer is only pointed to.
RequestFormat controlFormat(const WDF_USB_CONTROL_SETUP_PACKET& setup, void* buffer, ULONG length) {
    RequestFormat f;
    f.type = WdfRequestTypeUsb;
    f.buffer = buffer;
    f.length = length;
    f.targetData[0] = static_cast<uintptr_t>(UsbSendKind::Control);
    std::memcpy(&f.targetData[1], setup.Generic.Bytes, 8);
    return f;
}

// wLength is left at 0 here; the data length travels separately, in the RequestFormat.
WDF_USB_CONTROL_SETUP_PACKET standard(uint8_t type, uint8_t request, uint16_t value, uint16_t index) {
    WDF_USB_CONTROL_SETUP_PACKET p{};
    p.Packet.bm.Byte = type;
    p.Packet.bRequest = request;
    p.Packet.wValue.Value = value;
    p.Packet.wIndex.Value = index;
    return p;
}

bool atPassive(const char* place) {
    return kmachine::requireIrql(PASSIVE_LEVEL, place);
}

}  // namespace

UsbDevice* UsbDevice::from(WDFUSBDEVICE handle, const char* place) {
    IoTarget* t = Object::as<IoTarget>(reinterpret_cast<WDFOBJECT>(handle), ObjectType::IoTarget, place);
    // The handle check knows only I/O targets in general, so the kind has to be tested before the
    // cast; casting another kind of target would read members it does not have.
    UsbDevice* usb =
        t != nullptr && t->kind() == IoTarget::Kind::UsbDevice ? static_cast<UsbDevice*>(t) : nullptr;
    if (t != nullptr && usb == nullptr)
        kmachine::verify(kmachine::Rule::InvalidParameter, place, "the handle is not a WDFUSBDEVICE");
    return usb;
}

NTSTATUS UsbDevice::control(WDFREQUEST request, const WDF_REQUEST_SEND_OPTIONS* options,
                            const WDF_USB_CONTROL_SETUP_PACKET& setup, void* buffer, ULONG length,
                            ULONG* transferred, const char* place) {
    ULONG_PTR information = 0;
    // The framework's own requests on endpoint 0 go out whatever the target's state: a driver
    // deconfigures after it has stopped the target.
    const NTSTATUS status = sendUsbSynchronously(
        *this, request, options, controlFormat(setup, buffer, length), true, &information, place);
    // Written on failure as well, with whatever count the send reported, or 0 if it reported none.
    if (transferred != nullptr) *transferred = static_cast<ULONG>(information);
    return status;
}

}  // namespace wdfsim

using wdfsim::UsbDevice;
using wdfsim::UsbInterface;

NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES Attributes,
                                  WDFUSBDEVICE* UsbDevice) {
    constexpr const char* place = "WdfUsbTargetDeviceCreate";
    if (UsbDevice == nullptr) return STATUS_INVALID_PARAMETER;
    *UsbDevice = nullptr;
    if (!wdfsim::atPassive(place)) return STATUS_INVALID_DEVICE_STATE;
    wdfsim::Device* device = wdfsim::Device::from(Device, place);
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    simusb::HostController* bus = simusb::HostController::current();
    // Port 0 stands for no port: a missing controller, a device without a node and an unknown node
    // all end in STATUS_NO_SUCH_DEVICE.
    const simusb::PortId port =
        bus != nullptr && device->node != nullptr ? bus->portOfNode(device->node->id) : 0;
    if (port == 0 || !bus->connected(port)) return STATUS_NO_SUCH_DEVICE;

    NTSTATUS status;
    // The parameter named UsbDevice hides the class inside this function, so the class needs its
    // namespace as a template argument.
    auto* usb = wdfsim::createObject<wdfsim::UsbDevice>(&status, "wdf.usbdevice.create", Attributes, device,
                                                        place, device, port);
    if (usb == nullptr) return status;

    // Read and check what the device says of itself; nothing it sends is trusted.
    uint8_t descriptor[18] = {};
    ULONG n = 0;
    status =
        usb->control(nullptr, nullptr,
                     wdfsim::standard(wdfsim::kRequestTypeStandardIn, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0),
                     descriptor, sizeof descriptor, &n, place);
    std::string why;
    if (NT_SUCCESS(status) &&
        (n != sizeof descriptor || !simusb::host::checkDeviceDescriptor(descriptor, why)))
        status = STATUS_DEVICE_DATA_ERROR;
    // Nine bytes are enough to learn the total length; the second read then asks for the whole
    // block.
    std::vector<uint8_t> config(9);
    if (NT_SUCCESS(status))
        status = usb->control(
            nullptr, nullptr,
            wdfsim::standard(wdfsim::kRequestTypeStandardIn, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0),
            config.data(), 9, &n, place);
    if (NT_SUCCESS(status) && n < 9) status = STATUS_DEVICE_DATA_ERROR;
    if (NT_SUCCESS(status)) {
        const uint16_t total = static_cast<uint16_t>(config[2] | (config[3] << 8));
        // A stated total below 9 still gets a 9-byte buffer. For a total of 5 the second read asks
        // for 9 bytes, and the parser then refuses the block because 5 is less than the header's
        // own length.
        config.assign(std::max<uint16_t>(total, 9), 0);
        status = usb->control(
            nullptr, nullptr,
            wdfsim::standard(wdfsim::kRequestTypeStandardIn, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0),
            config.data(), static_cast<ULONG>(config.size()), &n, place);
        // The parser sees only the n bytes received in this second read and checks the header
        // anew, since the device may answer differently from the first time.
        if (NT_SUCCESS(status) && !simusb::host::parseConfiguration({config.data(), n}, usb->config, why))
            status = STATUS_DEVICE_DATA_ERROR;
    }
    if (NT_SUCCESS(status)) {
        std::memcpy(&usb->deviceDescriptor, descriptor, sizeof descriptor);
        // Interfaces are created in parsed order and the first failure ends the loop, so a place
        // in usb->interfaces is also the place in config.interfaces.
        for (size_t i = 0; i < usb->config.interfaces.size() && NT_SUCCESS(status); ++i) {
            auto* iface = wdfsim::createObject<UsbInterface>(&status, nullptr, nullptr, usb, place, usb, i);
            if (iface != nullptr) usb->interfaces.push_back(iface);
        }
    }
    if (!NT_SUCCESS(status)) {
        // From creation onwards every failure comes here, so the half-built device is deleted and
        // the caller's handle stays null.
        usb->deleteByFramework();
        return status;
    }
    *UsbDevice = usb->usbHandle();
    return STATUS_SUCCESS;
}

VOID WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE UsbDevice,
                                           PUSB_DEVICE_DESCRIPTOR UsbDeviceDescriptor) {
    // Before :: the compiler looks only for types and namespaces, so this names the class although
    // the parameter has the same name.
    auto* usb = UsbDevice::from(UsbDevice, "WdfUsbTargetDeviceGetDeviceDescriptor");
    if (usb == nullptr || UsbDeviceDescriptor == nullptr) return;
    *UsbDeviceDescriptor = usb->deviceDescriptor;
}

NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE UsbDevice, PVOID ConfigDescriptor,
                                                    PUSHORT ConfigDescriptorLength) {
    auto* usb = UsbDevice::from(UsbDevice, "WdfUsbTargetDeviceRetrieveConfigDescriptor");
    if (usb == nullptr || ConfigDescriptorLength == nullptr) return STATUS_INVALID_PARAMETER;
    const auto& raw = usb->config.raw;
    // The cast loses nothing: raw is as long as the 16-bit total in the descriptor.
    const USHORT size = static_cast<USHORT>(raw.size());
    // A call with no buffer, or one that is too small, reports the needed size, so a driver can
    // ask first, allocate and call again.
    if (ConfigDescriptor == nullptr || *ConfigDescriptorLength < size) {
        *ConfigDescriptorLength = size;
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(ConfigDescriptor, raw.data(), size);
    *ConfigDescriptorLength = size;
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceQueryString(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                       PWDF_REQUEST_SEND_OPTIONS RequestOptions, PUSHORT String,
                                       PUSHORT NumCharacters, UCHAR StringIndex, USHORT LangID) {
    constexpr const char* place = "WdfUsbTargetDeviceQueryString";
    auto* usb = UsbDevice::from(UsbDevice, place);
    if (usb == nullptr || NumCharacters == nullptr) return STATUS_INVALID_PARAMETER;
    if (!wdfsim::atPassive(place)) return STATUS_INVALID_DEVICE_STATE;
    // A descriptor's length is a single byte, so 255 bytes hold the longest possible string in one
    // read.
    uint8_t raw[255];
    ULONG n = 0;
    NTSTATUS status = usb->control(
        Request, RequestOptions,
        wdfsim::standard(wdfsim::kRequestTypeStandardIn, USB_REQUEST_GET_DESCRIPTOR,
                         static_cast<uint16_t>((USB_STRING_DESCRIPTOR_TYPE << 8) | StringIndex), LangID),
        raw, sizeof raw, &n, place);
    if (!NT_SUCCESS(status)) return status;
    // The characters are those both the device's bLength and the bytes it really sent cover.
    if (n < 2 || raw[1] != USB_STRING_DESCRIPTOR_TYPE || raw[0] < 2) return STATUS_DEVICE_DATA_ERROR;
    // With bLength 10 but only 7 bytes received, 7 count: (7 - 2) / 2 = 2 characters, and the odd
    // last byte is dropped. n is at least 2 here, so the subtraction cannot go below zero.
    const size_t bytes = std::min<size_t>(raw[0], n);
    const USHORT chars = static_cast<USHORT>((bytes - 2) / 2);
    if (String == nullptr) {
        *NumCharacters = chars;
        return STATUS_SUCCESS;
    }
    const USHORT room = *NumCharacters;
    const USHORT copy = std::min(room, chars);
    // Characters arrive with the low byte first. No terminating zero is added, so the caller has
    // to go by the count.
    for (USHORT i = 0; i < copy; ++i) String[i] = static_cast<USHORT>(raw[2 + 2 * i] | (raw[3 + 2 * i] << 8));
    *NumCharacters = chars;
    // The count reported is the full length even if fewer characters were copied.
    // STATUS_BUFFER_OVERFLOW is a warning that NT_SUCCESS treats as failure, though the buffer
    // holds the first part of the string.
    return room < chars ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE UsbDevice, PWDF_OBJECT_ATTRIBUTES PipeAttributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS Params) {
    constexpr const char* place = "WdfUsbTargetDeviceSelectConfig";
    auto* usb = UsbDevice::from(UsbDevice, place);
    if (usb == nullptr || Params == nullptr || Params->Size != sizeof(*Params))
        return STATUS_INVALID_PARAMETER;
    if (!wdfsim::atPassive(place)) return STATUS_INVALID_DEVICE_STATE;

    // Settings wanted per interface, checked before anything changes.
    std::vector<uint8_t> settings(usb->interfaces.size(), 0);
    switch (Params->Type) {
        case WdfUsbTargetDeviceSelectConfigTypeDeconfig:
            break;
        case WdfUsbTargetDeviceSelectConfigTypeSingleInterface:
            if (usb->interfaces.size() != 1) return STATUS_INVALID_PARAMETER;
            break;
        case WdfUsbTargetDeviceSelectConfigTypeMultiInterface:
            if (usb->interfaces.empty()) return STATUS_INVALID_PARAMETER;
            break;
        case WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs: {
            const auto& multi = Params->Types.MultiInterface;
            if (multi.Pairs == nullptr || multi.NumberInterfaces == 0) return STATUS_INVALID_PARAMETER;
            for (UCHAR i = 0; i < multi.NumberInterfaces; ++i) {
                UsbInterface* iface = UsbInterface::from(multi.Pairs[i].UsbInterface, place);
                // An interface of another device must be refused here, since its index would be
                // used on this device's vector. The setting is checked as a position in the list,
                // not as an alternate setting number.
                if (iface == nullptr || iface->usb != usb ||
                    multi.Pairs[i].SettingIndex >= iface->info().settings.size())
                    return STATUS_INVALID_PARAMETER;
                // If the same interface is listed twice, the later pair wins.
                settings[iface->index] = multi.Pairs[i].SettingIndex;
            }
            break;
        }
        default:
            return STATUS_INVALID_PARAMETER;  // descriptor and URB forms are not offered here
    }

    // Old pipes go before the request is sent, so none belonging to the former configuration
    // remains, even if the device then refuses.
    for (UsbInterface* iface : usb->interfaces) iface->dropPipes();
    const bool deconfigure = Params->Type == WdfUsbTargetDeviceSelectConfigTypeDeconfig;
    NTSTATUS status = usb->control(
        nullptr, nullptr,
        wdfsim::standard(0x00, USB_REQUEST_SET_CONFIGURATION, deconfigure ? 0 : usb->config.value, 0),
        nullptr, 0, nullptr, place);
    // Cleared whatever the outcome, as the pipes are already gone; it becomes true again only
    // after every interface has its pipes.
    usb->configured = false;
    if (!NT_SUCCESS(status) || deconfigure) return status;

    for (UsbInterface* iface : usb->interfaces) {
        const auto& info = iface->info();
        const uint8_t index = settings[iface->index];
        if (info.settings.empty()) continue;
        // SET_CONFIGURATION already puts interfaces into their default setting, so only another
        // choice needs a request. That request carries the descriptor's alternateSetting, while
        // makePipes takes the position in the list.
        if (index != 0) {
            status = usb->control(nullptr, nullptr,
                                  wdfsim::standard(0x01, USB_REQUEST_SET_INTERFACE,
                                                   info.settings[index].alternateSetting, info.number),
                                  nullptr, 0, nullptr, place);
            if (!NT_SUCCESS(status)) break;
        }
        status = iface->makePipes(index, PipeAttributes, place);
        if (!NT_SUCCESS(status)) break;
    }
    // One failing interface undoes the pipes of all of them, so a driver never finds a partly
    // configured set.
    if (!NT_SUCCESS(status)) {
        for (UsbInterface* iface : usb->interfaces) iface->dropPipes();
        return status;
    }
    usb->configured = true;
    // The result goes into the union member that matches the request; the pairs form reports
    // through MultiInterface, from which it also read its input.
    if (Params->Type == WdfUsbTargetDeviceSelectConfigTypeSingleInterface) {
        Params->Types.SingleInterface.ConfiguredUsbInterface = usb->interfaces[0]->usbHandle();
        Params->Types.SingleInterface.NumberConfiguredPipes =
            static_cast<UCHAR>(usb->interfaces[0]->pipes.size());
    } else {
        Params->Types.MultiInterface.NumberOfConfiguredInterfaces =
            static_cast<UCHAR>(usb->interfaces.size());
    }
    return STATUS_SUCCESS;
}

// Makes no PASSIVE_LEVEL check, unlike the calls that send something: it sends no request and only
// asks the controller for its counter.
NTSTATUS WdfUsbTargetDeviceRetrieveCurrentFrameNumber(WDFUSBDEVICE UsbDevice, PULONG CurrentFrameNumber) {
    auto* usb = UsbDevice::from(UsbDevice, "WdfUsbTargetDeviceRetrieveCurrentFrameNumber");
    if (usb == nullptr || CurrentFrameNumber == nullptr) return STATUS_INVALID_PARAMETER;
    simusb::HostController* bus = simusb::HostController::current();
    if (bus == nullptr || !bus->connected(usb->port)) return STATUS_NO_SUCH_DEVICE;
    *CurrentFrameNumber = bus->frameNumber();
    return STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                            PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                            PWDF_USB_CONTROL_SETUP_PACKET SetupPacket,
                                                            PWDF_MEMORY_DESCRIPTOR MemoryDescriptor,
                                                            PULONG BytesTransferred) {
    constexpr const char* place = "WdfUsbTargetDeviceSendControlTransferSynchronously";
    auto* usb = UsbDevice::from(UsbDevice, place);
    // Cleared before the parameter checks, so every failure leaves a count of 0 unless the send
    // itself reports one.
    if (BytesTransferred != nullptr) *BytesTransferred = 0;
    if (usb == nullptr || SetupPacket == nullptr) return STATUS_INVALID_PARAMETER;
    if (!wdfsim::atPassive(place)) return STATUS_INVALID_DEVICE_STATE;
    void* buffer = nullptr;
    ULONG length = 0;
    // Lengths above 0xFFFF are refused because wLength in a setup packet has only 16 bits.
    if (!wdfsim::resolveMemory(MemoryDescriptor, &buffer, &length) || length > 0xFFFF)
        return STATUS_INVALID_PARAMETER;
    ULONG_PTR information = 0;
    const NTSTATUS status = wdfsim::sendUsbSynchronously(*usb, Request, RequestOptions,
                                                         wdfsim::controlFormat(*SetupPacket, buffer, length),
                                                         false, &information, place);
    if (BytesTransferred != nullptr) *BytesTransferred = static_cast<ULONG>(information);
    return status;
}

NTSTATUS WdfUsbTargetDeviceSendUrbSynchronously(WDFUSBDEVICE UsbDevice, WDFREQUEST Request,
                                                PWDF_REQUEST_SEND_OPTIONS RequestOptions, PURB Urb) {
    constexpr const char* place = "WdfUsbTargetDeviceSendUrbSynchronously";
    auto* usb = UsbDevice::from(UsbDevice, place);
    if (usb == nullptr || Urb == nullptr) return STATUS_INVALID_PARAMETER;
    if (!wdfsim::atPassive(place)) return STATUS_INVALID_DEVICE_STATE;
    wdfsim::RequestFormat f;
    f.type = WdfRequestTypeUsb;
    f.urb = Urb;
    // startDeviceUrb measures the structure for the URB's function against this length, so a value
    // that is too small ends in an invalid-parameter completion.
    f.length = Urb->UrbHeader.Length;  // the URB's own statement of its size
    f.targetData[0] = static_cast<uintptr_t>(wdfsim::UsbSendKind::DeviceUrb);
    return wdfsim::sendUsbSynchronously(*usb, Request, RequestOptions, f, false, nullptr, place);
}

// Counts the interfaces found at creation, so it is valid before a configuration has been
// selected.
UCHAR WdfUsbTargetDeviceGetNumInterfaces(WDFUSBDEVICE UsbDevice) {
    auto* usb = UsbDevice::from(UsbDevice, "WdfUsbTargetDeviceGetNumInterfaces");
    return usb == nullptr ? 0 : static_cast<UCHAR>(usb->interfaces.size());
}

// The index is a position from 0 to the count minus 1, not the interface number in the descriptor;
// an index beyond the end gives null.
WDFUSBINTERFACE WdfUsbTargetDeviceGetInterface(WDFUSBDEVICE UsbDevice, UCHAR InterfaceIndex) {
    auto* usb = UsbDevice::from(UsbDevice, "WdfUsbTargetDeviceGetInterface");
    if (usb == nullptr || InterfaceIndex >= usb->interfaces.size()) return nullptr;
    return usb->interfaces[InterfaceIndex]->usbHandle();
}

// The USB device is itself an I/O target, so this returns another handle type for the same object,
// not a new object to delete.
WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE UsbDevice) {
    auto* usb = UsbDevice::from(UsbDevice, "WdfUsbTargetDeviceGetIoTarget");
    return usb == nullptr ? nullptr : usb->wdfHandle();
}
