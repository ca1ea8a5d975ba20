// Stream settings and status controls of application clients, the change notification and the
// error-counter reset. PASSIVE_LEVEL (the handlers call into the registry and may stop streaming);
// clearErrorCounters at any IRQL.
#include <cstring>

#include "korva_audioclient.h"
#include "korva_samplerates.h"

#include "audio/clientlist.h"
#include "audio/streamconfig.h"
#include "audio/streamsettings.h"
#include "audio/usbaudiodevice.h"

namespace QV::DRV {

namespace {

// Events notifyClients signals at most: they are collected into a fixed local array.
constexpr ULONG kMaxNotifiedClients = 32;
// Presets a client may choose through the control; the larger ones come only from the settings.
constexpr LONG kMaxRequestablePreset = 10;
// The largest custom m_nBufferSize setBufferSizePreset accepts: 65535 passes, 65536 is refused.
constexpr ULONG kMaxCustomBufferSize = 65535;

bool isRequestableSampleRate(ULONG nRate) {
    const tSampleRate* pRate = findSampleRate(nRate);
    return pRate != nullptr && pRate->m_bRequestable;
}

// The shift of the Korva2 decoder for a gain factor, or -1 for a factor it cannot apply.
LONG gainShift(ULONG nFactor) {
    // Only powers of two can be expressed as a shift: 8 gives 3 because 1 << 3 is 8, while 0, 3 or
    // 16 give -1, which setInputGain turns into STATUS_INVALID_PARAMETER.
    switch (nFactor) {
        case 1:
            return 0;
        case 2:
            return 1;
        case 4:
            return 2;
        case 8:
            return 3;
        default:
            return -1;
    }
}

// A code waiting to be read meets a new one: the same code stays, different codes become "all".
LONG combineChange(LONG nOld, ULONG nNew) {
    // A client that reads late must not miss a change. With eChangeBufferSize pending, a second
    // eChangeBufferSize leaves it alone, but eChangeAll on top of it, or the reverse order, yields
    // eChangeAll.
    return (nOld == eChangeNone || nOld == LONG(nNew)) ? LONG(nNew) : LONG(eChangeAll);
}

// Retrieves an output buffer of exactly nSize bytes for a fixed record; STATUS_BUFFER_TOO_SMALL
// below it.
NTSTATUS retrieveRecord(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nSize, PVOID* ppOutput) {
    if (nOutputBufferLength < nSize) return STATUS_BUFFER_TOO_SMALL;
    // A larger buffer is accepted too; callers write nSize bytes and report that length.
    return WdfRequestRetrieveOutputBuffer(hRequest, nSize, ppOutput, nullptr);
}

// Completes the request with a copy of a record read without side effects, or with the reason its
// output buffer cannot take the record.
template <typename T>
void completeWithRecord(WDFREQUEST hRequest, size_t nOutputBufferLength, const T& record) {
    PVOID pOutput = nullptr;
    NTSTATUS status = retrieveRecord(hRequest, nOutputBufferLength, sizeof(T), &pOutput);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return;
    }
    // The copy has to come before the completion, after which the request's buffer no longer
    // belongs to the driver.
    memcpy(pOutput, &record, sizeof(T));
    WdfRequestCompleteWithInformation(hRequest, STATUS_SUCCESS, sizeof(T));
}

}  // namespace

NTSTATUS USBAudioDevice::stopForNewSettings() {
    if (!isStreamingOn()) return STATUS_SUCCESS;
    const NTSTATUS status = stopAudioStreaming(true);
    // A stream still starting cannot be stopped; it goes on with the settings it was started
    // with, so the request fails and changes nothing. After any other result the stream is no
    // longer running (stopped, also when the device did not confirm the stop, or halted with
    // requests still in flight) and the settings may change.
    return status == STATUS_INVALID_DEVICE_STATE ? status : STATUS_SUCCESS;
}

