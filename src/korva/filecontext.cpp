// Per-handle event state: the notify queue, the bounded event buffer and the event I/O controls.
// init at PASSIVE_LEVEL; the rest with m_hFileListLock held (DISPATCH_LEVEL).
#include "korva/filecontext.h"

#include <cstring>

#include "korva_events.h"

#include "frame/debug.h"
#include "frame/pool.h"

namespace QV::Korva {

using QV::DRV::kCategoryKorva;
using QV::DRV::report;

// Called by fileCreate before the handle is linked into the device's list. On failure the open is
// completed with the returned status, so queueEvent never meets a listed handle without a queue.
NTSTATUS FileContext::init(WDFFILEOBJECT hFileObject) {
    if (hFileObject == nullptr) {
        report(kCategoryKorva, "QV::Korva::FileContext::init: NULL file object!\n");
        return STATUS_INVALID_PARAMETER;
    }
    WDFDEVICE hDevice = WdfFileObjectGetDevice(hFileObject);
    if (hDevice == nullptr) {
        report(kCategoryKorva, "QV::Korva::FileContext::init: NULL device object!\n");
        return STATUS_INVALID_PARAMETER;
    }

    WDF_IO_QUEUE_CONFIG config;
    // Manual dispatch leaves the reads parked here until queueEvent or abortWaitingReads retrieves
    // them; the framework never presents them to a callback.
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.PowerManaged = WdfUseDefault;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // A queue's default parent is the device. Without this line, each open would leave a queue
    // behind until the device itself goes.
    attributes.ParentObject = hFileObject;
    NTSTATUS status = WdfIoQueueCreate(hDevice, &config, &attributes, &m_hNotifyQueue);
    if (!NT_SUCCESS(status)) {
        m_hNotifyQueue = nullptr;
        report(kCategoryKorva,
               "QV::Korva::FileContext::init: IoQueueCreate(NotifyQueue) failed with 0x%08X!\n",
               unsigned(status));
        return status;
    }
    return STATUS_SUCCESS;
}

void FileContext::appendCopy(const USBEventData& event) {
    // When the buffer is full the newest event is lost and the older ones stay. With a maximum of
    // 2 and five events left from a larger setting, nothing is added until four have been read.
    // After an open the maximum is 0, so nothing is buffered until a size is set.
    if (m_nNumEvents >= m_nMaxEvents) return;
    // A copy is needed because the payload of an incoming event points into the reader's packet
    // buffer. If no copy can be made, the event is dropped without a report.
    USBEventData* pCopy = USBEventData::clone(event);
    if (pCopy == nullptr) return;
    pCopy->m_pPrev = m_pEventTail;
    pCopy->m_pNext = nullptr;
    if (m_pEventTail != nullptr) {
        m_pEventTail->m_pNext = pCopy;
    } else {
        m_pEventHead = pCopy;
    }
    m_pEventTail = pCopy;
    m_nNumEvents++;
}

void FileContext::queueEvent(const USBEventData& event) {
    // Buffered events are older than this one: it must wait behind them, not overtake them.
    if (m_pEventHead != nullptr) {
        appendCopy(event);
        return;
    }
    // One event answers all the reads that can be retrieved: with three waiting, each completes
    // with the same event and nothing is buffered.
    ULONG nCompleted = 0;
    for (;;) {
        WDFREQUEST hRead = nullptr;
        if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(m_hNotifyQueue, &hRead))) break;
        RequestContext* pContext = WdfObjectGet_RequestContext(hRead);
        // The read control stored the wanted form in the request's context, so reads with and
        // without header can share one queue.
        completeRequestWithEvent(hRead, event, pContext != nullptr && pContext->m_nValue != 0);
        nCompleted++;
    }
    if (nCompleted == 0) appendCopy(event);
}

void FileContext::clearEvents() {
    USBEventData* pEvent = m_pEventHead;
    while (pEvent != nullptr) {
        // The link is fetched first, since the entry may not be touched once it is freed.
        USBEventData* pNext = pEvent->m_pNext;
        QV::DRV::freePool(pEvent);
        pEvent = pNext;
    }
    // m_nMaxEvents is left alone, so a handle cleared by a suspend keeps its configured size.
    m_pEventHead = nullptr;
    m_pEventTail = nullptr;
    m_nNumEvents = 0;
}

ULONG FileContext::abortWaitingReads(NTSTATUS status) {
    ULONG nCompleted = 0;
    for (;;) {
        WDFREQUEST hRead = nullptr;
        if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(m_hNotifyQueue, &hRead))) return nCompleted;
        WdfRequestComplete(hRead, status);
        nCompleted++;
    }
}

