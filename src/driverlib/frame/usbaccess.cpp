// User-mode raw USB access: descriptor reads, vendor and class control transfers and the driver-info
// record, over synchronous URBs on the device's control endpoint; the controller's loader requests
// only for senders that may load drivers. PASSIVE_LEVEL only.
#include <cstring>

#include "frame/usbdevice.h"

namespace QV::DRV {

namespace {

constexpr ULONG kControlHeaderSize = sizeof(tControlRequest);

// URB functions of a vendor or class request by [request type - 1][recipient].
constexpr USHORT kVendorOrClassFunction[2][4] = {
    {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT,
     URB_FUNCTION_CLASS_OTHER},
    {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
     URB_FUNCTION_VENDOR_OTHER},
};

bool descriptorFunction(ULONG nRecipient, USHORT* pFunction) {
    switch (nRecipient) {
        case eUsbRecipientDevice:
            *pFunction = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
            return true;
        case eUsbRecipientInterface:
            *pFunction = URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE;
            return true;
        case eUsbRecipientEndpoint:
            *pFunction = URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
            return true;
        default:
            return false;
    }
}

// The stack reports what it transferred; never more than the buffer it was given.
ULONG transferred(ULONG nReported, ULONG nBufferLength) {
    return nReported < nBufferLength ? nReported : nBufferLength;
}

const tDriverInfo kDriverInfo = {2, 3, {}};

}  // namespace

NTSTATUS USBDevice::getDescriptor(const tDescriptorRequest* pRequest, PVOID pBuffer, ULONG nLength,
                                  PULONG pnTransferred) {
    USHORT nFunction = 0;
    if (!descriptorFunction(pRequest->m_nRecipient, &nFunction)) return STATUS_INVALID_PARAMETER;

    URB urb;
    memset(&urb, 0, sizeof(urb));
    _URB_CONTROL_DESCRIPTOR_REQUEST& request = urb.UrbControlDescriptorRequest;
    request.Hdr.Function = nFunction;
    request.Hdr.Length = sizeof(request);
    request.TransferBuffer = pBuffer;
    request.TransferBufferLength = nLength;
    request.DescriptorType = pRequest->m_nDescriptorType;
    request.Index = pRequest->m_nDescriptorIndex;
    request.LanguageId = pRequest->m_nLanguageId;

    NTSTATUS status =
        WdfUsbTargetDeviceSendUrbSynchronously(m_hUsbDevice, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &urb);
    if (!NT_SUCCESS(status)) return status;
    if (pnTransferred != nullptr) *pnTransferred = transferred(request.TransferBufferLength, nLength);
    return STATUS_SUCCESS;
}

NTSTATUS USBDevice::sendVendorOrClassRequest(const tControlRequest* pHeader, PVOID pData,
                                             PULONG pnTransferred) {
    ULONG nType = pHeader->m_nRequestType;
    ULONG nRecipient = pHeader->m_nRecipient;
    if (nType < eUsbRequestTypeClass || nType > eUsbRequestTypeVendor || nRecipient > eUsbRecipientOther) {
        return STATUS_INVALID_PARAMETER;
    }

    URB urb;
    memset(&urb, 0, sizeof(urb));
    _URB_CONTROL_VENDOR_OR_CLASS_REQUEST& request = urb.UrbControlVendorClassRequest;
    request.Hdr.Function = kVendorOrClassFunction[nType - 1][nRecipient];
    request.Hdr.Length = sizeof(request);
    request.TransferFlags = USBD_SHORT_TRANSFER_OK;
    if (pHeader->m_nDirection != eUsbDirectionHostToDevice)
        request.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    request.TransferBuffer = pHeader->m_nLength != 0 ? pData : nullptr;
    request.TransferBufferLength = pHeader->m_nLength;
    request.Request = pHeader->m_nRequest;
    request.Value = pHeader->m_nValue;
    request.Index = pHeader->m_nIndex;
    request.RequestTypeReservedBits = 0;

    NTSTATUS status =
        WdfUsbTargetDeviceSendUrbSynchronously(m_hUsbDevice, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &urb);
    if (!NT_SUCCESS(status)) return status;
    if (pnTransferred != nullptr)
        *pnTransferred = transferred(request.TransferBufferLength, pHeader->m_nLength);
    return STATUS_SUCCESS;
}

namespace {

// A buffered request's lengths fit 32 bits; clamp rather than wrap if the framework says otherwise.
ULONG toUlong(size_t nLength) {
    return nLength > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(nLength);
}

NTSTATUS serveGetDescriptor(USBDevice& device, WDFREQUEST hRequest, ULONG* pnBytes) {
    PVOID pOutput = nullptr;
    size_t nOutput = 0;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(hRequest, 0, &pOutput, &nOutput);
    if (!NT_SUCCESS(status)) return status;
    PVOID pInput = nullptr;
    status = WdfRequestRetrieveInputBuffer(hRequest, sizeof(tDescriptorRequest), &pInput, nullptr);
    if (!NT_SUCCESS(status)) return status;
    // Input and output share one system buffer: take the record before anything is written.
    tDescriptorRequest record;
    memcpy(&record, pInput, sizeof(record));
    ULONG nLength = toUlong(nOutput);

    // The cached device descriptor is served without USB traffic; index and language are ignored.
    if (record.m_nRecipient == eUsbRecipientDevice &&
        record.m_nDescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        ULONG nCopy = nLength < sizeof(device.m_descDevice) ? nLength : sizeof(device.m_descDevice);
        memcpy(pOutput, &device.m_descDevice, nCopy);
        *pnBytes = nCopy;
        return STATUS_SUCCESS;
    }
    return device.getDescriptor(&record, pOutput, nLength, pnBytes);
}

// A request for the controller's loader: vendor request 0xA0 to any recipient, either way, or a
// vendor write whose data would land on the CPU control register. With them a caller rewrites
// the device's RAM and restarts its CPU as another device.
bool isLoaderRequest(const tControlRequest& header) {
    if (header.m_nRequestType != eUsbRequestTypeVendor) return false;
    if (header.m_nRequest == KORVA_USBACCESS_LOADER_REQUEST) return true;
    const ULONG nFirst = header.m_nValue;
    const ULONG nEnd = nFirst + header.m_nLength;  // 32 bits: no wrap
    return header.m_nDirection == eUsbDirectionHostToDevice &&
           nFirst <= KORVA_USBACCESS_CPU_CONTROL_ADDRESS && KORVA_USBACCESS_CPU_CONTROL_ADDRESS < nEnd;
}

// The loader is for those who may load drivers: a kernel-mode sender, or a thread whose token
// holds the privilege. The request is presented in its sender's context (a buffered control of the
// top-level driver), so the check sees the sender's thread.
bool requestorMayLoad(WDFREQUEST hRequest) {
    return SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE),
                                  WdfRequestGetRequestorMode(hRequest)) != FALSE;
}