void USBAudioDevice::setSampleRate(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                   size_t nInputBufferLength) {
    PVOID pInput = nullptr;
    NTSTATUS status = nInputBufferLength == sizeof(ULONG) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) status = WdfRequestRetrieveInputBuffer(hRequest, sizeof(ULONG), &pInput, nullptr);
    ULONG nRate = 0;
    if (NT_SUCCESS(status)) {
        memcpy(&nRate, pInput, sizeof(nRate));  // before the shared system buffer receives output
        if (!isRequestableSampleRate(nRate)) status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return;
    }

    ULONG nChange = eChangeNone;
    if (nRate != m_streamFormat.m_nSampleRate) {
        status = stopForNewSettings();
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(hRequest, status);
            return;
        }
        clearErrorCounters(0);
        m_streamFormat.m_nSampleRate = nRate;
        if (m_bufferSizePreset.m_nPresetIndex != kCustomBufferSize)
            (void)resolveBufferSizePreset(m_bufferSizePreset, m_bufferSizePreset.m_nPresetIndex, nRate,
                                          m_bufferSizePreset.m_nUSBBufferMS);
        nChange = eChangeAll;
    }

    PVOID pOutput = nullptr;
    if (nOutputBufferLength >= sizeof(tLatencyInfo) &&
        NT_SUCCESS(WdfRequestRetrieveOutputBuffer(hRequest, sizeof(tLatencyInfo), &pOutput, nullptr))) {
        tLatencyInfo info;
        getLatencyInfo(m_streamFormat, m_bufferSizePreset, info);
        memcpy(pOutput, &info, sizeof(info));
        WdfRequestCompleteWithInformation(hRequest, STATUS_SUCCESS, sizeof(info));
    } else {
        WdfRequestComplete(hRequest, STATUS_SUCCESS);
    }
    if (nChange != eChangeNone) notifyClients(nChange);
    saveSettings(m_hDevice, m_streamFormat, m_bufferSizePreset);
}

void USBAudioDevice::setBufferSizePreset(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                         size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    PVOID pInput = nullptr;
    NTSTATUS status =
        nInputBufferLength == sizeof(tBufferSizePreset) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
        status = WdfRequestRetrieveInputBuffer(hRequest, sizeof(tBufferSizePreset), &pInput, nullptr);
    tBufferSizePreset requested = {};
    if (NT_SUCCESS(status)) {
        memcpy(&requested, pInput, sizeof(requested));
        if (!resolveBufferSizePreset(requested, requested.m_nPresetIndex, m_streamFormat.m_nSampleRate,
                                     requested.m_nUSBBufferMS)) {
            status = STATUS_INVALID_PARAMETER;
        } else if (requested.m_nPresetIndex == kCustomBufferSize
                       ? requested.m_nBufferSize > kMaxCustomBufferSize
                       : requested.m_nPresetIndex > kMaxRequestablePreset) {
            status = STATUS_INVALID_PARAMETER_MIX;
        }
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return;
    }

    tBufferSizePreset& current = m_bufferSizePreset;
    const bool bSameLength = requested.m_nUSBBufferMS == current.m_nUSBBufferMS;
    const bool bUnchanged =
        requested.m_nPresetIndex == current.m_nPresetIndex && bSameLength &&
        (requested.m_nPresetIndex != kCustomBufferSize || requested.m_nBufferSize == current.m_nBufferSize);
    ULONG nChange = eChangeNone;
    if (bUnchanged) {
        current.m_nPresetIndex = requested.m_nPresetIndex;
    } else {
        status = stopForNewSettings();
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(hRequest, status);
            return;
        }
        clearErrorCounters(0);
        nChange = bSameLength ? eChangeBufferSize : eChangeAll;
        current = requested;
    }
    WdfRequestComplete(hRequest, STATUS_SUCCESS);
    if (nChange != eChangeNone) notifyClients(nChange);
    saveSettings(m_hDevice, m_streamFormat, m_bufferSizePreset);
}

