// USBAudioDevice's construction, initialisation, ring and mix-buffer set-up, power hooks and
// destruction. Everything here runs at PASSIVE_LEVEL, serialised by PnP and power.
#include "audio/usbaudiodevice.h"

#include "audio/streamconfig.h"
#include "audio/streamsettings.h"
#include "frame/debug.h"

namespace QV::DRV {

USBAudioDevice::USBAudioDevice() {
    audioIn.m_queue.m_pfnCompletion = forwardUSBAudioReceived;
    audioIn.m_queue.m_pCompletionContext = this;
    audioOut.m_queue.m_pfnCompletion = forwardUSBAudioSent;
    audioOut.m_queue.m_pCompletionContext = this;
    // A lock that could not be created stays null; init refuses the device then.
    if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &m_hClientLock))) m_hClientLock = nullptr;
    if (!NT_SUCCESS(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &m_hInputLock))) m_hInputLock = nullptr;
}

USBAudioDevice::~USBAudioDevice() {
    m_mixBuffer.release();
    m_inputStage.release();
    // Created without a parent, so they would otherwise live until the driver unloads: two more
    // objects for every device that ever came and went.
    if (m_hInputLock != nullptr) WdfObjectDelete(m_hInputLock);
    if (m_hClientLock != nullptr) WdfObjectDelete(m_hClientLock);
}

