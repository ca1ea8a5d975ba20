// The user-mode command, MIDI and device-information controls of the protocol device. PASSIVE_LEVEL
// in the parallel default queue; several may run at once.
#include <cstring>
#include <initializer_list>

#include "korva_events.h"

#include "frame/debug.h"
#include "frame/pool.h"
#include "korva/usbdevice_korva.h"
#include "korva/queuesearch.h"
#include "korva/usbevents.h"

namespace QV::Korva {

using QV::DRV::kCategoryKorva;
using QV::DRV::report;

namespace {

constexpr ULONG commandMask(std::initializer_list<int> commands) {
    ULONG nMask = 0;
    for (int c : commands) nMask |= 1UL << c;
    return nMask;
}

// Command bytes by what the device does with them; every other byte is refused.
constexpr ULONG kCommandsWithReply = commandMask({0, 1, 9, 13, 16, 18, 20});
constexpr ULONG kCommandsSendOnly = commandMask({5, 8, 11, 12, 14, 15, 17, 19});

bool isSameRequest(WDFREQUEST hRequest, const void* pContext) {
    return static_cast<const void*>(hRequest) == pContext;
}

// Takes exactly hRequest out of hQueue; false when it has left the queue already (cancelled or
// completed by a reply).
bool retrieveQueuedRequest(WDFQUEUE hQueue, WDFREQUEST hRequest) {
    WDFREQUEST hRetrieved = nullptr;
    return NT_SUCCESS(retrieveMatchingRequest(hQueue, isSameRequest, hRequest, &hRetrieved));
}

// Port, count and bytes of a MIDI control's input, checked against the buffer and the port count.
struct tMidiInput {
    UCHAR nPort;
    UCHAR nCount;
    const UCHAR* pBytes;
};

bool parseMidiInput(const UCHAR* pInput, size_t nInput, size_t nMinimum, UCHAR nPorts, tMidiInput* pMidi) {
    if (nInput < nMinimum) return false;
    pMidi->nPort = pInput[0];
    pMidi->nCount = pInput[1];
    pMidi->pBytes = pInput + 2;
    return pMidi->nPort < nPorts && pMidi->nCount <= nInput - 2 && pMidi->nCount <= kMaxMidiBytesPerMessage;
}

// The request's MIDI message, parsed as above; false when the request has been completed with the
// reason it carries none (its buffer's failure, or STATUS_INVALID_PARAMETER).
bool retrieveMidiInput(WDFREQUEST hRequest, size_t nMinimum, UCHAR nPorts, tMidiInput* pMidi) {
    PVOID pInput = nullptr;
    size_t nInput = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(hRequest, 1, &pInput, &nInput);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return false;
    }
    if (!parseMidiInput(static_cast<const UCHAR*>(pInput), nInput, nMinimum, nPorts, pMidi)) {
        WdfRequestComplete(hRequest, STATUS_INVALID_PARAMETER);
        return false;
    }
    return true;
}

}  // namespace