// Works in two phases: under the client lock it posts the codes and collects referenced events,
// then after releasing the lock it restarts streaming and signals. Starting a stream waits at
// PASSIVE_LEVEL, which is impossible while a spin lock is held.
void USBAudioDevice::notifyClients(ULONG nChangeCode) {
    PKEVENT arrEvents[kMaxNotifiedClients];
    ULONG nEvents = 0;
    bool bKSClientActive = false;

    WdfSpinLockAcquire(m_hClientLock);
    for (KSClient* p = m_pClientListHead; p != nullptr && nEvents < kMaxNotifiedClients; p = p->next) {
        if (p->type == eClientApplication) {
            // Posted before the event is signalled, so a woken client finds its code. getChanges
            // takes the same lock, so it cannot clear the code between the read and the exchange
            // here.
            InterlockedExchange(&p->pendingChange, combineChange(p->pendingChange, nChangeCode));
            // A client without an event still has its code posted and can poll for it with
            // getChanges.
            if (p->changeEvent != nullptr) {
                // Held until signalled: an unregister meanwhile cannot free the event under us.
                ObfReferenceObject(p->changeEvent);
                arrEvents[nEvents++] = p->changeEvent;
            }
        } else if (p->type == eClientKS) {
            bKSClientActive = p->active;
        }
    }
    WdfSpinLockRelease(m_hClientLock);

    // stopAudioStreaming(true) deactivates application clients only, so a KSClient that was
    // playing remains active and needs its stream back. A halted stream is not eStreamingStopped
    // and is left to the recovery.
    if (bKSClientActive && streamingState() == eStreamingStopped) (void)startAudioStreaming();
    for (ULONG i = 0; i < nEvents; ++i) {
        KeSetEvent(arrEvents[i], EVENT_INCREMENT, FALSE);
        // Gives back the reference taken under the lock; the event may go away from here on.
        ObfDereferenceObject(arrEvents[i]);
    }
}

void USBAudioDevice::getChanges(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nInputBufferLength);
    WDFFILEOBJECT hFileObject = WdfRequestGetFileObject(hRequest);
    PVOID pOutput = nullptr;
    NTSTATUS status = hFileObject != nullptr
                          ? retrieveRecord(hRequest, nOutputBufferLength, sizeof(ULONG), &pOutput)
                          : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return;
    }
    WdfSpinLockAcquire(m_hClientLock);
    KSClient* pClient = findApplicationClient(hFileObject);
    const ULONG nChange = pClient != nullptr ? ULONG(InterlockedExchange(&pClient->pendingChange, 0)) : 0;
    WdfSpinLockRelease(m_hClientLock);
    memcpy(pOutput, &nChange, sizeof(nChange));
    WdfRequestCompleteWithInformation(hRequest, STATUS_SUCCESS, sizeof(nChange));
}

void USBAudioDevice::getLatency(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nInputBufferLength);
    tLatencyInfo info;
    getLatencyInfo(m_streamFormat, m_bufferSizePreset, info);
    completeWithRecord(hRequest, nOutputBufferLength, info);
}

void USBAudioDevice::getChannels(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nInputBufferLength);
    tChannelInfo info = {};
    info.m_nNumInputChannels = m_streamFormat.m_nNumInputChannels;
    info.m_nNumOutputChannels = m_streamFormat.m_nNumOutputChannels;
    // Reported whatever the wire format is.
    info.m_nFlags = kChannelInfoSamples24In32;
    completeWithRecord(hRequest, nOutputBufferLength, info);
}

void USBAudioDevice::getBufferSizePreset(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                         size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nInputBufferLength);
    // This is the preset as resolved, not the raw values a client sent.
    completeWithRecord(hRequest, nOutputBufferLength, m_bufferSizePreset);
}

