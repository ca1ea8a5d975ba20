// Generic USB device layer: USB target creation, cached descriptors and serial number, release,
// and opens. PASSIVE_LEVEL.
#include "frame/usbdevice.h"

#include <cstring>

#include "frame/debug.h"

namespace QV::DRV {

NTSTATUS USBDevice::prepareHardware(WDFCMRESLIST /*hResourcesRaw*/, WDFCMRESLIST /*hResourcesTranslated*/) {
    // The USB target is made once and lives with the device: a prepare after a stop for a resource
    // rebalance starts it again (release hardware stopped it) and keeps its descriptors.
    if (m_hUsbDevice != nullptr) {
        NTSTATUS status = WdfIoTargetStart(WdfUsbTargetDeviceGetIoTarget(m_hUsbDevice));
        if (!NT_SUCCESS(status))
            reportStatus(
                kCategoryUSBDevice,
                "QV::DRV::USBDevice::prepareHardware: IoTargetStart(UsbDevice) failed with status %X "
                "(%s)!\n",
                status);
        return status;
    }
    NTSTATUS status = WdfUsbTargetDeviceCreate(m_hDevice, WDF_NO_OBJECT_ATTRIBUTES, &m_hUsbDevice);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryUSBDevice,
            "QV::DRV::USBDevice::prepareHardware: UsbTargetDeviceCreate() failed with status %X (%s)!\n",
            status);
        m_hUsbDevice = nullptr;
        return status;
    }

    (void)readDeviceDescriptor();

    status = getConfigurationDescriptor(&m_pConfigDescriptor);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryUSBDevice,
            "QV::DRV::USBDevice::prepareHardware: getConfigurationDescriptor() failed with status %X (%s)!\n",
            status);
        return status;
    }
    return STATUS_SUCCESS;
}

// Works in two queries: the first, without a buffer, asks only for the string's length, the second
// fetches the characters, which are then converted to 8-bit text. Each early return leaves
// m_szSerialNumber all zero, which is how users of the field recognise a device without a usable
// serial number.
NTSTATUS USBDevice::readDeviceDescriptor() {
    memset(&m_descDevice, 0, sizeof(m_descDevice));
    // A read that finds no serial number leaves none, whatever an earlier read found.
    memset(m_szSerialNumber, 0, sizeof(m_szSerialNumber));
    WdfUsbTargetDeviceGetDeviceDescriptor(m_hUsbDevice, &m_descDevice);
    // String index 0 means in USB that the device has no such string, so no string request is
    // sent.
    if (m_descDevice.iSerialNumber == 0) return STATUS_SUCCESS;

    USHORT nCharacters = 0;
    NTSTATUS status = WdfUsbTargetDeviceQueryString(m_hUsbDevice, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, nullptr,
                                                    &nCharacters, m_descDevice.iSerialNumber, 0);
    // Rejects 32 characters or more before anything is copied. 31 characters still pass here but
    // are dropped by the size test further down, since as single-byte text they need 32 bytes with
    // the terminator.
    if (!NT_SUCCESS(status) || nCharacters >= kSerialNumberSize) return STATUS_SUCCESS;

    // The length comes from the device; the read below is bounded by this buffer whatever it says.
    WCHAR szWide[kSerialNumberSize] = {};
    status = WdfUsbTargetDeviceQueryString(m_hUsbDevice, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                           reinterpret_cast<PUSHORT>(szWide), &nCharacters,
                                           m_descDevice.iSerialNumber, 0);
    if (!NT_SUCCESS(status) || nCharacters >= kSerialNumberSize) return STATUS_SUCCESS;

    // The view is built by hand because szWide is a counted string here: Length comes from the
    // reported character count and not from a search for a terminator. 10 characters give a Length
    // of 20 bytes, with MaximumLength at 64.
    UNICODE_STRING wide;
    wide.Buffer = szWide;
    wide.Length = static_cast<USHORT>(nCharacters * sizeof(WCHAR));
    wide.MaximumLength = sizeof(szWide);
    // Size includes the terminator, so at most 30 characters are kept.
    if (RtlUnicodeStringToAnsiSize(&wide) < kSerialNumberSize) {
        ANSI_STRING ansi;
        ansi.Buffer = m_szSerialNumber;
        ansi.Length = 0;
        // One byte less than the array, so the conversion cannot reach the last element. The 31
        // bytes offered still hold the longest accepted result, 30 characters and a terminator.
        ansi.MaximumLength = kSerialNumberSize - 1;
        (void)RtlUnicodeStringToAnsiString(&ansi, &wide, FALSE);
        m_szSerialNumber[kSerialNumberSize - 1] = '\0';
    }
    return STATUS_SUCCESS;
}

