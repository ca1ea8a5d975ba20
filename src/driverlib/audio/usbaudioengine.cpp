// The streaming engine: start and stop (PASSIVE_LEVEL), the input and output request flow driven by
// input completions (DISPATCH_LEVEL), and the ring bookkeeping both share.
//
// Ring indexes (see isocusbrequestqueue.h): put advances only under m_hInputLock (or in start and
// stop, with nothing in flight); get advances from several contexts (output completions take no
// lock), and every completed or failed slot makes exactly one step of it.
#include <initializer_list>

#include "audio/usbaudiodevice.h"
#include "frame/debug.h"

namespace QV::DRV {

namespace {

// The status of a request scheduled outside the frames the host controller accepts: what the first
// request of a start gets when the start took too long. Not counted as an input error then.
constexpr USBD_STATUS kFirstRequestMissedFrame = USBD_STATUS_BAD_START_FRAME;

// A slot whose completion has been accounted for is made ready for its next use: an input slot is
// rebuilt as it is sent again, an output slot only reused, as every send lays it out anew. A slot
// that cannot be made ready keeps m_bPending, so the engine finds it unusable the next time round
// and halts; the next start rebuilds it.
void recycle(IsocUSBRequestQueue& queue, IsocUSBRequest& slot, bool bLaidOutWhenSent) {
    if (bLaidOutWhenSent)
        (void)queue.reuseRequest(slot);
    else
        (void)queue.recycleRequest(slot);
}

}  // namespace

bool USBAudioDevice::ringsQuiet() const {
    return !audioIn.m_queue.inFlight() && !audioOut.m_queue.inFlight();
}

void USBAudioDevice::resetRings() {
    for (USBAudioPipe* pPipe : {&audioIn, &audioOut}) {
        pPipe->m_queue.resetIndexes();
        WriteULongNoFence(&pPipe->m_nCompletions, 0);
    }
}

// --- state machine ---

void USBAudioDevice::halt() {
    // Set before the interlocked state change, whose full barrier makes sure that a context seeing
    // the halted state also sees the panic flag.
    WriteBooleanNoFence(&m_bPanic, TRUE);
    InterlockedExchange(&m_nStreamingState, eStreamingHalted);
}

// Starting a timer that is already queued only moves its due time, so a burst of failing slots
// does not pile up expiries.
void USBAudioDevice::armRecovery() {
    WdfTimerStart(m_hRecoveryTimer, kRecoveryDueTime);
}

void USBAudioDevice::haltOnSlot(IsocUSBRequestQueue& queue, IsocUSBRequest& slot) {
    halt();
    queue.advanceGet();
    recycle(queue, slot, &queue == &audioOut.m_queue);
    armRecovery();
}

bool USBAudioDevice::retireIfNotStreaming(IsocUSBRequestQueue& queue, IsocUSBRequest& slot) {
    if (!panic() && isStreamingOn()) return false;
    queue.advanceGet();
    recycle(queue, slot, &queue == &audioOut.m_queue);
    return true;
}

NTSTATUS USBAudioDevice::startAudioStreaming() {
    LONG nState = streamingState();
    if (nState == eStreamingStarting || nState == eStreamingRunning) return STATUS_SUCCESS;

    nState = InterlockedCompareExchange(&m_nStreamingState, eStreamingStarting, eStreamingStopped);
    if (nState != eStreamingStopped)
        return nState == eStreamingStarting || nState == eStreamingRunning ? STATUS_SUCCESS
                                                                           : STATUS_INVALID_DEVICE_STATE;

    waitForPendingRequests();

    WdfSpinLockAcquire(m_hClientLock);
    const bool bSuspended = ReadBooleanNoFence(&m_bSuspended) != FALSE;
    WdfSpinLockRelease(m_hClientLock);
    if (bSuspended) {
        InterlockedExchange(&m_nStreamingState, eStreamingStopped);
        return STATUS_INVALID_DEVICE_STATE;
    }

    WriteBooleanNoFence(&m_bPanic, FALSE);

    WdfSpinLockAcquire(m_hClientLock);
    const ULONG nWire = m_streamFormat.m_nWireFormat;
    m_mixBuffer.clear(nWire == eWireFormatKorva0 || nWire == eWireFormatKorva2 ? 1 : 0);
    WdfSpinLockRelease(m_hClientLock);

    const ULONG nPackets = m_bufferSizePreset.m_nUSBBufferMS * kPacketsPerMS;
    NTSTATUS status = STATUS_SUCCESS;
    auto fail = [this](NTSTATUS failure) {
        InterlockedExchange(&m_nStreamingState, eStreamingStopped);
        return failure;
    };

    // An open pipe starts from empty rings, restarted, with requests of the preset's length.
    auto startPipe = [&](USBAudioPipe& pipe, tStatusFormat restartFailure) {
        pipe.m_queue.resetIndexes();
        WriteULongNoFence(&pipe.m_nCompletions, 0);
        NTSTATUS pipeStatus = restartPipe(pipe);
        if (!NT_SUCCESS(pipeStatus)) {
            reportStatus(kCategoryAudio, restartFailure, pipeStatus);
            return pipeStatus;
        }
        // A slot left unusable by a failed rebuild since the last start (the halt it caused is
        // what brought the stream here) is rebuilt now, or the stream would halt on it again.
        return pipe.m_queue.setPacketsPerRequest(nPackets, m_hUsbDevice) &&
                       pipe.m_queue.rebuildUnusableSlots()
                   ? STATUS_SUCCESS
                   : STATUS_INSUFFICIENT_RESOURCES;
    };

    if (audioIn.m_hPipe != nullptr) {
        status = startPipe(
            audioIn,
            "QV::DRV::USBAudioDevice::startAudioStreaming: audioIn.restartPipe() failed with status "
            "%X (%s)!\n");
        if (!NT_SUCCESS(status)) return fail(status);
    }
    if (audioOut.m_hPipe != nullptr) {
        status = startPipe(
            audioOut,
            "QV::DRV::USBAudioDevice::startAudioStreaming: audioOut.restartPipe() failed with status "
            "%X (%s)!\n");
        if (!NT_SUCCESS(status)) return fail(status);
    }

    status = startAudioStreamingOnDevice(m_streamFormat);
    if (status != STATUS_SUCCESS) {
        reportStatus(
            kCategoryAudio,
            "QV::DRV::USBAudioDevice::startAudioStreaming: startAudioStreamingOnDevice() failed with "
            "status %X (%s)!\n",
            status);
        return fail(status);
    }

    ULONG nFrame = 0;
    status = WdfUsbTargetDeviceRetrieveCurrentFrameNumber(m_hUsbDevice, &nFrame);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryAudio,
            "QV::DRV::USBAudioDevice::startAudioStreaming: WdfUsbTargetDeviceRetrieveCurrentFrameNumber() "
            "failed with status %X (%s)!\n",
            status);
        return fail(status);
    }
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&m_nNextStartFrame),
                        LONG(nFrame + kFirstStartFrameLead));

    if (audioIn.m_hPipe != nullptr) {
        // Completions of the first requests may arrive while the rest are queued.
        WdfSpinLockAcquire(m_hInputLock);
        queueUSBAudioReadRequests(kInputRequestsInFlight);
        WdfSpinLockRelease(m_hInputLock);
    }

    // A halt during the queueing wins and is kept.
    InterlockedCompareExchange(&m_nStreamingState, eStreamingRunning, eStreamingStarting);
    return STATUS_SUCCESS;
}