// Read without the lock: each value may be one update old.
void USBAudioDevice::getStreamingStatus(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                        size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nInputBufferLength);
    tStreamingStatus info = {};
    // Read once, so that the test and the reported number agree.
    const ULONG nNumClients = ReadULongNoFence(&m_nNumClients);
    if (nNumClients != 0) {
        // Panic is tested first because halt() sets it before the state word changes, so the
        // stream may still look on for a moment. A stream halted without panic has state 4, and 4
        // & 3 is 0, so it reports eStatusStopped.
        info.m_nState = panic() ? eStatusHalted : isStreamingOn() ? eStatusStreaming : eStatusStopped;
        info.m_nNumClients = nNumClients;
    }
    // The counters are filled in even when there is no client and the state stays zero.
    info.m_nInputErrors = readCounter(m_nInputErrors);
    info.m_nOutputErrors = readCounter(m_nOutputErrors);
    info.m_nInputDataErrors = readCounter(m_nInputDataErrors);
    info.m_nClientUnderruns = readCounter(m_nClientUnderruns);
    completeWithRecord(hRequest, nOutputBufferLength, info);
}

// The flags are optional: no input means 0, which clears all four counters, 4 bytes are taken as
// flags, and other lengths are refused before anything is cleared.
void USBAudioDevice::resetCounters(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                   size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    ULONG nFlags = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (nInputBufferLength == sizeof(ULONG)) {
        PVOID pInput = nullptr;
        status = WdfRequestRetrieveInputBuffer(hRequest, sizeof(ULONG), &pInput, nullptr);
        if (NT_SUCCESS(status)) memcpy(&nFlags, pInput, sizeof(nFlags));
    } else if (nInputBufferLength != 0) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        clearErrorCounters(nFlags);
        if ((nFlags & eResetRestartRecovery) && panic()) {
            // Starting from 0 gives the recovery its full 20 timer runs again, the first one 50 ms
            // from now.
            m_nRecoveryRetries = 0;
            WdfTimerStart(m_hRecoveryTimer, kRecoveryDueTime);
        }
    }
    WdfRequestComplete(hRequest, status);
}

// Takes effect without stopping the stream. The gain is neither saved nor announced to other
// clients.
void USBAudioDevice::setInputGain(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                  size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    UNREFERENCED_PARAMETER(nInputBufferLength);
    PVOID pInput = nullptr;
    // The size is a minimum here: a longer input is accepted and its tail ignored.
    NTSTATUS status = WdfRequestRetrieveInputBuffer(hRequest, sizeof(tInputGainRequest), &pInput, nullptr);
    if (NT_SUCCESS(status)) {
        tInputGainRequest request;
        memcpy(&request, pInput, sizeof(request));
        const LONG nShift = gainShift(request.m_nFactor);
        // Both bounds are needed: the channel must exist in the current format, and it must also
        // fit the shift array, which does not grow with the channel count.
        if (request.m_nChannel >= m_streamFormat.m_nNumInputChannels ||
            request.m_nChannel >= kNumInputGainShifts || nShift < 0) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            // Read by the decoder under m_hClientLock; one word, taken from the next transfer on.
            InterlockedExchange(&m_arrInputGainShift[request.m_nChannel], nShift);
        }
    }
    WdfRequestComplete(hRequest, status);
}

void USBAudioDevice::clearErrorCounters(ULONG nFlags) {
    if (nFlags == 0)
        nFlags = eResetInputErrors | eResetOutputErrors | eResetInputDataErrors | eResetClientUnderruns;
    // The position in this array is the flag bit, so its order has to match the eReset values:
    // nFlags 5, binary 101, clears m_nInputErrors and m_nInputDataErrors.
    volatile ULONG* const arrCounters[] = {&m_nInputErrors, &m_nOutputErrors, &m_nInputDataErrors,
                                           &m_nClientUnderruns};
    // Completions may count errors at the same moment, hence the interlocked exchange. The four
    // counters are cleared one by one, not as a single step.
    for (ULONG i = 0; i < 4; ++i)
        if (nFlags & (1u << i)) InterlockedExchange(reinterpret_cast<volatile LONG*>(arrCounters[i]), 0);
}

}  // namespace QV::DRV
