// The control channel of the protocol device class: plain and MIDI writes on the control-out pipe, internal
// commands with their awaited reply, the features read and the streaming command. Writes and waits at
// PASSIVE_LEVEL; asynchronous MIDI writes and reply matching up to DISPATCH_LEVEL.
#include <cstring>

#include "frame/debug.h"
#include "korva/usbdevice_korva.h"

namespace QV::Korva {

using QV::DRV::kCategoryKorva;
using QV::DRV::report;
using QV::DRV::reportStatus;

namespace {

// A device that stops taking data on the control-out pipe must not hold D0 entry, a streaming
// start or an application's thread for ever: the write is cancelled after kControlWriteTimeout and
// fails with STATUS_IO_TIMEOUT.
NTSTATUS writeSynchronously(WDFUSBPIPE hPipe, const UCHAR* pMessage, ULONG nLength) {
    WDF_MEMORY_DESCRIPTOR descriptor;
    // The write only reads the buffer; the framework's descriptor is not const-qualified.
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, const_cast<UCHAR*>(pMessage), nLength);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, -kControlWriteTimeout);
    return WdfUsbTargetPipeWriteSynchronously(hPipe, WDF_NO_HANDLE, &options, &descriptor, nullptr);
}

}  // namespace

NTSTATUS USBDevice::sendControlMessage(const UCHAR* pMessage, ULONG nLength) {
    NTSTATUS status = writeSynchronously(m_hControlOutPipe, pMessage, nLength);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryKorva,
                     "QV::Korva::USBDevice::sendControlMessage: UsbTargetPipeWriteSynchronously() failed "
                     "with status %X (%s)!\n",
                     status);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS USBDevice::sendMIDIMessage(const UCHAR* pMessage, ULONG nLength) {
    // The count is read after the increment, so racing writers may exceed the limit by a few; the limit
    // bounds memory, it is not a promise.
    LONG nInFlight = InterlockedIncrement(&m_nMIDIWritesInFlight);
    if (nInFlight < kMaxMIDIWritesInFlight) {
        NTSTATUS status = writePipeAsync(m_hControlOutPipe, pMessage, nLength, onMIDIWriteComplete, this);
        // Not started: the completion routine will not run to give the count back.
        if (!NT_SUCCESS(status)) InterlockedDecrement(&m_nMIDIWritesInFlight);
        return status;
    }

    // The synchronous write waits for the bus; above PASSIVE_LEVEL nothing may wait, so the message is
    // refused there and the caller's bytes are dropped rather than the processor stalled.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        InterlockedDecrement(&m_nMIDIWritesInFlight);
        return STATUS_DEVICE_BUSY;
    }
    NTSTATUS status = writeSynchronously(m_hControlOutPipe, pMessage, nLength);
    InterlockedDecrement(&m_nMIDIWritesInFlight);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryKorva,
                     "QV::Korva::USBDevice::sendMIDIMessage: UsbTargetPipeWriteSynchronously() failed with "
                     "status %X (%s)!\n",
                     status);
        return status;
    }
    return STATUS_SUCCESS;
}

void USBDevice::onMIDIWriteComplete(WDFREQUEST hRequest, WDFIOTARGET /*hTarget*/,
                                    PWDF_REQUEST_COMPLETION_PARAMS /*pParams*/, WDFCONTEXT pContext) {
    // The transfer's result is not looked at: MIDI output is not retried.
    if (pContext != nullptr) InterlockedDecrement(&static_cast<USBDevice*>(pContext)->m_nMIDIWritesInFlight);
    // The copied message is the request's child and goes with it.
    WdfObjectDelete(hRequest);
}

void USBDevice::setPending(UCHAR* pReply, size_t nCapacity, UCHAR nCommand) {
    // Stored whole, as the reader's unlocked first look may read them at any time.
    __atomic_store_n(&m_pReplyBuffer, pReply, __ATOMIC_RELAXED);
    m_nReplyLength = nCapacity;
    __atomic_store_n(&m_nPendingCommand, nCommand, __ATOMIC_RELAXED);
}

