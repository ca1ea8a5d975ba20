// Generic USB device layer: the framework USB target with its cached descriptors and serial number,
// pipes, the continuous reader, asynchronous writes, and user-mode raw USB access. Hardware
// operations at PASSIVE_LEVEL; pipe writes and the reader up to DISPATCH_LEVEL; the synchronous
// USB access operations at PASSIVE_LEVEL only.
#pragma once

#include "ntddk.h"
#include "usb.h"
#include "wdf.h"
#include "wdfusb.h"

#include "korva_usbaccess.h"

#include "frame/device.h"

namespace QV::DRV {

// Pipe kind asked of findPipe. Note the order: 0 is bulk.
enum tPipeType : ULONG {
    ePipeTypeBulk = 0,
    ePipeTypeIsochronous = 1,
    ePipeTypeControl = 2,
    ePipeTypeInterrupt = 3,
};

// What stopPipe and restartPipe act on: the pipe as its holder's first field. Holders with more
// state (the audio pipes) derive from it.
struct tPipeHolder {
    WDFUSBPIPE m_hPipe = nullptr;  // null when the pipe was not found
};

// Size of m_szSerialNumber, terminator included.
constexpr size_t kSerialNumberSize = 32;

class USBDevice : public Device {
  public:
    USBDevice() = default;
    ~USBDevice() override = default;

    // Creates the USB target and reads the device descriptor, serial number and configuration
    // descriptor. Selecting a configuration is left to the derived class. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
        prepareHardware(WDFCMRESLIST hResourcesRaw, WDFCMRESLIST hResourcesTranslated) override;
    // Stops the target's I/O, deconfigures the device and forgets the target. Always succeeds.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
        releaseHardware(WDFCMRESLIST hResourcesTranslated) override;
    // Serves the raw USB access codes; passes the rest to Device. PASSIVE_LEVEL (URBs are sent
    // synchronously).
    _IRQL_requires_(PASSIVE_LEVEL) void ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest,
                                                        size_t nOutputBufferLength, size_t nInputBufferLength,
                                                        ULONG nIoControlCode) override;
    // Opens of the device itself succeed; opens of a path below it are refused.
    _IRQL_requires_(PASSIVE_LEVEL) void fileCreate(WDFREQUEST hRequest, WDFFILEOBJECT hFileObject) override;

    // Slot 19: one completed read of a continuous reader. hBuffer belongs to the framework and is
    // valid only during the call; nTimestamp is the performance counter at completion. Up to
    // DISPATCH_LEVEL, must not block. The default ignores the data.
    _IRQL_requires_max_(DISPATCH_LEVEL) virtual void onContinuousRead(WDFUSBPIPE hPipe, WDFMEMORY hBuffer,
                                                                      size_t nBytesTransferred,
                                                                      LONGLONG nTimestamp);

    // Fills m_descDevice and, when the device has one of at most 30 characters, m_szSerialNumber.
    // A missing or unreadable serial number is not an error: always STATUS_SUCCESS. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS readDeviceDescriptor();
    // Reads the whole configuration descriptor into memory parented to m_hUsbDevice; stores its
    // address in *ppDescriptor and its length in m_nConfigDescriptorLength. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS getConfigurationDescriptor(PUCHAR* ppDescriptor);

    // PASSIVE_LEVEL; reports its own failure.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
        selectAlternateSetting(WDFUSBINTERFACE hInterface, UCHAR nSettingIndex);
    // First configured pipe of the interface with this endpoint address (direction bit included)
    // and kind; null when there is none or the kind is unknown. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] WDFUSBPIPE
        findPipe(WDFUSBINTERFACE hInterface, UCHAR nEndpointAddress, ULONG nPipeType);
    // One pending read of one maximum-size packet, delivered to onContinuousRead while the pipe's
    // target is started. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS preparePipeAsContinuousReader(WDFUSBPIPE hPipe);
    // Copies nLength bytes of pData into request-owned memory and sends them; the caller's buffer is
    // free on return. pfnCompletion (or, when null, a routine that only deletes the request) runs
    // once later when STATUS_SUCCESS is returned and never otherwise; the caller's routine must
    // delete the request. Up to DISPATCH_LEVEL.
    _IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
        writePipeAsync(WDFUSBPIPE hPipe, const void* pData, size_t nLength,
                       PFN_WDF_REQUEST_COMPLETION_ROUTINE pfnCompletion, WDFCONTEXT pContext);
    // PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS startPipe(WDFUSBPIPE hPipe);
    // Cancels what was sent on the pipe and resets it; nothing when the holder has no pipe.
    // PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) void stopPipe(tPipeHolder& holder);
    // As stopPipe, then starts the pipe again; STATUS_INVALID_HANDLE when the holder has no pipe.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS restartPipe(tPipeHolder& holder);

    // Synchronous descriptor read into pBuffer (nLength bytes); *pnTransferred (optional) receives
    // the bytes the device returned. PASSIVE_LEVEL only.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
        getDescriptor(const tDescriptorRequest* pRequest, PVOID pBuffer, ULONG nLength, PULONG pnTransferred);
    // Synchronous vendor or class request; pData holds pHeader->m_nLength bytes (in or out by the
    // header's direction). A short transfer is not an error: *pnTransferred receives its length.
    // PASSIVE_LEVEL only.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
        sendVendorOrClassRequest(const tControlRequest* pHeader, PVOID pData, PULONG pnTransferred);

    // Framework USB target; set from prepare-hardware to release-hardware, constant while started.
    WDFUSBDEVICE m_hUsbDevice = nullptr;
    // Copy read at prepare-hardware; all zero before. Kept after release.
    USB_DEVICE_DESCRIPTOR m_descDevice = {};
    // Whole configuration descriptor as the device returned it; memory parented to m_hUsbDevice.
    PUCHAR m_pConfigDescriptor = nullptr;
    USHORT m_nConfigDescriptorLength = 0;  // bytes
    // Serial-number string as 8-bit text, zero-terminated; all zero when the device has none.
    CHAR m_szSerialNumber[kSerialNumberSize] = {};
};

}  // namespace QV::DRV
