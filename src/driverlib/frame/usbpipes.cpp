// Generic USB device layer: interface settings, pipe lookup, the continuous reader, asynchronous
// writes, and pipe start, stop and restart. Lookup and control at PASSIVE_LEVEL; the reader's
// completion and writes up to DISPATCH_LEVEL.
#include <cstring>

#include "frame/debug.h"
#include "frame/usbdevice.h"

namespace QV::DRV {

namespace {

// EvtUsbTargetPipeReadComplete of every continuous reader; the context is the USBDevice.
void onReaderComplete(WDFUSBPIPE hPipe, WDFMEMORY hBuffer, size_t nBytesTransferred, WDFCONTEXT pContext) {
    // Read before the virtual call, so the time the handler spends on the data does not shift the
    // timestamp.
    LARGE_INTEGER timestamp = KeQueryPerformanceCounter(nullptr);
    // The context is the pointer that preparePipeAsContinuousReader registered, so the USBDevice
    // must outlive the reader. The call is virtual and reaches the derived class's handler.
    static_cast<USBDevice*>(pContext)->onContinuousRead(hPipe, hBuffer, nBytesTransferred,
                                                        timestamp.QuadPart);
}

// Used when a writer gives no routine of its own: the request, and with it its memory, goes.
void onWriteCompleteDefault(WDFREQUEST hRequest, WDFIOTARGET /*hTarget*/,
                            PWDF_REQUEST_COMPLETION_PARAMS /*pParams*/, WDFCONTEXT /*pContext*/) {
    WdfObjectDelete(hRequest);
}

// The two enumerations number the kinds differently, so a cast would not do: ePipeTypeBulk is 0,
// which the framework uses for an invalid type. For an unknown kind *pType stays unset and the
// caller must not read it.
bool toFrameworkPipeType(ULONG nPipeType, WDF_USB_PIPE_TYPE* pType) {
    switch (nPipeType) {
        case ePipeTypeBulk:
            *pType = WdfUsbPipeTypeBulk;
            return true;
        case ePipeTypeIsochronous:
            *pType = WdfUsbPipeTypeIsochronous;
            return true;
        case ePipeTypeControl:
            *pType = WdfUsbPipeTypeControl;
            return true;
        case ePipeTypeInterrupt:
            *pType = WdfUsbPipeTypeInterrupt;
            return true;
        default:
            return false;
    }
}

}  // namespace

// The framework replaces the interface's pipe objects when a setting is selected. Handles obtained
// earlier from findPipe are stale after success and have to be looked up again.
NTSTATUS USBDevice::selectAlternateSetting(WDFUSBINTERFACE hInterface, UCHAR nSettingIndex) {
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS params;
    WDF_USB_INTERFACE_SELECT_SETTING_PARAMS_INIT_SETTING(&params, nSettingIndex);
    NTSTATUS status = WdfUsbInterfaceSelectSetting(hInterface, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryUSBDevice,
            "QV::DRV::USBDevice::selectAlternateSetting: UsbInterfaceSelectSetting() failed with status "
            "%X (%s)!\n",
            status);
    }
    return status;
}

// Sees only the pipes of the currently selected setting, so select the setting first. The returned
// handle is owned by the framework and is not to be deleted by the caller.
WDFUSBPIPE USBDevice::findPipe(WDFUSBINTERFACE hInterface, UCHAR nEndpointAddress, ULONG nPipeType) {
    WDF_USB_PIPE_TYPE eWanted;
    if (!toFrameworkPipeType(nPipeType, &eWanted)) return nullptr;

    BYTE nPipes = WdfUsbInterfaceGetNumConfiguredPipes(hInterface);
    for (BYTE i = 0; i < nPipes; ++i) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WDFUSBPIPE hPipe = WdfUsbInterfaceGetConfiguredPipe(hInterface, i, &info);
        // Address and kind must both match. The direction bit is part of the address: 0x81 finds
        // the IN endpoint 1 and not the OUT endpoint 0x01.
        if (hPipe != nullptr && info.EndpointAddress == nEndpointAddress && info.PipeType == eWanted)
            return hPipe;
    }
    return nullptr;
}

