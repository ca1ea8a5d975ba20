// Recovery from a panic: the recovery timer (DISPATCH_LEVEL) waits for both rings to drain, then a
// work item (PASSIVE_LEVEL) returns the stream to stopped and starts it again for its clients.
#include "audio/usbaudiodevice.h"
#include "frame/debug.h"

namespace QV::DRV {

// Each tick ends in one of three ways: no panic means nothing to do, quiet rings hand over to a
// work item, and busy rings re-arm the timer until the retry limit.
VOID USBAudioDevice::DispatchUSBAudioPanicRecoveryTimer(WDFTIMER hTimer) {
    tUSBAudioDevicePtr* pContext = getUSBAudioDevicePtrContext(hTimer);
    USBAudioDevice* pDevice = pContext != nullptr ? pContext->m_pDevice : nullptr;
    if (pDevice == nullptr || !pDevice->panic()) return;

    if (pDevice->ringsQuiet()) {
        WDF_WORKITEM_CONFIG config;
        WDF_WORKITEM_CONFIG_INIT(&config, DispatchUSBAudioPanicRecoveryWorkItem);
        config.AutomaticSerialization = TRUE;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, tUSBAudioDevicePtr);
        // Parented to the device, so the framework deletes a leftover work item together with it.
        attributes.ParentObject = pDevice->m_hDevice;
        WDFWORKITEM hWorkItem = nullptr;
        NTSTATUS status = WdfWorkItemCreate(&config, &attributes, &hWorkItem);
        if (!NT_SUCCESS(status)) {
            reportStatus(
                kCategoryAudio,
                "QV::DRV::USBAudioDevice::DispatchUSBAudioPanicRecoveryTimer: WdfWorkItemCreate() failed "
                "with status %X (%s)!\n",
                status);
            return;
        }
        // The pointer must be set before the enqueue, because the callback may start on another
        // processor at once and returns early on null.
        getUSBAudioDevicePtrContext(hWorkItem)->m_pDevice = pDevice;
        WdfWorkItemEnqueue(hWorkItem);
        return;
    }

    // Requests still in flight: look again in 50 ms, about one second in all.
    if (++pDevice->m_nRecoveryRetries >= kMaxRecoveryRetries) {
        // At the limit the count restarts at zero and the timer is not re-armed here; the panic
        // flag stays as it is.
        pDevice->m_nRecoveryRetries = 0;
        return;
    }
    pDevice->armRecovery();
}

VOID USBAudioDevice::DispatchUSBAudioPanicRecoveryWorkItem(WDFWORKITEM hWorkItem) {
    tUSBAudioDevicePtr* pContext = getUSBAudioDevicePtrContext(hWorkItem);
    if (pContext == nullptr || pContext->m_pDevice == nullptr) return;
    pContext->m_pDevice->recoverFromPanic();
    WdfObjectDelete(hWorkItem);
}

void USBAudioDevice::recoverFromPanic() {
    // Time passes between enqueue and execution, so the flag is checked again; a second queued
    // item finds it cleared and leaves.
    if (!panic()) return;
    const LONG nState = streamingState();
    if (nState == eStreamingStarting || nState == eStreamingRunning) return;

    // Only a halted stream moves to stopped; the exchange leaves any other state alone, and the
    // check below then skips the restart.
    InterlockedCompareExchange(&m_nStreamingState, eStreamingStopped, eStreamingHalted);
    WriteBooleanNoFence(&m_bPanic, FALSE);
    m_nRecoveryRetries = 0;
    if (streamingState() != eStreamingStopped) return;

    bool bClientReset = false;
    WdfSpinLockAcquire(m_hClientLock);
    // While suspended no client is reset, so bClientReset stays false and nothing is started.
    if (!ReadBooleanNoFence(&m_bSuspended)) {
        for (KSClient* p = m_pClientListHead; p != nullptr; p = p->next) {
            if (!p->active) continue;
            resetClient(p);
            bClientReset = true;
        }
    }
    WdfSpinLockRelease(m_hClientLock);

    // Called after the release because holding the spin lock keeps the thread at DISPATCH_LEVEL.
    if (bClientReset) (void)startAudioStreaming();
}

}  // namespace QV::DRV