void USBDevice::ioctlUSBMessage(WDFREQUEST hRequest) {
    if (!m_bDeviceReady) {
        WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    PVOID pInput = nullptr;
    size_t nInput = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(hRequest, 1, &pInput, &nInput);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return;
    }
    const UCHAR nCommand = *static_cast<const UCHAR*>(pInput);
    const ULONG nBit = nCommand < 32 ? 1UL << nCommand : 0;
    if ((nBit & m_nAllowedCommands) == 0 || (nBit & (kCommandsWithReply | kCommandsSendOnly)) == 0) {
        WdfRequestComplete(hRequest, STATUS_INVALID_PARAMETER);
        return;
    }

    if ((nBit & kCommandsSendOnly) != 0) {
        WdfRequestComplete(hRequest, sendControlMessage(static_cast<const UCHAR*>(pInput), ULONG(nInput)));
        return;
    }

    RequestContext* pContext = WdfObjectGet_RequestContext(hRequest);
    if (pContext == nullptr) {
        report(kCategoryKorva, "QV::Korva::USBDevice::ioctlUSBMessage: no request context available!\n");
        WdfRequestComplete(hRequest, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    pContext->m_nValue = nCommand;
    // Once the request waits in the queue it may be completed at any time (reply, cancellation,
    // purge), and its buffer goes with it: the write sends a copy.
    auto* pMessage = static_cast<UCHAR*>(QV::DRV::allocatePool(nInput));
    if (pMessage == nullptr) {
        WdfRequestComplete(hRequest, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    memcpy(pMessage, pInput, nInput);
    // The reference keeps the request's object (not the request) until the write has ended: a
    // request cancelled meanwhile would otherwise leave its memory to the next request, whose
    // handle then equals this one.
    WdfObjectReference(hRequest);
    status = WdfRequestForwardToIoQueue(hRequest, m_hRequestsQueue);
    if (!NT_SUCCESS(status)) {
        QV::DRV::freePool(pMessage);
        WdfRequestComplete(hRequest, status);
        WdfObjectDereference(hRequest);
        return;
    }
    // From here only the request's handle is used again, to take it back out if the write fails.
    status = sendControlMessage(pMessage, ULONG(nInput));
    QV::DRV::freePool(pMessage);
    // Exactly this request, not merely the oldest of its handle with the same byte: that one may
    // be an earlier command still waiting for its own reply.
    if (!NT_SUCCESS(status) && retrieveQueuedRequest(m_hRequestsQueue, hRequest))
        WdfRequestComplete(hRequest, status);
    WdfObjectDereference(hRequest);
}

void USBDevice::ioctlSendMIDI(WDFREQUEST hRequest) {
    tMidiInput midi;
    if (!retrieveMidiInput(hRequest, 3, m_deviceFeatures.numMIDIOutPorts(), &midi)) return;
    UCHAR arrMessage[3 + kMaxMidiBytesPerMessage];
    arrMessage[0] = kEventMidiOutput;
    arrMessage[1] = midi.nPort;
    arrMessage[2] = midi.nCount;
    memcpy(arrMessage + 3, midi.pBytes, midi.nCount);
    WdfRequestComplete(hRequest, sendMIDIMessage(arrMessage, ULONG(midi.nCount) + 3));
}

void USBDevice::ioctlInjectMIDIInput(WDFREQUEST hRequest) {
    if (m_pClientCallback == nullptr) {
        WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    tMidiInput midi;
    if (!retrieveMidiInput(hRequest, 2, m_deviceFeatures.numMIDIInPorts(), &midi)) return;
    // While the device is not ready the bytes are dropped, as the device's own would be.
    if (m_bDeviceReady) {
        WdfSpinLockAcquire(m_hMidiCallbackLock);
        if (m_pClientCallback != nullptr)
            m_pClientCallback->onMIDIInput(midi.nPort, midi.pBytes, midi.nCount, 0);
        WdfSpinLockRelease(m_hMidiCallbackLock);
    }
    WdfRequestComplete(hRequest, STATUS_SUCCESS);
}

void USBDevice::ioctlGetDeviceInfo(WDFREQUEST hRequest) {
    PVOID pOutput = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(hRequest, sizeof(tDeviceInfo), &pOutput, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return;
    }
    tDeviceInfo info;
    memset(&info, 0, sizeof(info));
    info.m_nProductId = m_descDevice.idProduct;
    for (size_t i = 0; i < kDeviceInfoSerialChars && i < sizeof(m_szSerialNumber) && m_szSerialNumber[i] != 0;
         ++i)
        info.m_szSerialNumber[i] = m_szSerialNumber[i];
    memcpy(pOutput, &info, sizeof(info));
    WdfRequestCompleteWithInformation(hRequest, STATUS_SUCCESS, sizeof(info));
}

}  // namespace QV::Korva
