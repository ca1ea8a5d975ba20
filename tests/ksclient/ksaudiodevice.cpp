// The protocol-class stand-in on the real engine, for the streaming tests.
#include "ksaudiodevice.h"

#include <cstring>

#include "korvaclient.h"

namespace kstest {

// Brings a USB audio device up in framework order: prepareHardware selects the configuration,
// finds the pipes and connects the audio child, then each power-up starts the control reader,
// requests the features and waits for them before the device counts as ready. Control input
// arrives in onContinuousRead, which ends that wait or hands MIDI to the audio client. g_audio
// links a test to the device, and its pModel must be set before streaming starts or stops, because
// both slots call straight through it.
AudioWorld g_audio;

namespace {

struct RateCode {
    ULONG rate;
    uint8_t code;
    uint16_t factor;
};
// A rate missing here is refused with STATUS_INVALID_PARAMETER. The code goes to the model as it
// stands; the factor scales the packet size.
constexpr RateCode kRateCodes[] = {
    {44100, 0, 7}, {48000, 1, 7}, {88200, 4, 13}, {96000, 2, 14}, {192000, 3, 27}};

constexpr UCHAR kCodeFeatures = 0x01;
constexpr UCHAR kCodeMidiIn = 0x06;

}  // namespace

KsAudioDevice::~KsAudioDevice() {
    // A later instance may have taken the pointer over, so only the instance it names clears it.
    if (g_audio.pDevice == this) g_audio.pDevice = nullptr;
}

NTSTATUS KsAudioDevice::init(PWDFDEVICE_INIT pDeviceInit) {
    KeInitializeEvent(&m_evFeatures, NotificationEvent, FALSE);
    NTSTATUS status = USBAudioDevice::init(pDeviceInit);
    if (!NT_SUCCESS(status)) return status;
    return constructionStatus();
}

const GUID* KsAudioDevice::getDeviceInterfaceGUID() {
    return &korvaclient::kDeviceInterfaceGuid;
}

NTSTATUS KsAudioDevice::prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) {
    NTSTATUS status = USBDevice::prepareHardware(hRaw, hTranslated);
    if (!NT_SUCCESS(status)) return status;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(m_hUsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) return status;
    m_hInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
    // Must precede the pipe lookups, because an interface's pipes belong to the alternate setting
    // in effect.
    status = selectAlternateSetting(m_hInterface, 1);
    if (!NT_SUCCESS(status)) return status;
    m_controlIn.m_hPipe = findPipe(m_hInterface, 0x81, QV::DRV::ePipeTypeBulk);
    m_controlOut.m_hPipe = findPipe(m_hInterface, 0x01, QV::DRV::ePipeTypeBulk);
    if (m_controlIn.m_hPipe == nullptr || m_controlOut.m_hPipe == nullptr) return STATUS_INVALID_PARAMETER;
    status = preparePipeAsContinuousReader(m_controlIn.m_hPipe);
    if (!NT_SUCCESS(status)) return status;

    m_streamFormat = {g_audio.nSampleRate, QV::DRV::eWireFormatKorva2, 4, 4};
    if (!initUSBAudioStreaming(findPipe(m_hInterface, 0x82, QV::DRV::ePipeTypeIsochronous),
                               findPipe(m_hInterface, 0x06, QV::DRV::ePipeTypeIsochronous)))
        return STATUS_INSUFFICIENT_RESOURCES;
    // Comes last, so a failure in any earlier step returns before the child is connected.
    return connectToAudioMIDIDevice(*this);
}

NTSTATUS KsAudioDevice::releaseHardware(WDFCMRESLIST hTranslated) {
    InterlockedExchange(&m_nStreamingState, QV::DRV::eStreamingStopped);
    releaseAudioClient();
    while (m_pClientListHead != nullptr) {
        QV::DRV::KSClient* p = m_pClientListHead;
        m_pClientListHead = p->next;
        freeClient(p);
    }
    // The loop frees clients without going through unregisterClient, so the tail and both counts
    // are reset here.
    m_pClientListTail = nullptr;
    m_nNumClients = m_nNumActiveClients = 0;
    audioIn.m_queue.release();
    audioOut.m_queue.release();
    return USBDevice::releaseHardware(hTranslated);
}