// Only configures the reader; no read is sent until the pipe's target is started, for instance by
// startPipe. The framework accepts this configuration once per pipe object.
NTSTATUS USBDevice::preparePipeAsContinuousReader(WDFUSBPIPE hPipe) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WdfUsbTargetPipeGetInformation(hPipe, &info);

    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, onReaderComplete, this, info.MaximumPacketSize);
    config.HeaderLength = 0;
    config.TrailerLength = 0;
    // Must be set explicitly, as 0 would select the framework's own default count. With a single
    // read, the next one is queued only after onContinuousRead returns, so a slow handler delays
    // the following packet.
    config.NumPendingReads = 1;
    config.BufferAttributes = WDF_NO_OBJECT_ATTRIBUTES;
    // Without a callback, the framework handles a failed read by itself: it resets the pipe and
    // restarts the reader, and this class is not told.
    config.EvtUsbTargetPipeReadersFailed = nullptr;
    NTSTATUS status = WdfUsbTargetPipeConfigContinuousReader(hPipe, &config);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryUSBDevice,
            "QV::DRV::USBDevice::preparePipeAsContinuousReader: UsbTargetPipeConfigContinuousReader() "
            "failed with status %X (%s)!\n",
            status);
        return status;
    }
    return STATUS_SUCCESS;
}

// Builds a fresh request for each write. Until the send succeeds this method owns the request and
// deletes it on each failure path; afterwards the completion routine owns it.
NTSTATUS USBDevice::writePipeAsync(WDFUSBPIPE hPipe, const void* pData, size_t nLength,
                                   PFN_WDF_REQUEST_COMPLETION_ROUTINE pfnCompletion, WDFCONTEXT pContext) {
    if (pData == nullptr || nLength == 0) return STATUS_INVALID_PARAMETER;

    WDFREQUEST hRequest = nullptr;
    NTSTATUS status = WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE, &hRequest);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryUSBDevice,
                     "QV::DRV::USBDevice::writePipeAsync: ::WdfRequestCreate() failed with status %X (%s)!\n",
                     status);
        return status;
    }

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Parenting the memory to the request ties their lifetimes together, so a single
    // WdfObjectDelete on the request releases both, here and in the completion routine.
    attributes.ParentObject = hRequest;
    WDFMEMORY hMemory = nullptr;
    PVOID pBuffer = nullptr;
    // Nonpaged memory is needed because the copy may run at DISPATCH_LEVEL, where a page fault
    // cannot be served.
    status = WdfMemoryCreate(&attributes, NonPagedPool, kPoolTag, nLength, &hMemory, &pBuffer);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryUSBDevice,
                     "QV::DRV::USBDevice::writePipeAsync: ::WdfMemoryCreate() failed with status %X (%s)!\n",
                     status);
        WdfObjectDelete(hRequest);
        return status;
    }
    memcpy(pBuffer, pData, nLength);

    status = WdfUsbTargetPipeFormatRequestForWrite(hPipe, hRequest, hMemory, nullptr);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryUSBDevice,
            "QV::DRV::USBDevice::writePipeAsync: ::WdfUsbTargetPipeFormatRequestForWrite() failed with "
            "status %X (%s)!\n",
            status);
        WdfObjectDelete(hRequest);
        return status;
    }

    // Has to be set before sending, since the request can complete before WdfRequestSend even
    // returns. After a successful send hRequest may already be deleted and must not be used here.
    WdfRequestSetCompletionRoutine(
        hRequest, pfnCompletion != nullptr ? pfnCompletion : onWriteCompleteDefault, pContext);
    if (WdfRequestSend(hRequest, WdfUsbTargetPipeGetIoTarget(hPipe), WDF_NO_SEND_OPTIONS))
        return STATUS_SUCCESS;

    // Not sent: no completion follows, so the request is ours to delete.
    status = WdfRequestGetStatus(hRequest);
    // The status is fetched first because the handle is invalid once the request is deleted.
    WdfObjectDelete(hRequest);
    return status;
}

NTSTATUS USBDevice::startPipe(WDFUSBPIPE hPipe) {
    return WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(hPipe));
}

// The stop waits until the cancelled requests have completed, so their completion routines have
// run before the reset is sent. The target stays stopped on return.
void USBDevice::stopPipe(tPipeHolder& holder) {
    if (holder.m_hPipe == nullptr) return;
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(holder.m_hPipe), WdfIoTargetCancelSentIo);
    // A pipe that cannot be reset is restarted (and reset) by restartPipe before its next use.
    (void)WdfUsbTargetPipeResetSynchronously(holder.m_hPipe, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS);
}

// The reset clears a halted endpoint and needs the pipe idle, hence stop, reset, start in this
// order. If the reset fails, the method returns with the target still stopped, and a later call
// can try again.
NTSTATUS USBDevice::restartPipe(tPipeHolder& holder) {
    if (holder.m_hPipe == nullptr) return STATUS_INVALID_HANDLE;
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(holder.m_hPipe), WdfIoTargetCancelSentIo);
    NTSTATUS status = WdfUsbTargetPipeResetSynchronously(holder.m_hPipe, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS);
    if (!NT_SUCCESS(status)) return status;
    return WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(holder.m_hPipe));
}

}  // namespace QV::DRV
