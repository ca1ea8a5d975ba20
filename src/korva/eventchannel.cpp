// What the protocol device does with every packet of the control-in pipe, and the life of the open
// handles: open, cleanup, suspend and restart. The reader's path runs at up to DISPATCH_LEVEL and
// never waits; opens, cleanups, suspend and restart at PASSIVE_LEVEL.
#include "korva_events.h"

#include "korva/filecontext.h"
#include "korva/usbdevice_korva.h"
#include "korva/usbevents.h"

namespace QV::Korva {

void USBDevice::onContinuousRead(WDFUSBPIPE hPipe, WDFMEMORY hBuffer, size_t nBytesTransferred,
                                 LONGLONG nTimestamp) {
    if (hPipe != m_hControlInPipe || nBytesTransferred == 0) return;
    size_t nBufferSize = 0;
    auto* pPacket = static_cast<const UCHAR*>(WdfMemoryGetBuffer(hBuffer, &nBufferSize));
    if (pPacket == nullptr) return;
    // The count comes with the device's transfer: never trust it beyond the reader's buffer, nor
    // beyond what an event's 16-bit length can describe.
    if (nBytesTransferred > nBufferSize || nBytesTransferred - 1 > 0xFFFF) return;

    const tPacketClass eClass = classifyPacket(pPacket[0]);
    if (eClass == ePacketNone) return;
    if (matchInternalReply(pPacket, nBytesTransferred)) return;

    USBEventData event;
    event.m_nTimestamp = ULONG64(nTimestamp);
    event.m_nLength = USHORT(nBytesTransferred - 1);
    event.m_nStorage = kEventStoragePointer;
    event.m_nCode = pPacket[0];
    event.m_data.m_pData = pPacket + 1;
    dispatchEvent(event, eClass);
}

void USBDevice::dispatchEvent(const USBEventData& event, tPacketClass eRouting) {
    if (!m_bDeviceReady) return;

    // MIDI input for the audio driver: port, count, bytes; the count is cut to the bytes the
    // packet holds. The port goes on as the device sent it: the audio driver owns its ports.
    if (event.m_nCode == kEventMidiInput && event.m_nLength > 2 && m_pClientCallback != nullptr) {
        const UCHAR* pPayload = event.payload();
        if (pPayload != nullptr) {
            const UCHAR nPort = pPayload[0];
            UCHAR nCount = pPayload[1];
            if (nCount > event.m_nLength - 2) nCount = UCHAR(event.m_nLength - 2);
            WdfSpinLockAcquire(m_hMidiCallbackLock);
            if (m_pClientCallback != nullptr)
                m_pClientCallback->onMIDIInput(nPort, pPayload + 2, nCount, LONGLONG(event.m_nTimestamp));
            WdfSpinLockRelease(m_hMidiCallbackLock);
        }
    }

    if (eRouting == ePacketReply) {
        WDFREQUEST hRequest = nullptr;
        if (NT_SUCCESS(findPendingRequest(event.m_nCode, nullptr, &hRequest)))
            completeRequestWithEvent(hRequest, event, false);
        return;
    }

    // The list head is read under the lock only: a cleanup on an application's thread unlinks
    // handles meanwhile.
    if (eRouting == ePacketEvent) {
        WdfSpinLockAcquire(m_hFileListLock);
        for (FileContext* pFile = m_pFileListHead; pFile != nullptr; pFile = pFile->m_pNext)
            pFile->queueEvent(event);
        WdfSpinLockRelease(m_hFileListLock);
    }
}

NTSTATUS USBDevice::findPendingRequest(UCHAR nCode, WDFFILEOBJECT hFileObject, WDFREQUEST* phRequest) {
    return findPendingRequestInQueue(m_hRequestsQueue, nCode, hFileObject, phRequest);
}

void USBDevice::fileCreate(WDFREQUEST hRequest, WDFFILEOBJECT hFileObject) {
    PUNICODE_STRING pName = WdfFileObjectGetFileName(hFileObject);
    if (pName != nullptr && pName->Length != 0) {
        WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    FileContext* pFile = WdfObjectGet_FileContext(hFileObject);
    if (pFile == nullptr) {
        WdfRequestComplete(hRequest, STATUS_INVALID_PARAMETER);
        return;
    }
    pFile->m_pPrev = nullptr;
    pFile->m_pNext = nullptr;
    pFile->m_hNotifyQueue = nullptr;
    pFile->m_pEventHead = nullptr;
    pFile->m_pEventTail = nullptr;
    pFile->m_nNumEvents = 0;
    pFile->m_bActive = TRUE;
    pFile->m_bClosed = FALSE;
    pFile->m_nMaxEvents = 0;
    NTSTATUS status = pFile->init(hFileObject);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return;
    }

    WdfSpinLockAcquire(m_hFileListLock);
    pFile->m_pPrev = m_pFileListTail;
    if (m_pFileListTail != nullptr) {
        m_pFileListTail->m_pNext = pFile;
    } else {
        m_pFileListHead = pFile;
    }
    m_pFileListTail = pFile;
    WdfSpinLockRelease(m_hFileListLock);
    WdfRequestComplete(hRequest, STATUS_SUCCESS);
}

void USBDevice::fileCleanup(WDFFILEOBJECT hFileObject) {
    // Closed first: a control dispatched from now on is refused, so no client can be registered
    // for the handle after its client has gone.
    FileContext* pFile = WdfObjectGet_FileContext(hFileObject);
    if (pFile != nullptr) {
        WdfSpinLockAcquire(m_hFileListLock);
        pFile->m_bClosed = TRUE;
        pFile->m_bActive = FALSE;
        WdfSpinLockRelease(m_hFileListLock);
    }
    unregisterClient(hFileObject);

    if (pFile == nullptr) return;
    WdfSpinLockAcquire(m_hFileListLock);
    // A handle whose open failed was never linked.
    const bool bLinked = pFile->m_pPrev != nullptr || m_pFileListHead == pFile;
    if (bLinked) {
        pFile->clearEvents();
        if (pFile->m_pPrev != nullptr) {
            pFile->m_pPrev->m_pNext = pFile->m_pNext;
        } else {
            m_pFileListHead = pFile->m_pNext;
        }
        if (pFile->m_pNext != nullptr) {
            pFile->m_pNext->m_pPrev = pFile->m_pPrev;
        } else {
            m_pFileListTail = pFile->m_pPrev;
        }
        pFile->m_pPrev = nullptr;
        pFile->m_pNext = nullptr;
    }
    WdfSpinLockRelease(m_hFileListLock);
}

void USBDevice::fileClose(WDFFILEOBJECT /*hFileObject*/) {}

// Under the list's lock: handles are opened and closed on applications' threads.
bool USBDevice::hasOpenHandles() const {
    WdfSpinLockAcquire(m_hFileListLock);
    const bool bOpen = m_pFileListHead != nullptr;
    WdfSpinLockRelease(m_hFileListLock);
    return bOpen;
}

NTSTATUS USBDevice::selfManagedIoSuspend() {
    m_bDeviceReady = false;
    WdfIoQueuePurgeSynchronously(m_hRequestsQueue);

    // Every handle open now becomes inactive and loses its buffer at once, under the lock; reads
    // arriving from here on are refused.
    WdfSpinLockAcquire(m_hFileListLock);
    for (FileContext* pFile = m_pFileListHead; pFile != nullptr; pFile = pFile->m_pNext) {
        pFile->m_bActive = FALSE;
        pFile->clearEvents();
    }
    WdfSpinLockRelease(m_hFileListLock);

    // The purge waits, so it runs without the spin lock, one handle at a time: under the lock find
    // the oldest inactive handle whose notify queue still accepts requests, keep its queue alive
    // with a reference (a cleanup may unlink the handle and delete the queue meanwhile), purge it
    // outside the lock. A purged queue accepts nothing until restart, so each round retires one
    // handle and the walk ends; handles opened meanwhile are active and are left alone.
    for (;;) {
        WDFQUEUE hQueue = nullptr;
        WdfSpinLockAcquire(m_hFileListLock);
        for (FileContext* pFile = m_pFileListHead; pFile != nullptr; pFile = pFile->m_pNext) {
            if (pFile->m_bActive) continue;
            if ((WdfIoQueueGetState(pFile->m_hNotifyQueue, nullptr, nullptr) & WdfIoQueueAcceptRequests) == 0)
                continue;
            hQueue = pFile->m_hNotifyQueue;
            WdfObjectReference(hQueue);
            break;
        }
        WdfSpinLockRelease(m_hFileListLock);
        if (hQueue == nullptr) break;
        WdfIoQueuePurgeSynchronously(hQueue);
        WdfObjectDereference(hQueue);
    }

    // An event read just before the device was marked not ready may have been buffered meanwhile.
    WdfSpinLockAcquire(m_hFileListLock);
    for (FileContext* pFile = m_pFileListHead; pFile != nullptr; pFile = pFile->m_pNext)
        if (!pFile->m_bActive) pFile->clearEvents();
    WdfSpinLockRelease(m_hFileListLock);

    return USBAudioDevice::selfManagedIoSuspend();
}

NTSTATUS USBDevice::selfManagedIoRestart() {
    WdfSpinLockAcquire(m_hFileListLock);
    for (FileContext* pFile = m_pFileListHead; pFile != nullptr; pFile = pFile->m_pNext) {
        WdfIoQueueStart(pFile->m_hNotifyQueue);
        pFile->m_bActive = TRUE;
    }
    WdfSpinLockRelease(m_hFileListLock);
    WdfIoQueueStart(m_hRequestsQueue);
    return USBAudioDevice::selfManagedIoRestart();
}

}  // namespace QV::Korva