NTSTATUS serveControlTransfer(USBDevice& device, WDFREQUEST hRequest, ULONG* pnBytes) {
    PVOID pInput = nullptr;
    size_t nInput = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(hRequest, kControlHeaderSize, &pInput, &nInput);
    if (!NT_SUCCESS(status)) return status;
    tControlRequest header;
    memcpy(&header, pInput, sizeof(header));
    if (isLoaderRequest(header) && !requestorMayLoad(hRequest)) return STATUS_ACCESS_DENIED;

    PVOID pData = nullptr;
    if (header.m_nDirection == eUsbDirectionHostToDevice) {
        // Only bytes the caller supplied go to the device.
        if (kControlHeaderSize + header.m_nLength > nInput) return STATUS_INVALID_BUFFER_SIZE;
        pData = static_cast<PUCHAR>(pInput) + kControlHeaderSize;
    } else {
        status = WdfRequestRetrieveOutputBuffer(hRequest, header.m_nLength, &pData, nullptr);
        if (!NT_SUCCESS(status)) return status;
    }
    return device.sendVendorOrClassRequest(&header, pData, pnBytes);
}

NTSTATUS serveDriverInfo(WDFREQUEST hRequest, ULONG* pnBytes) {
    PVOID pOutput = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(hRequest, sizeof(tDriverInfo), &pOutput, nullptr);
    if (!NT_SUCCESS(status)) return status;
    memcpy(pOutput, &kDriverInfo, sizeof(kDriverInfo));
    *pnBytes = sizeof(kDriverInfo);
    return STATUS_SUCCESS;
}

}  // namespace

void USBDevice::ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest, size_t nOutputBufferLength,
                                size_t nInputBufferLength, ULONG nIoControlCode) {
    ULONG nBytes = 0;
    NTSTATUS status;
    switch (nIoControlCode) {
        case IOCTL_USB_GET_DESCRIPTOR:
            status = serveGetDescriptor(*this, hRequest, &nBytes);
            break;
        case IOCTL_USB_CONTROL_TRANSFER:
            status = serveControlTransfer(*this, hRequest, &nBytes);
            break;
        case IOCTL_GET_DRIVER_INFO:
            status = serveDriverInfo(hRequest, &nBytes);
            break;
        default:
            Device::ioDeviceControl(hQueue, hRequest, nOutputBufferLength, nInputBufferLength,
                                    nIoControlCode);
            return;
    }
    // The byte count is what the caller's output buffer receives: a host-to-device transfer's
    // length can exceed it (even be sent with no output at all) and must not be copied back beyond it.
    size_t nInformation = nBytes < nOutputBufferLength ? nBytes : nOutputBufferLength;
    WdfRequestCompleteWithInformation(hRequest, status, NT_SUCCESS(status) ? nInformation : 0);
}

}  // namespace QV::DRV
