// The protocol device's I/O control dispatcher, its request and file-object contexts and its
// device interface. The dispatcher runs in the parallel default queue at PASSIVE_LEVEL; the
// attribute operations at add-device.
#include "korva_events.h"

#include "korva/filecontext.h"
#include "korva/usbdevice_korva.h"
#include "korva/usbevents.h"

namespace QV::Korva {

namespace {

// Interface class under which applications find the device.
constexpr GUID kDeviceInterfaceGuid = {
    0x76A66953, 0x369C, 0x4D22, {0xA1, 0x89, 0xC6, 0xE4, 0x03, 0xD4, 0xA1, 0x9F}};

// A code of the same family that this device refuses.
constexpr ULONG kRefusedIoControlCode =
    CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(kRefusedIoControlCode == 0x8089201C);

}  // namespace

void USBDevice::initRequestAttributes(PWDF_OBJECT_ATTRIBUTES pAttributes) {
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(pAttributes, RequestContext);
}

void USBDevice::initFileObjectAttributes(PWDF_OBJECT_ATTRIBUTES pAttributes) {
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(pAttributes, FileContext);
}

const GUID* USBDevice::getDeviceInterfaceGUID() {
    return &kDeviceInterfaceGuid;
}

void USBDevice::ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest, size_t nOutputBufferLength,
                                size_t nInputBufferLength, ULONG nIoControlCode) {
    // The device runs firmware this object did not bring up; nothing is served until it is released.
    if (ReadBooleanNoFence(&m_bFirmwareUploaded)) {
        WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    // A request sent just before its handle was closed may be dispatched after the handle's
    // cleanup: nothing is started for a handle that is gone (a client registered or a command
    // queued now would outlive it).
    if (WDFFILEOBJECT hFileObject = WdfRequestGetFileObject(hRequest); hFileObject != nullptr) {
        FileContext* pFile = WdfObjectGet_FileContext(hFileObject);
        WdfSpinLockAcquire(m_hFileListLock);
        const bool bClosed = pFile != nullptr && pFile->m_bClosed;
        WdfSpinLockRelease(m_hFileListLock);
        if (bClosed) {
            WdfRequestComplete(hRequest, STATUS_FILE_CLOSED);
            return;
        }
    }

    switch (nIoControlCode) {
        case IOCTL_SET_EVENT_QUEUE_SIZE:
        case IOCTL_READ_EVENT:
        case IOCTL_CANCEL_EVENT_READS:
        case IOCTL_READ_EVENT_WITH_HEADER: {
            WDFFILEOBJECT hFileObject = WdfRequestGetFileObject(hRequest);
            FileContext* pFile = hFileObject != nullptr ? WdfObjectGet_FileContext(hFileObject) : nullptr;
            if (pFile == nullptr) {
                WdfRequestComplete(hRequest, STATUS_INVALID_PARAMETER);
                return;
            }
            WdfSpinLockAcquire(m_hFileListLock);
            pFile->ioDeviceControl(hRequest, nIoControlCode);
            WdfSpinLockRelease(m_hFileListLock);
            return;
        }
        case IOCTL_SEND_COMMAND:
            ioctlUSBMessage(hRequest);
            return;
        case IOCTL_SEND_MIDI:
            ioctlSendMIDI(hRequest);
            return;
        case IOCTL_INJECT_MIDI_INPUT:
            ioctlInjectMIDIInput(hRequest);
            return;
        case IOCTL_GET_DEVICE_INFO:
            ioctlGetDeviceInfo(hRequest);
            return;
        case kRefusedIoControlCode:
            WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_REQUEST);
            return;
        default:
            USBAudioDevice::ioDeviceControl(hQueue, hRequest, nOutputBufferLength, nInputBufferLength,
                                            nIoControlCode);
            return;
    }
}

}  // namespace QV::Korva