// The usual two-step read: ask for the size, allocate, then fetch. The caller never frees the
// result; the memory object is deleted together with its parent, the USB target.
NTSTATUS USBDevice::getConfigurationDescriptor(PUCHAR* ppDescriptor) {
    USHORT nLength = 0;
    NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(m_hUsbDevice, nullptr, &nLength);
    // With a null buffer, STATUS_BUFFER_TOO_SMALL is the expected answer and means that nLength
    // now holds the needed size. Any other status ends the read before memory is allocated.
    if (status != STATUS_BUFFER_TOO_SMALL) {
        reportStatus(kCategoryUSBDevice,
                     "QV::DRV::USBDevice::getConfigurationDescriptor: "
                     "UsbTargetDeviceRetrieveConfigDescriptor() failed with status %X (%s)!\n",
                     status);
        return status;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = m_hUsbDevice;
    WDFMEMORY hMemory = nullptr;
    PVOID pBuffer = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPool, kPoolTag, nLength, &hMemory, &pBuffer);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryUSBDevice,
            "QV::DRV::USBDevice::getConfigurationDescriptor: MemoryCreate() failed with status %X (%s)!\n",
            status);
        return status;
    }
    *ppDescriptor = static_cast<PUCHAR>(pBuffer);

    // In: the buffer's size; out: the bytes delivered, never more than the buffer holds.
    USHORT nDelivered = nLength;
    status = WdfUsbTargetDeviceRetrieveConfigDescriptor(m_hUsbDevice, pBuffer, &nDelivered);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryUSBDevice,
                     "QV::DRV::USBDevice::getConfigurationDescriptor: "
                     "UsbTargetDeviceRetrieveConfigDescriptor() failed with status %X (%s)!\n",
                     status);
        return status;
    }
    // The smaller value is stored, so code walking the descriptor by this length stays inside the
    // allocation: with 200 bytes allocated and 180 delivered, the length is 180.
    m_nConfigDescriptorLength = nDelivered < nLength ? nDelivered : nLength;
    return STATUS_SUCCESS;
}

NTSTATUS USBDevice::releaseHardware(WDFCMRESLIST /*hResourcesTranslated*/) {
    if (m_hUsbDevice != nullptr) {
        WdfIoTargetStop(WdfUsbTargetDeviceGetIoTarget(m_hUsbDevice), WdfIoTargetCancelSentIo);
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
        WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_DECONFIG(&params);
        // The device is going away or being stopped; nothing to do if it refuses. The target itself
        // stays for a later prepare (it goes with the device).
        (void)WdfUsbTargetDeviceSelectConfig(m_hUsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    }
    return STATUS_SUCCESS;
}

// Completes the request on both paths, so the caller must not touch it afterwards. An empty name
// is an open of the device itself; a name such as "\x" has a Length of 4 bytes and is refused.
void USBDevice::fileCreate(WDFREQUEST hRequest, WDFFILEOBJECT hFileObject) {
    PUNICODE_STRING pName = WdfFileObjectGetFileName(hFileObject);
    bool bBelowDevice = pName != nullptr && pName->Length != 0;
    WdfRequestComplete(hRequest, bBelowDevice ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS);
}

void USBDevice::onContinuousRead(WDFUSBPIPE /*hPipe*/, WDFMEMORY /*hBuffer*/, size_t /*nBytesTransferred*/,
                                 LONGLONG /*nTimestamp*/) {}

}  // namespace QV::DRV