// Runs with the file list lock held by the device's dispatcher. Each path either completes the
// request or hands it to the notify queue, exactly once.
void FileContext::ioDeviceControl(WDFREQUEST hRequest, ULONG nIoControlCode) {
    // A request sent just before the handle was closed may reach the driver after its cleanup. A
    // read forwarded now would wait in a queue nothing serves any more, and that queue goes with
    // the file object.
    if (m_bClosed) {
        WdfRequestComplete(hRequest, STATUS_FILE_CLOSED);
        return;
    }
    switch (nIoControlCode) {
        case IOCTL_SET_EVENT_QUEUE_SIZE: {
            PVOID pInput = nullptr;
            size_t nInput = 0;
            // The minimum of 1 only rules out empty input. Two bytes get past this call and are
            // refused by the size check below.
            NTSTATUS status = WdfRequestRetrieveInputBuffer(hRequest, 1, &pInput, &nInput);
            if (!NT_SUCCESS(status)) {
                WdfRequestComplete(hRequest, status);
                return;
            }
            ULONG nValue = 0;
            if (nInput < sizeof(nValue)) {
                WdfRequestComplete(hRequest, STATUS_INVALID_PARAMETER);
                return;
            }
            memcpy(&nValue, pInput, sizeof(nValue));
            // Zero is refused here; buffering is switched off through IOCTL_CANCEL_EVENT_READS
            // instead.
            if (nValue == 0 || nValue > kMaxEventQueueSize) {
                WdfRequestComplete(hRequest, STATUS_INVALID_PARAMETER);
                return;
            }
            // Events beyond a lowered maximum stay until they are read.
            m_nMaxEvents = nValue;
            WdfRequestComplete(hRequest, STATUS_SUCCESS);
            return;
        }

        case IOCTL_READ_EVENT:
        case IOCTL_READ_EVENT_WITH_HEADER: {
            // Suspend clears this flag before it purges the notify queues, so no new read can slip
            // in behind the purge.
            if (!m_bActive) {
                WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_STATE);
                return;
            }
            RequestContext* pContext = WdfObjectGet_RequestContext(hRequest);
            if (pContext == nullptr) {
                report(kCategoryKorva,
                       "QV::Korva::FileContext::ioDeviceControl: no request context available!\n");
                WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_REQUEST);
                return;
            }
            // Must be set before the request is forwarded, because queueEvent later picks the
            // reply form from it.
            pContext->m_nValue = nIoControlCode == IOCTL_READ_EVENT_WITH_HEADER ? 1 : 0;

            // The oldest buffered event answers the read at once. It is freed only after
            // completion, which still reads from it.
            if (USBEventData* pEvent = m_pEventHead) {
                completeRequestWithEvent(hRequest, *pEvent, pContext->m_nValue != 0);
                m_pEventHead = pEvent->m_pNext;
                if (m_pEventHead != nullptr) {
                    m_pEventHead->m_pPrev = nullptr;
                } else {
                    m_pEventTail = nullptr;
                }
                m_nNumEvents--;
                QV::DRV::freePool(pEvent);
                return;
            }

            // Once forwarding succeeds the request belongs to the queue and must not be touched
            // here.
            NTSTATUS status = WdfRequestForwardToIoQueue(hRequest, m_hNotifyQueue);
            if (!NT_SUCCESS(status)) {
                // A notify queue that is only stopped, with nothing of it in the driver's hands, is
                // the framework's own transient state and not worth a report.
                WDF_IO_QUEUE_STATE state = WdfIoQueueGetState(m_hNotifyQueue, nullptr, nullptr);
                if (!(status == STATUS_INVALID_DEVICE_REQUEST && WDF_IO_QUEUE_STOPPED(state))) {
                    report(
                        kCategoryKorva,
                        "QV::Korva::FileContext::ioDeviceControl: WdfRequestForwardToIoQueue() failed with "
                        "0x%08X!\n",
                        unsigned(status));
                }
                // A failed forward leaves the request with the driver, so it has to be completed
                // here or the caller would wait forever.
                WdfRequestComplete(hRequest, status);
            }
            return;
        }

        case IOCTL_CANCEL_EVENT_READS:
            (void)abortWaitingReads(STATUS_REQUEST_ABORTED);
            // Later events are dropped unless a read is waiting, until a new size is set; new
            // reads are still accepted.
            m_nMaxEvents = 0;
            clearEvents();
            WdfRequestComplete(hRequest, STATUS_SUCCESS);
            return;

        default:
            WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_REQUEST);
            return;
    }
}

}  // namespace QV::Korva