NTSTATUS KsAudioDevice::deviceD0Entry(WDF_POWER_DEVICE_STATE ePrevious) {
    NTSTATUS status = USBAudioDevice::deviceD0Entry(ePrevious);
    if (NT_SUCCESS(status)) status = startPipe(m_controlIn.m_hPipe);
    if (!NT_SUCCESS(status)) return status;
    // Cleared before the write: the event stays set once signalled, and a signal from an earlier
    // power-up would end the wait before the new reply.
    KeClearEvent(&m_evFeatures);
    const UCHAR command = kCodeFeatures;
    status = writePipeAsync(m_controlOut.m_hPipe, &command, 1, nullptr, nullptr);
    if (!NT_SUCCESS(status)) return status;
    LARGE_INTEGER timeout;
    // A negative timeout is relative, in 100 ns units: 500 * 10,000 of them make 500 ms.
    timeout.QuadPart = -500 * 10'000;
    // STATUS_TIMEOUT passes NT_SUCCESS, so the result is compared with STATUS_SUCCESS itself.
    if (KeWaitForSingleObject(&m_evFeatures, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
        return STATUS_IO_TIMEOUT;
    if (setDeviceReady(true)) notifyClient();
    return STATUS_SUCCESS;
}

NTSTATUS KsAudioDevice::deviceD0Exit(WDF_POWER_DEVICE_STATE eTarget) {
    (void)setDeviceReady(false);
    WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(m_controlIn.m_hPipe), WdfIoTargetCancelSentIo);
    return USBAudioDevice::deviceD0Exit(eTarget);
}

void KsAudioDevice::fileCleanup(WDFFILEOBJECT hFileObject) {
    unregisterClient(hFileObject);
}

void KsAudioDevice::onContinuousRead(WDFUSBPIPE hPipe, WDFMEMORY hBuffer, size_t nBytes,
                                     LONGLONG nTimestamp) {
    size_t nSize = 0;
    const auto* p = static_cast<const UCHAR*>(WdfMemoryGetBuffer(hBuffer, &nSize));
    if (hPipe != m_controlIn.m_hPipe || nBytes > nSize || nBytes == 0) return;
    if (p[0] == kCodeFeatures) {
        // The copy is capped at the array and comes before the event is set, so the waiter in
        // deviceD0Entry finds the bytes in place. A shorter reply leaves the remaining bytes as
        // they were.
        std::memcpy(m_arrFeatures, p, nBytes < sizeof m_arrFeatures ? nBytes : sizeof m_arrFeatures);
        (void)KeSetEvent(&m_evFeatures, IO_NO_INCREMENT, FALSE);
    } else if (p[0] == kCodeMidiIn && nBytes > 3 && m_pClientCallback != nullptr) {
        // p[1] is the port, p[2] the claimed length, and the data starts at p[3]. A claim beyond
        // what arrived is cut: 6 bytes read with p[2] = 10 give n = 3.
        UCHAR n = p[2] <= nBytes - 3 ? p[2] : UCHAR(nBytes - 3);
        WdfSpinLockAcquire(m_hMidiCallbackLock);
        // Tested again because the callback may have gone between the first test and taking the
        // lock.
        if (m_pClientCallback != nullptr) m_pClientCallback->onMIDIInput(p[1], p + 3, n, nTimestamp);
        WdfSpinLockRelease(m_hMidiCallbackLock);
    }
}

NTSTATUS KsAudioDevice::startAudioStreamingOnDevice(const tStreamFormat& format) {
    for (const RateCode& r : kRateCodes) {
        if (r.rate != format.m_nSampleRate) continue;
        // At 48000 with 4 output channels this is 4 * 4 * 7 = 112.
        const uint16_t nPacketSize = uint16_t(4 * format.m_nNumOutputChannels * r.factor);
        return g_audio.pModel->audio().configure(r.code, nPacketSize) ? STATUS_SUCCESS
                                                                      : STATUS_INVALID_PARAMETER;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS KsAudioDevice::stopAudioStreamingOnDevice() {
    g_audio.pModel->audio().stop();
    return STATUS_SUCCESS;
}

bool KsAudioDevice::processKSClientAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer,
                                         ULONG nSampleRate, ULONG nFrames) {
    // A device that is not ready, or has no callback, reports success and leaves the buffers
    // untouched; only the callback can turn the result false.
    if (!m_bDeviceReady) return true;
    bool bResult = true;
    WdfSpinLockAcquire(m_hAudioCallbackLock);
    if (m_pClientCallback != nullptr)
        bResult = m_pClientCallback->processAudio(inBuffer, outBuffer, nSampleRate, nFrames);
    WdfSpinLockRelease(m_hAudioCallbackLock);
    return bResult;
}

void KsAudioDevice::writeMIDI(UCHAR nPort, const UCHAR* pData, ULONG nLength, LONGLONG nTimestamp) {
    writeMIDIThrough(*this, m_arrFeatures[QV::DRV::kFeatureMidiOutPorts], nPort, pData, nLength, nTimestamp);
}

void KsAudioDevice::sendMIDIToDevice(const UCHAR* pMessage, ULONG nLength) {
    (void)writePipeAsync(m_controlOut.m_hPipe, pMessage, nLength, nullptr, nullptr);
}

NTSTATUS audioDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return QV::DRV::driverEntryFor<KsAudioDriver>(pDriverObject, pRegistryPath);
}

}  // namespace kstest
