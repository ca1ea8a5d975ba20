// The protocol device class through the framework's PnP and power events: construction, the commands queue,
// configuration and pipes, release of the hardware, D0 entry and exit, and the audio driver's hand-over. PnP
// and power at PASSIVE_LEVEL; processKSClientAudio at DISPATCH_LEVEL.
#include "korva/usbdevice_korva.h"

#include "audio/streamsettings.h"
#include "frame/debug.h"

namespace QV::Korva {

using QV::DRV::kCategoryKorva;
using QV::DRV::report;
using QV::DRV::reportStatus;

USBDevice::USBDevice() {
    KeInitializeSpinLock(&m_hReplyLock);
    KeInitializeEvent(&m_evReply, SynchronizationEvent, FALSE);
    // Checked by init: a lock that could not be created is never used.
    if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &m_hFileListLock))) m_hFileListLock = nullptr;
}

USBDevice::~USBDevice() {
    // Created without a parent, so it would otherwise live until the driver unloads. No handle's
    // cleanup reaches this object once it is destroyed.
    if (m_hFileListLock != nullptr) WdfObjectDelete(m_hFileListLock);
}

NTSTATUS USBDevice::init(PWDFDEVICE_INIT pDeviceInit) {
    NTSTATUS status = USBAudioDevice::init(pDeviceInit);
    if (!NT_SUCCESS(status)) return status;
    status = constructionStatus();
    if (!NT_SUCCESS(status)) return status;
    if (m_hFileListLock == nullptr) {
        report(kCategoryKorva, "QV::Korva::USBDevice::init: file list lock missing!\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.PowerManaged = WdfTrue;
    status = WdfIoQueueCreate(m_hDevice, &config, WDF_NO_OBJECT_ATTRIBUTES, &m_hRequestsQueue);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryKorva,
                     "QV::Korva::USBDevice::init: IoQueueCreate(RequestsQueue) failed with status %X (%s)!\n",
                     status);
        m_hRequestsQueue = nullptr;
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS USBDevice::prepareHardware(WDFCMRESLIST hResourcesRaw, WDFCMRESLIST hResourcesTranslated) {
    NTSTATUS status = QV::DRV::USBDevice::prepareHardware(hResourcesRaw, hResourcesTranslated);
    if (!NT_SUCCESS(status)) return status;

    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(m_hUsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryKorva,
                     "QV::Korva::USBDevice::prepareHardware: UsbTargetDeviceSelectConfig() failed with "
                     "status %X (%s)!\n",
                     status);
        return status;
    }
    m_hInterface = params.Types.SingleInterface.ConfiguredUsbInterface;

    status = selectAlternateSetting(m_hInterface, kStreamingSetting);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryKorva,
            "QV::Korva::USBDevice::prepareHardware: selectAlternateSetting() failed with status %X (%s)!\n",
            status);
        return status;
    }

    m_hControlInPipe = findPipe(m_hInterface, kEndpointControlIn, QV::DRV::ePipeTypeBulk);
    if (m_hControlInPipe == nullptr) {
        report(kCategoryKorva, "QV::Korva::USBDevice::prepareHardware: findPipe(0x81) failed!\n");
        return STATUS_INVALID_PARAMETER;
    }
    status = preparePipeAsContinuousReader(m_hControlInPipe);
    if (!NT_SUCCESS(status)) {
        report(kCategoryKorva,
               "QV::Korva::USBDevice::prepareHardware: preparePipeAsContinuousReader(0x81) failed!\n");
        return status;
    }

    m_hControlOutPipe = findPipe(m_hInterface, kEndpointControlOut, QV::DRV::ePipeTypeBulk);
    if (m_hControlOutPipe == nullptr) {
        report(kCategoryKorva, "QV::Korva::USBDevice::prepareHardware: findPipe(0x01) failed!\n");
        return STATUS_INVALID_PARAMETER;
    }

    WDFUSBPIPE hAudioOut = findPipe(m_hInterface, kEndpointAudioOut, QV::DRV::ePipeTypeIsochronous);
    WDFUSBPIPE hAudioIn = findPipe(m_hInterface, kEndpointAudioIn, QV::DRV::ePipeTypeIsochronous);
    if (!initUSBAudioStreaming(hAudioIn, hAudioOut)) {
        report(kCategoryKorva, "QV::Korva::USBDevice::prepareHardware: initUSBAudioStreaming() failed!\n");
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }

    return connectToAudioMIDIDevice(*this);
}

