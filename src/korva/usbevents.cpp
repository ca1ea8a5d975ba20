// Event records: packet classes, pool copies, the record written into a read and the search of the
// waiting command requests. Up to DISPATCH_LEVEL, never waits.
#include "korva/usbevents.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "korva_events.h"

#include "frame/debug.h"
#include "frame/pool.h"
#include "korva/queuesearch.h"

namespace QV::Korva {

using QV::DRV::kCategoryKorva;
using QV::DRV::report;

// Codes 5 and 20 are listed because the range test in the default branch only covers 7 to 18. So
// 12 is a reply, while 19 and anything from 21 up are ignored.
tPacketClass classifyPacket(UCHAR nCode) {
    switch (nCode) {
        case 2:
        case 3:
        case 4:
        case 6:
            return ePacketEvent;
        case 0:
        case 1:
        case 5:
        case 20:
            return ePacketReply;
        default:
            return nCode >= 7 && nCode <= 18 ? ePacketReply : ePacketNone;
    }
}

const UCHAR* USBEventData::payload() const {
    if (m_nStorage == kEventStoragePointer) return m_data.m_pData;
    if (m_nStorage == kEventStorageEmbedded) return m_data.m_arrData;
    return nullptr;
}

USBEventData* USBEventData::clone(const USBEventData& event) {
    // The room never drops below the union's own size, because the constructor run below
    // initialises the whole object. A payload of 3 bytes gets 8 bytes, one of 20 gets 20.
    const size_t nRoom = event.m_nLength > sizeof(event.m_data) ? event.m_nLength : sizeof(event.m_data);
    const size_t nSize = offsetof(USBEventData, m_data) + nRoom;
    auto* pCopy = static_cast<USBEventData*>(QV::DRV::allocatePool(nSize));
    if (pCopy == nullptr) {
        report(kCategoryKorva, "QV::Korva::USBEventData::clone: out of memory!\n");
        return nullptr;
    }
    // A copy of a copy carries its embedded bytes along; a packet's payload is taken from the
    // reader's buffer. A pointer event without payload pointer copies no bytes.
    const UCHAR* pSource = event.payload();
    // Construction has to precede the assignments, since its initialisers would overwrite them. It
    // also leaves both links null: the copy belongs to no list, even if the source is linked into
    // one.
    new (pCopy) USBEventData();
    pCopy->m_nTimestamp = event.m_nTimestamp;
    pCopy->m_nLength = event.m_nLength;
    pCopy->m_nCode = event.m_nCode;
    pCopy->m_nStorage = kEventStorageEmbedded;
    // Computed from the start of the allocation, as the payload may run past the 8 declared bytes
    // of m_arrData.
    auto* pRoom = reinterpret_cast<UCHAR*>(pCopy) + offsetof(USBEventData, m_data);
    memset(pRoom, 0, nRoom);
    if (pSource != nullptr && event.m_nLength != 0) memcpy(pRoom, pSource, event.m_nLength);
    return pCopy;
}

size_t fillRequest(PVOID pBuffer, size_t nCapacity, const USBEventData& event, bool bWithHeader) {
    auto* pOut = static_cast<UCHAR*>(pBuffer);
    // A payload of 2 bytes makes a record of 3 bytes, or 19 with the 16-byte header.
    const size_t nRecord = size_t(event.m_nLength) + 1 + (bWithHeader ? sizeof(tEventHeader) : 0);
    const size_t n = nCapacity < nRecord ? nCapacity : nRecord;
    size_t nRemaining = n;
    size_t nPosition = 0;

    // A field that does not fit whole is left out and what follows moves up.
    auto put = [&](const void* pField, size_t nSize) {
        if (nRemaining < nSize) return false;
        memcpy(pOut + nPosition, pField, nSize);
        nPosition += nSize;
        nRemaining -= nSize;
        return true;
    };

    if (bWithHeader) {
        const uint32_t nVersion = 1;
        const uint32_t nLength = uint32_t(event.m_nLength) + 1;
        // The length is tried only after the version went in, the timestamp in either case. With
        // 10 bytes of room for an event with payload, version and length take 8, the timestamp is
        // skipped, the code byte lands at offset 8 and one payload byte at 9.
        if (put(&nVersion, sizeof(nVersion))) (void)put(&nLength, sizeof(nLength));
        (void)put(&event.m_nTimestamp, sizeof(event.m_nTimestamp));
    }
    (void)put(&event.m_nCode, 1);
    if (nRemaining == 0) return n;

    const UCHAR* pPayload = event.payload();
    if (pPayload == nullptr) {
        report(kCategoryKorva, "QV::Korva::USBDevice::fillRequest: invalid event data!\n");
        return n - nRemaining;
    }
    // nRemaining <= m_nLength here: n never exceeds the record.
    memcpy(pOut + nPosition, pPayload, nRemaining < event.m_nLength ? nRemaining : event.m_nLength);
    return n;
}

void completeRequestWithEvent(WDFREQUEST hRequest, const USBEventData& event, bool bWithHeader) {
    PVOID pBuffer = nullptr;
    size_t nCapacity = 0;
    NTSTATUS status = WdfRequestRetrieveOutputBuffer(hRequest, 0, &pBuffer, &nCapacity);
    if (status == STATUS_BUFFER_TOO_SMALL) {
        WdfRequestCompleteWithInformation(hRequest, STATUS_SUCCESS, 0);
        return;
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(hRequest, status);
        return;
    }
    // A packet of its code byte alone is a record of that byte (after the header, if asked for).
    WdfRequestCompleteWithInformation(hRequest, STATUS_SUCCESS,
                                      fillRequest(pBuffer, nCapacity, event, bWithHeader));
}

namespace {

struct tPendingMatch {
    UCHAR m_nCode;                // the command byte sought
    WDFFILEOBJECT m_hFileObject;  // the handle sought, or null for any
};

bool isPendingMatch(WDFREQUEST hRequest, const void* pContext) {
    const tPendingMatch* pMatch = static_cast<const tPendingMatch*>(pContext);
    RequestContext* pRequest = WdfObjectGet_RequestContext(hRequest);
    return pRequest != nullptr && UCHAR(pRequest->m_nValue & 0xFF) == pMatch->m_nCode &&
           (pMatch->m_hFileObject == nullptr || WdfRequestGetFileObject(hRequest) == pMatch->m_hFileObject);
}

}  // namespace

NTSTATUS findPendingRequestInQueue(WDFQUEUE hQueue, UCHAR nCode, WDFFILEOBJECT hFileObject,
                                   WDFREQUEST* phRequest) {
    const tPendingMatch match = {nCode, hFileObject};
    return retrieveMatchingRequest(hQueue, isPendingMatch, &match, phRequest);
}

}  // namespace QV::Korva