NTSTATUS USBAudioDevice::stopAudioStreaming(bool bDeactivate) {
    LONG nState = streamingState();
    // An engine that is already halted returns here too, without stopping the pipes or
    // deactivating clients.
    if (nState == eStreamingStopped || nState == eStreamingHalted) return STATUS_SUCCESS;

    // Only a running engine can be stopped; a call that meets eStreamingStarting gets
    // STATUS_INVALID_DEVICE_STATE. The winner alone carries out the steps below.
    nState = InterlockedCompareExchange(&m_nStreamingState, eStreamingHalted, eStreamingRunning);
    if (nState != eStreamingRunning)
        return nState == eStreamingStopped || nState == eStreamingHalted ? STATUS_SUCCESS
                                                                         : STATUS_INVALID_DEVICE_STATE;

    // Halted before the pipes stop: the cancelled requests complete without being counted or
    // answered.
    const NTSTATUS result = stopAudioStreamingOnDevice();
    // The pipes are stopped even if the device refused its stop command; that failure is kept in
    // result and returned at the end.
    stopPipe(audioIn);
    stopPipe(audioOut);
    waitForPendingRequests();

    if (streamingState() != eStreamingHalted) return STATUS_INVALID_DEVICE_REQUEST;
    // The wait above is bounded and reports nothing, so the rings are checked here. On failure the
    // state stays halted, which keeps a new start from zeroing indexes that are still in use.
    if (!ringsQuiet()) {
        report(kCategoryAudio,
               "QV::DRV::USBAudioDevice::stopAudioStreaming: error stopping audio streaming!\n");
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    if (bDeactivate) {
        // serviceAudioClients walks the list and compares against m_nNumActiveClients under this
        // lock, so flags and count must change together.
        WdfSpinLockAcquire(m_hClientLock);
        bool bKSActive = false;
        for (KSClient* p = m_pClientListHead; p != nullptr; p = p->next) {
            if (p->type == eClientApplication)
                p->active = false;
            else if (p->type == eClientKS)
                bKSActive = p->active;
        }
        // Applications have all been switched off, so just the eClientKS client can remain: two
        // active applications plus an active eClientKS client go from 3 to 1. The count rests on
        // the last such entry in the list.
        m_nNumActiveClients = bKSActive ? 1 : 0;
        WdfSpinLockRelease(m_hClientLock);
    }

    // Must come before the state turns to stopped, because from then on another caller may claim a
    // start and fill the rings.
    resetRings();
    InterlockedCompareExchange(&m_nStreamingState, eStreamingStopped, eStreamingHalted);
    return result;
}

void USBAudioDevice::waitForPendingRequests() {
    LARGE_INTEGER interval;
    // U x 10 us, relative.
    interval.QuadPart = -LONGLONG(m_bufferSizePreset.m_nUSBBufferMS) * 100;
    for (IsocUSBRequestQueue* pQueue : {&audioIn.m_queue, &audioOut.m_queue}) {
        for (ULONG i = 0; i < 20 && pQueue->inFlight(); ++i)
            (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

// --- request flow ---

void USBAudioDevice::queueUSBAudioReadRequests(ULONG nCount) {
    if (!isStreamingOn() || panic() || nCount == 0) return;
    IsocUSBRequestQueue& queue = audioIn.m_queue;
    const ULONG nFrames = m_bufferSizePreset.m_nUSBBufferMS;

    for (ULONG i = 0; i < nCount; ++i) {
        if (queue.ringFull()) {
            report(kCategoryAudio,
                   "QV::DRV::USBAudioDevice::queueUSBAudioReadRequests: out of input requests\n");
            countError(m_nInputErrors);
            halt();
            continue;
        }
        IsocUSBRequest& slot = queue.putSlot();
        if (slot.m_bPending) {
            report(kCategoryAudio,
                   "QV::DRV::USBAudioDevice::queueUSBAudioReadRequests: out of usable input requests\n");
            countError(m_nInputErrors);
            halt();
            armRecovery();
            return;
        }
        slot.m_pUrb->StartFrame = ULONG(
            InterlockedExchangeAdd(reinterpret_cast<volatile LONG*>(&m_nNextStartFrame), LONG(nFrames)));
        slot.m_pUrb->ErrorCount = 0;
        slot.m_bPending = true;
        queue.advancePut();

        if (!WdfRequestSend(slot.m_hRequest, queue.m_hTarget, WDF_NO_SEND_OPTIONS)) {
            report(kCategoryAudio,
                   "QV::DRV::USBAudioDevice::queueUSBAudioReadRequests: error sending input request\n");
            countError(m_nInputErrors);
            haltOnSlot(queue, slot);
            return;
        }
    }
}

bool USBAudioDevice::queueUSBAudioWriteRequestFor(IsocUSBRequest& inputSlot) {
    if (!isStreamingOn() || panic()) return true;
    IsocUSBRequestQueue& queue = audioOut.m_queue;

    if (queue.ringFull()) {
        report(kCategoryAudio,
               "QV::DRV::USBAudioDevice::queueUSBAudioWriteRequestFor: out of output requests\n");
        countError(m_nOutputErrors);
        halt();
        return true;
    }
    IsocUSBRequest& slot = queue.putSlot();
    if (slot.m_bPending) {
        report(kCategoryAudio,
               "QV::DRV::USBAudioDevice::queueUSBAudioWriteRequestFor: out of usable output requests\n");
        countError(m_nOutputErrors);
        return false;
    }

    // The output packets carry as many frames as the input packets delivered; the ring caps each
    // packet at the slot's packet size. A slot the framework refuses to lay out is not sent and
    // stays unusable until the next start rebuilds it.
    if (!NT_SUCCESS(queue.formatRequestWithLayout(slot, inputSlot, m_streamFormat.m_nNumOutputChannels,
                                                  m_streamFormat.m_nNumInputChannels))) {
        slot.m_bPending = true;
        countError(m_nOutputErrors);
        return false;
    }
    // Input covered frames S .. S + U - 1; its answer starts 2 frames after that.
    slot.m_pUrb->StartFrame =
        inputSlot.m_pUrb->StartFrame + m_bufferSizePreset.m_nUSBBufferMS + kOutputFrameLag;
    slot.m_pUrb->ErrorCount = 0;

    if (isStreamingOn() && ReadULongNoFence(&audioIn.m_nCompletions) > kSilentOutputs) {
        const ULONG nBytesPerSample = m_streamFormat.m_nWireFormat == eWireFormatKorva0 ? 3 : 4;
        const ULONG nFrameBytes = nBytesPerSample * m_streamFormat.m_nNumOutputChannels;
        const ULONG nFrames = nFrameBytes != 0 ? slot.m_pUrb->TransferBufferLength / nFrameBytes : 0;
        if (!serviceAudioClients(slot, nFrames, &inputSlot)) {
            report(kCategoryAudio,
                   "QV::DRV::USBAudioDevice::queueUSBAudioWriteRequestFor: input data streaming error --> "
                   "panic\n");
            countError(m_nInputDataErrors);
            return false;
        }
    } else {
        USBAudioFormat::fillSilence(m_streamFormat.m_nWireFormat, m_streamFormat.m_nNumOutputChannels,
                                    audioOut.view(slot));
    }

    slot.m_bPending = true;
    queue.advancePut();
    if (WdfRequestSend(slot.m_hRequest, queue.m_hTarget, WDF_NO_SEND_OPTIONS)) return true;

    report(kCategoryAudio,
           "QV::DRV::USBAudioDevice::queueUSBAudioWriteRequestFor: error sending output request\n");
    countError(m_nOutputErrors);
    haltOnSlot(queue, slot);
    return false;
}

void USBAudioDevice::onUSBAudioReceived(IsocUSBRequest* pSlot, PWDF_REQUEST_COMPLETION_PARAMS pParams) {
    IsocUSBRequestQueue& queue = audioIn.m_queue;
    IsocUSBRequest& slot = *pSlot;

    if (retireIfNotStreaming(queue, slot)) return;
    if (!NT_SUCCESS(pParams->IoStatus.Status)) {
        // The first request of a start may miss its frame; that alone is not counted.
        if (!(ReadULongNoFence(&audioIn.m_nCompletions) == 0 &&
              slot.m_pUrb->Hdr.Status == kFirstRequestMissedFrame))
            countError(m_nInputErrors);
        haltOnSlot(queue, slot);
        return;
    }

    WdfSpinLockAcquire(m_hInputLock);
    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&audioIn.m_nCompletions));
    if (!queue.inFlight()) {
        WdfSpinLockRelease(m_hInputLock);
        report(kCategoryAudio, "QV::DRV::USBAudioDevice::onUSBAudioReceived:  no request pending????\n");
        return;
    }

    if (USBD_ERROR(slot.m_pUrb->Hdr.Status)) {
        countError(m_nInputErrors);
    } else if (slot.m_pUrb->TransferBufferLength != 0 && !panic()) {
        if (!queueUSBAudioWriteRequestFor(slot)) {
            haltOnSlot(queue, slot);
            WdfSpinLockRelease(m_hInputLock);
            return;
        }
    }

    // Completions arrive in order; one that does not is counted, and get still moves by one.
    if (&queue.getSlot() != &slot) countError(m_nInputErrors);
    queue.advanceGet();
    recycle(queue, slot, false);

    queueUSBAudioReadRequests(1);
    WdfSpinLockRelease(m_hInputLock);
}

void USBAudioDevice::onUSBAudioSent(IsocUSBRequest* pSlot, PWDF_REQUEST_COMPLETION_PARAMS pParams) {
    IsocUSBRequestQueue& queue = audioOut.m_queue;
    IsocUSBRequest& slot = *pSlot;

    if (retireIfNotStreaming(queue, slot)) return;
    if (!NT_SUCCESS(pParams->IoStatus.Status)) {
        countError(m_nOutputErrors);
        haltOnSlot(queue, slot);
        return;
    }

    InterlockedIncrement(reinterpret_cast<volatile LONG*>(&audioOut.m_nCompletions));
    if (!queue.inFlight()) {
        report(kCategoryAudio, "QV::DRV::USBAudioDevice::onUSBAudioSent:  no request pending????\n");
        return;
    }
    if (USBD_ERROR(slot.m_pUrb->Hdr.Status)) countError(m_nOutputErrors);
    // An output completion out of order is not an error; get still moves by one.
    queue.advanceGet();
    recycle(queue, slot, true);
}

VOID USBAudioDevice::forwardUSBAudioReceived(IsocUSBRequest* pSlot, PWDF_REQUEST_COMPLETION_PARAMS pParams,
                                             PVOID pContext) {
    // The cast is unchecked, so the context registered with the callback must be the
    // USBAudioDevice pointer itself.
    if (pContext != nullptr) static_cast<USBAudioDevice*>(pContext)->onUSBAudioReceived(pSlot, pParams);
}

VOID USBAudioDevice::forwardUSBAudioSent(IsocUSBRequest* pSlot, PWDF_REQUEST_COMPLETION_PARAMS pParams,
                                         PVOID pContext) {
    if (pContext != nullptr) static_cast<USBAudioDevice*>(pContext)->onUSBAudioSent(pSlot, pParams);
}

}  // namespace QV::DRV