NTSTATUS USBDevice::releaseHardware(WDFCMRESLIST hResourcesTranslated) {
    QV::DRV::saveSettings(m_hDevice, m_streamFormat, m_bufferSizePreset);
    releaseUSBAudioStreaming();

    // Under both callback locks: the audio driver is told, its callback and the record's client dropped, and
    // its child device reported removed.
    releaseAudioClient();

    // The FileContext records belong to their file objects; only the links are dropped.
    m_pFileListHead = nullptr;
    m_pFileListTail = nullptr;
    m_hControlOutPipe = nullptr;
    m_hControlInPipe = nullptr;
    m_hInterface = nullptr;

    return QV::DRV::USBDevice::releaseHardware(hResourcesTranslated);
}

NTSTATUS USBDevice::deviceD0Entry(WDF_POWER_DEVICE_STATE ePreviousState) {
    (void)QV::DRV::USBAudioDevice::deviceD0Entry(ePreviousState);

    // A standard request first: the device's answer does not matter, only that it is addressed.
    WDF_USB_CONTROL_SETUP_PACKET packet;
    WDF_USB_CONTROL_SETUP_PACKET_INIT_GET_STATUS(&packet, BmRequestToDevice, 0);
    UCHAR status2[2] = {0, 0};
    WDF_MEMORY_DESCRIPTOR descriptor;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, status2, sizeof(status2));
    (void)WdfUsbTargetDeviceSendControlTransferSynchronously(m_hUsbDevice, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                                             &packet, &descriptor, nullptr);

    // The features reply arrives through the reader, so it must run first.
    NTSTATUS status = startPipe(m_hControlInPipe);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryKorva,
            "QV::Korva::USBDevice::deviceD0Entry: startPipe(ControlIn) failed with status %X (%s)!\n",
            status);
        return status;
    }

    status = readDeviceFeatures(&m_deviceFeatures);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryKorva,
            "QV::Korva::USBDevice::deviceD0Entry: readDeviceFeatures() failed with status %X (%s)!\n",
            status);
        stopControlInReader();
        return status;
    }

    status = uploadFirmware();
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryKorva,
                     "QV::Korva::USBDevice::deviceD0Entry: uploadFirmware() failed with status %X (%s)!\n",
                     status);
        stopControlInReader();
        return status;
    }

    bool bNotify = setDeviceReady(true);
    // An audio driver that registered while the device was not ready learns about it now.
    if (bNotify) notifyClient();
    return STATUS_SUCCESS;
}

// A failed D0 entry is followed by release hardware without a D0 exit, and the pipes go with the
// configuration there: the reader must not be running by then.
void USBDevice::stopControlInReader() {
    if (m_hControlInPipe != nullptr)
        WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(m_hControlInPipe), WdfIoTargetCancelSentIo);
}

NTSTATUS USBDevice::deviceD0Exit(WDF_POWER_DEVICE_STATE eTargetState) {
    (void)setDeviceReady(false);
    stopControlInReader();
    return USBAudioDevice::deviceD0Exit(eTargetState);
}

const tFirmwareImage* USBDevice::getFirmwareImage() {
    return nullptr;
}

bool USBDevice::processKSClientAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer,
                                     ULONG nSampleRate, ULONG nFrames) {
    if (!m_bDeviceReady) return true;
    bool bResult = true;
    WdfSpinLockAcquire(m_hAudioCallbackLock);
    if (m_pClientCallback != nullptr)
        bResult = m_pClientCallback->processAudio(inBuffer, outBuffer, nSampleRate, nFrames);
    WdfSpinLockRelease(m_hAudioCallbackLock);
    return bResult;
}

}  // namespace QV::Korva