NTSTATUS USBDevice::sendInternalCommand(const UCHAR* pCommand, ULONG nLength, UCHAR* pReply,
                                        ULONG nReplyCapacity) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_hReplyLock, &oldIrql);
    setPending(pReply, nReplyCapacity, pCommand[0]);
    // A reply that came after an earlier command had given up must not complete this one.
    KeClearEvent(&m_evReply);
    KeReleaseSpinLock(&m_hReplyLock, oldIrql);

    auto clearPending = [this]() {
        KIRQL irql;
        KeAcquireSpinLock(&m_hReplyLock, &irql);
        setPending(nullptr, 0, 0);
        KeReleaseSpinLock(&m_hReplyLock, irql);
    };

    NTSTATUS status = sendControlMessage(pCommand, nLength);
    if (!NT_SUCCESS(status)) {
        clearPending();
        return status;
    }

    LARGE_INTEGER timeout;
    timeout.QuadPart = -kInternalReplyTimeout;
    status = KeWaitForSingleObject(&m_evReply, Executive, KernelMode, FALSE, &timeout);
    if (status == STATUS_SUCCESS) return STATUS_SUCCESS;  // matchInternalReply cleared the state

    reportStatus(
        kCategoryKorva,
        "QV::Korva::USBDevice::sendInternalCommand: KeWaitForSingleObject() failed with status %X (%s)!\n",
        status);
    // Once the lock is given back no late reply can reach the caller's buffer any more. One copied between
    // the end of the wait and here stays in the buffer and leaves the event set; the next command clears it.
    clearPending();
    return STATUS_IO_TIMEOUT;
}

bool USBDevice::matchInternalReply(const UCHAR* pPacket, size_t nLength) {
    if (pPacket == nullptr || nLength == 0) return false;
    // Unlocked first look: most packets are events and must not contend with the command path.
    if (__atomic_load_n(&m_pReplyBuffer, __ATOMIC_RELAXED) == nullptr ||
        pPacket[0] != __atomic_load_n(&m_nPendingCommand, __ATOMIC_RELAXED))
        return false;

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_hReplyLock, &oldIrql);
    if (m_pReplyBuffer == nullptr || pPacket[0] != m_nPendingCommand) {
        KeReleaseSpinLock(&m_hReplyLock, oldIrql);
        return false;
    }
    size_t nCopy = nLength < m_nReplyLength ? nLength : m_nReplyLength;
    memcpy(m_pReplyBuffer, pPacket, nCopy);
    setPending(nullptr, 0, 0);
    KeSetEvent(&m_evReply, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&m_hReplyLock, oldIrql);
    return true;
}

NTSTATUS USBDevice::readDeviceFeatures(tDeviceFeatures* pFeatures) {
    const UCHAR command[1] = {eCommandReadFeatures};
    return sendInternalCommand(command, sizeof(command), pFeatures->m_arrBytes, kDeviceFeaturesSize);
}

NTSTATUS USBDevice::startAudioStreamingOnDevice(const tStreamFormat& format) {
    UCHAR command[kStreamingCommandSize];
    if (!buildStartStreamingCommand(format, command)) return STATUS_INVALID_PARAMETER;

    UCHAR reply[kStreamingReplySize] = {0, 0};
    NTSTATUS status = sendInternalCommand(command, sizeof(command), reply, sizeof(reply));
    if (status != STATUS_SUCCESS) {
        report(
            kCategoryKorva,
            "QV::Korva::USBDevice::startAudioStreamingOnDevice: failed to configure device (Status %X (%s)\n",
            static_cast<unsigned>(status), QV::DRV::getStatusName(status));
        return status;
    }
    if (reply[0] == eCommandConfigureStreaming && reply[1] == kStreamingAccepted) return STATUS_SUCCESS;
    report(kCategoryKorva,
           "QV::Korva::USBDevice::startAudioStreamingOnDevice: failed to configure device, reply 0x%02X "
           "0x%02X\n",
           reply[0], reply[1]);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS USBDevice::stopAudioStreamingOnDevice() {
    UCHAR command[kStreamingCommandSize];
    buildStopStreamingCommand(command);
    UCHAR reply[kStreamingReplySize] = {0, 0};
    return sendInternalCommand(command, sizeof(command), reply, sizeof(reply));
}

tProtocolSnapshot USBDevice::protocolSnapshot() {
    tProtocolSnapshot s = {};
    s.m_bFirmwareUploaded = ReadBooleanNoFence(&m_bFirmwareUploaded);
    s.m_deviceFeatures = m_deviceFeatures;
    s.m_nMIDIWritesInFlight = ReadNoFence(&m_nMIDIWritesInFlight);
    s.m_nAllowedCommands = m_nAllowedCommands;
    KIRQL nOldIrql;
    KeAcquireSpinLock(&m_hReplyLock, &nOldIrql);
    s.m_bReplyPending = m_pReplyBuffer != nullptr;
    s.m_nPendingCommand = m_nPendingCommand;
    KeReleaseSpinLock(&m_hReplyLock, nOldIrql);
    return s;
}

}  // namespace QV::Korva
