// Events from the device's control-in pipe in memory, their classes, and how a record is written
// into a waiting read. Everything here runs at up to DISPATCH_LEVEL and never waits.
#pragma once

#include "ntddk.h"
#include "wdf.h"

namespace QV::Korva {

// What a packet from the control-in pipe is, by its first byte.
enum tPacketClass : ULONG {
    ePacketNone = 0,   // ignored
    ePacketReply = 1,  // completes the oldest waiting user-mode command with the same byte
    ePacketEvent = 2,  // delivered to every open handle
};

[[nodiscard]] tPacketClass classifyPacket(UCHAR nCode);

// Storage kinds of USBEventData::m_nStorage.
inline constexpr CHAR kEventStoragePointer = 'P';   // m_data.m_pData points to the payload
inline constexpr CHAR kEventStorageEmbedded = 'E';  // the payload follows in m_data.m_arrData

// One event: a packet without its code byte, with its time of arrival. An event made from a packet
// just read lives on the stack and points into the reader's buffer ('P'); a handle buffers a pool
// copy with the payload embedded ('E'), made by clone. A copy's m_arrData has room for
// max(8, m_nLength) bytes.
struct USBEventData {
    USBEventData* m_pPrev = nullptr;  // links in a handle's buffer; m_hFileListLock
    USBEventData* m_pNext = nullptr;
    ULONG64 m_nTimestamp = 0;  // performance counter at arrival; 0 for the driver's own events
    USHORT m_nLength = 0;      // payload bytes after the code byte
    CHAR m_nStorage = kEventStoragePointer;
    UCHAR m_nCode = 0;  // the packet's first byte
    union {
        const UCHAR* m_pData;
        UCHAR m_arrData[8];
    } m_data = {nullptr};

    // The payload, or null when the storage kind is not one of the two.
    [[nodiscard]] const UCHAR* payload() const;

    // A pool copy with the payload embedded, or null (reported) when the pool is exhausted. Freed
    // with freePool.
    [[nodiscard]] static USBEventData* clone(const USBEventData& event);
};

// Writes the event's record into pBuffer (nCapacity bytes), with tEventHeader first when
// bWithHeader; a short buffer gets the header fields that fit whole, then the code byte and as
// much payload as fits. Returns the bytes written.
[[nodiscard]] size_t fillRequest(PVOID pBuffer, size_t nCapacity, const USBEventData& event,
                                 bool bWithHeader);

// Completes a read or a waiting command with the event's record, cut to its output buffer; a
// request without output buffer and an event without payload complete with no bytes.
void completeRequestWithEvent(WDFREQUEST hRequest, const USBEventData& event, bool bWithHeader);

// "RequestContext", carried by every request of the device; zero on arrival. A waiting user-mode
// command keeps its command byte in the low byte; an event read keeps 1 for the record with header.
struct RequestContext {
    ULONG m_nValue;
};
WDF_DECLARE_CONTEXT_TYPE(RequestContext)

// Takes the oldest request of hQueue whose command byte is nCode (and, when hFileObject is given,
// that was sent on that file object) out of the queue into *phRequest; the caller then owns and
// completes it. STATUS_NO_MORE_ENTRIES when there is none.
[[nodiscard]] NTSTATUS findPendingRequestInQueue(WDFQUEUE hQueue, UCHAR nCode, WDFFILEOBJECT hFileObject,
                                                 WDFREQUEST* phRequest);

}  // namespace QV::Korva