NTSTATUS USBAudioDevice::init(PWDFDEVICE_INIT pDeviceInit) {
    WdfDeviceInitSetIoInCallerContextCallback(pDeviceInit, DispatchIoInCallerContext);
    NTSTATUS status = Device::init(pDeviceInit);
    if (!NT_SUCCESS(status)) return status;

    if (m_hClientLock == nullptr || m_hInputLock == nullptr) {
        report(kCategoryAudio, "QV::DRV::USBAudioDevice::init: spin lock missing!\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, DispatchUSBAudioPanicRecoveryTimer);
    config.Period = 0;
    config.AutomaticSerialization = TRUE;
    config.TolerableDelay = 10;  // ms

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, tUSBAudioDevicePtr);
    attributes.ParentObject = m_hDevice;
    attributes.ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;

    status = WdfTimerCreate(&config, &attributes, &m_hRecoveryTimer);
    if (!NT_SUCCESS(status)) {
        m_hRecoveryTimer = nullptr;
        report(kCategoryAudio,
               "QV::DRV::USBAudioDevice::init: WdfTimerCreate() failed with status status %X (%s)!\n",
               unsigned(status), getStatusName(status));
        return status;
    }
    getUSBAudioDevicePtrContext(m_hRecoveryTimer)->m_pDevice = this;
    return STATUS_SUCCESS;
}

bool USBAudioDevice::initUSBAudioStreaming(WDFUSBPIPE hInputPipe, WDFUSBPIPE hOutputPipe) {
    (void)resolveBufferSizePreset(m_bufferSizePreset, kDefaultPresetIndex, m_streamFormat.m_nSampleRate, 0);
    // Missing or unreadable settings keep the defaults just chosen.
    (void)loadSettings(m_hDevice, m_streamFormat, m_bufferSizePreset);
    const ULONG nPackets = m_bufferSizePreset.m_nUSBBufferMS * kPacketsPerMS;

    if (m_streamFormat.m_nWireFormat == eWireFormatNone || m_streamFormat.m_nNumOutputChannels == 0)
        return false;

    // Every output request answers an input completion, so input without an output ring would
    // have nowhere to go: a device that lacks the output endpoint streams nothing at all. A device
    // without the input endpoint keeps its output ring, and a start queues nothing. Either way
    // the device comes up (control channel, MIDI, events) and says why it does not stream.
    if (hOutputPipe == nullptr) {
        report(kCategoryAudio,
               hInputPipe == nullptr
                   ? "QV::DRV::USBAudioDevice::initUSBAudioStreaming: no isochronous input or "
                     "output endpoint: the device streams no audio\n"
                   : "QV::DRV::USBAudioDevice::initUSBAudioStreaming: no isochronous output "
                     "endpoint: the device streams no audio\n");
        hInputPipe = nullptr;
    } else if (hInputPipe == nullptr) {
        report(kCategoryAudio,
               "QV::DRV::USBAudioDevice::initUSBAudioStreaming: no isochronous input endpoint: the device "
               "streams no audio\n");
    }

    audioIn.m_hPipe = hInputPipe;
    audioOut.m_hPipe = hOutputPipe;

    auto packetSize = [](WDFUSBPIPE hPipe) {
        WDF_USB_PIPE_INFORMATION info;
        WDF_USB_PIPE_INFORMATION_INIT(&info);
        WdfUsbTargetPipeGetInformation(hPipe, &info);
        return info.MaximumPacketSize != 0 ? ULONG(info.MaximumPacketSize) : kDefaultAudioPacketSize;
    };

    if (hInputPipe != nullptr &&
        !audioIn.m_queue.init(kAudioRequestsPerPipe, packetSize(hInputPipe), nPackets, m_hUsbDevice,
                              hInputPipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK))
        return false;

    if (hOutputPipe != nullptr) {
        if (!audioOut.m_queue.init(kAudioRequestsPerPipe, packetSize(hOutputPipe), nPackets, m_hUsbDevice,
                                   hOutputPipe, USBD_SHORT_TRANSFER_OK)) {
            audioIn.m_queue.release();
            return false;
        }
        // Two or more active clients are mixed here; a mix buffer without arrays is never used, so
        // a device that cannot have one does not start.
        if (!m_mixBuffer.init(m_streamFormat.m_nNumOutputChannels, kMixBufferFrames)) {
            report(kCategoryAudio,
                   "QV::DRV::USBAudioDevice::initUSBAudioStreaming: m_mixBuffer.init() failed!\n");
            audioOut.m_queue.release();
            audioIn.m_queue.release();
            return false;
        }
    }
    // The input stage holds one transfer's input, decoded once and copied to every further client:
    // as many frames as the longest transfer of this pipe's packets can carry in the stream's format
    // and channel count. It only saves work: without it (a geometry no decoder takes, or pool
    // exhausted) every client decodes the input itself.
    if (hInputPipe != nullptr && m_streamFormat.m_nNumInputChannels != 0) {
        const ULONG nLongest = USBAudioFormat::maxInputFramesPerTransfer(
            m_streamFormat.m_nWireFormat, m_streamFormat.m_nNumInputChannels,
            kMaxUSBBufferMS * kPacketsPerMS * packetSize(hInputPipe));
        if (nLongest != 0) (void)m_inputStage.init(m_streamFormat.m_nNumInputChannels, nLongest + 1);
    }
    return true;
}

NTSTATUS USBAudioDevice::deviceD0Entry(WDF_POWER_DEVICE_STATE ePreviousState) {
    UNREFERENCED_PARAMETER(ePreviousState);
    WriteBooleanNoFence(&m_bSuspended, FALSE);
    return STATUS_SUCCESS;
}

NTSTATUS USBAudioDevice::deviceD0Exit(WDF_POWER_DEVICE_STATE eTargetState) {
    UNREFERENCED_PARAMETER(eTargetState);
    WdfSpinLockAcquire(m_hClientLock);
    WriteBooleanNoFence(&m_bSuspended, TRUE);
    WdfSpinLockRelease(m_hClientLock);
    return STATUS_SUCCESS;
}

NTSTATUS USBAudioDevice::selfManagedIoSuspend() {
    if (m_hRecoveryTimer != nullptr) WdfTimerStop(m_hRecoveryTimer, TRUE);

    WdfSpinLockAcquire(m_hClientLock);
    WriteBooleanNoFence(&m_bSuspended, TRUE);
    WdfSpinLockRelease(m_hClientLock);

    // A start on another thread (an I/O control that restarts the stream) that looked at the flag
    // before it was set runs to its end first: stopped half-way it would go on sending to a device
    // on its way to D3. Its commands are bounded by their time-outs; a second at most.
    LARGE_INTEGER interval;
    interval.QuadPart = -10000;  // 1 ms, relative
    for (ULONG i = 0; i < 1000 && streamingState() == eStreamingStarting; ++i)
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);

    if (isStreamingOn()) {
        NTSTATUS status = stopAudioStreaming(false);
        if (!NT_SUCCESS(status))
            reportStatus(
                kCategoryAudio,
                "QV::DRV::USBAudioDevice::selfManagedIoSuspend: stopAudioStreaming() failed with status "
                "%X (%s)!\n",
                status);
    }

    // The timer is stopped, so no recovery is pending any more. A stream left halted (by a panic,
    // or by a stop that found requests in flight) goes back to stopped once its rings are quiet,
    // so that resume can start it again; with requests still in flight it stays halted.
    if (streamingState() == eStreamingHalted) {
        waitForPendingRequests();
        if (ringsQuiet()) {
            resetRings();
            InterlockedCompareExchange(&m_nStreamingState, eStreamingStopped, eStreamingHalted);
        }
    }
    WriteBooleanNoFence(&m_bPanic, FALSE);
    m_nRecoveryRetries = 0;

    return USBDevice::selfManagedIoSuspend();
}

bool USBAudioDevice::selectWireFormatWhileStopped(ULONG nWireFormat) {
    WdfSpinLockAcquire(m_hClientLock);
    const bool bStopped = streamingState() == eStreamingStopped;
    if (bStopped) m_streamFormat.m_nWireFormat = nWireFormat;
    WdfSpinLockRelease(m_hClientLock);
    return bStopped;
}

void USBAudioDevice::releaseUSBAudioStreaming() {
    InterlockedExchange(&m_nStreamingState, eStreamingStopped);
    audioIn.m_queue.release();
    audioOut.m_queue.release();

    // No stream runs and the queues are stopped: nothing else reaches the list now.
    while (m_pClientListHead != nullptr) {
        KSClient* pClient = m_pClientListHead;
        m_pClientListHead = pClient->next;
        if (m_pClientListHead != nullptr) m_pClientListHead->prev = nullptr;
        freeClient(pClient);
    }
    m_pClientListTail = nullptr;
    m_nNumClients = 0;
    m_nNumActiveClients = 0;
}

NTSTATUS USBAudioDevice::selfManagedIoRestart() {
    if (m_pClientListHead != nullptr && m_nNumActiveClients != 0) (void)startAudioStreaming();
    return STATUS_SUCCESS;
}

}  // namespace QV::DRV
