// Ring of reusable isochronous requests for one pipe (request, URB, MDL, buffer slice per slot).
// Creation and release at PASSIVE_LEVEL; format, recycle, completion at <= DISPATCH_LEVEL, no allocation.
#pragma once

#include "ntddk.h"
#include "usb.h"
#include "wdf.h"
#include "wdfusb.h"

namespace QV::DRV {

struct IsocUSBRequestQueue;

// One slot of the ring. Owned by the queue; between send and completion only the engine touches it.
struct IsocUSBRequest {
    WDFREQUEST m_hRequest;               // created once by init, reused for every transfer
    WDFMEMORY m_hUrbMemory;              // m_nUrbSize bytes; child of m_hRequest
    struct _URB_ISOCH_TRANSFER* m_pUrb;  // inside m_hUrbMemory
    PMDL m_pMdl;                         // describes the slot's bytes of the transfer buffer
    PUCHAR m_pData;                      // the slot's m_nRequestBufferSize bytes
    bool m_bPending;                     // set by the engine just before sending; cleared on format
                                         // (or on reuse, for a slot laid out when sent)
    IsocUSBRequestQueue* m_pQueue;       // the ring the slot belongs to
};

// Context on every slot's request, through which the completion routine finds its slot.
struct IsocUSBRequestContext {
    IsocUSBRequestQueue* m_pQueue;
    ULONG m_nIndex;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(IsocUSBRequestContext, getIsocUSBRequestContext)

// Handed every completed slot with the framework's completion parameters; from then on the callee
// owns the slot and recycles it. Runs at DISPATCH_LEVEL.
typedef VOID tIsocRequestCompletion(IsocUSBRequest* pSlot, PWDF_REQUEST_COMPLETION_PARAMS pParams,
                                    PVOID pContext);

// Plain structure embedded zeroed in its owner. The owner sets m_pfnCompletion and
// m_pCompletionContext before init, moves put and get through the index operations below and
// maintains every slot's m_bPending; the queue has no lock: init, setPacketsPerRequest and release
// run while nothing is in flight, and the engine serialises the rest.
//
// Ring indexes: slots put..get-1 (mod m_nNumRequests) are in flight; put = get is an empty ring,
// put + 1 = get a full one (one slot always stays unused). put advances in one context at a time;
// get may advance from several, so every change of get is one atomic step.
struct IsocUSBRequestQueue {
    ULONG m_nNumRequests;        // slots; 0 = not initialised
    ULONG m_nPacketSize;         // bytes reserved per isochronous packet
    ULONG m_nPacketsPerRequest;  // packets per request (one per 125 us microframe)
    ULONG m_nRequestBufferSize;  // bytes per slot = m_nPacketSize x m_nPacketsPerRequest
    ULONG m_nUrbSize;            // bytes of URB per slot: GET_ISO_URB_SIZE(m_nPacketsPerRequest)
    ULONG m_nTransferFlags;      // USBD_TRANSFER_* / USBD_SHORT_TRANSFER_OK bits of every URB
    ULONG m_nPutIndex;           // next slot to send; engine only
    ULONG m_nGetIndex;           // next slot expected to complete; engine only
    WDFUSBPIPE m_hPipe;
    USBD_PIPE_HANDLE m_hWdmPipe;    // m_hPipe's USBD handle, for every URB; taken once by init
    WDFIOTARGET m_hTarget;          // m_hPipe's I/O target, where the slots are sent; taken once by init
    IsocUSBRequest* m_arrRequests;  // m_nNumRequests slots, from allocatePool
    PUCHAR m_pDataBuffer;           // m_nNumRequests x m_nRequestBufferSize bytes, non-paged
    tIsocRequestCompletion* m_pfnCompletion;  // may be null: completed slots are then recycled
    PVOID m_pCompletionContext;

    // Creates nNumRequests formatted, idle slots for hPipe. Fails without a message when already
    // initialised or given a zero count, size or packet count or a null device or pipe; any other
    // failure is reported and leaves the queue uninitialised with nothing allocated.
    _IRQL_requires_(PASSIVE_LEVEL) bool init(ULONG nNumRequests, ULONG nPacketSize, ULONG nPacketsPerRequest,
                                             WDFUSBDEVICE hUsbDevice, WDFUSBPIPE hPipe, ULONG nTransferFlags);
    // Deletes every slot's request and MDL and frees both arrays; nothing may be in flight.
    _IRQL_requires_(PASSIVE_LEVEL) void release();
    // Re-creates the ring with another packet count and the same other parameters; true at once
    // when the count is unchanged. An uninitialised queue, or a count of 0, fails.
    _IRQL_requires_(PASSIVE_LEVEL) bool setPacketsPerRequest(ULONG nPacketsPerRequest,
                                                             WDFUSBDEVICE hUsbDevice);

    // Rebuilds every slot still marked pending, each one a slot whose rebuild failed after its
    // completion (nothing may be in flight); false when one of them still cannot be rebuilt.
    _IRQL_requires_(PASSIVE_LEVEL) bool rebuildUnusableSlots();

    // Rebuilds slot's URB with m_nPacketsPerRequest packets of m_nPacketSize bytes and re-arms the
    // request; on success the slot is not pending.
    _IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS formatRequest(IsocUSBRequest& slot);
    // Rebuilds an output slot's URB with the packet lengths a completed input slot received, each
    // scaled by nOutputChannels / nInputChannels per whole input frame, packed back to back and
    // never longer than m_nPacketSize, so the transfer stays within the slot.
    _IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
        formatRequestWithLayout(IsocUSBRequest& slot, const IsocUSBRequest& layout, ULONG nOutputChannels,
                                ULONG nInputChannels);
    // Makes a completed request reusable and rebuilds it with formatRequest.
    _IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS recycleRequest(IsocUSBRequest& slot);
    // Makes a completed request reusable without laying it out, for a slot that is laid out again
    // with formatRequestWithLayout before every send; on success the slot is not pending.
    _IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS reuseRequest(IsocUSBRequest& slot);

    // --- ring indexes; any IRQL ---

    // The slot after nIndex, wrapping at m_nNumRequests.
    ULONG nextIndex(ULONG nIndex) const { return nIndex + 1 >= m_nNumRequests ? 0 : nIndex + 1; }
    ULONG putIndex() const { return ReadULongAcquire(&m_nPutIndex); }
    ULONG getIndex() const { return ReadULongAcquire(&m_nGetIndex); }
    // The slot put names: the next one to send.
    IsocUSBRequest& putSlot() { return m_arrRequests[putIndex()]; }
    // The slot get names: the one expected to complete next.
    const IsocUSBRequest& getSlot() const { return m_arrRequests[getIndex()]; }
    // put = put + 1; one sender at a time.
    void advancePut() { WriteULongRelease(&m_nPutIndex, nextIndex(putIndex())); }
    // get = get + 1, as one atomic step.
    void advanceGet();
    // Some request is in flight (put != get).
    bool inFlight() const { return putIndex() != getIndex(); }
    // Requests in flight: put - get, mod m_nNumRequests.
    ULONG requestsInFlight() const;
    // No slot left to send (put + 1 = get).
    bool ringFull() const { return nextIndex(putIndex()) == getIndex(); }
    // put and get to 0; nothing may be in flight.
    void resetIndexes() {
        WriteULongRelease(&m_nPutIndex, 0);
        WriteULongRelease(&m_nGetIndex, 0);
    }

    // Completion routine of every slot's request, its context the slot (null: the slot is found
    // through the request's context). Drops completions of requests that are not a live slot of
    // their queue.
    static EVT_WDF_REQUEST_COMPLETION_ROUTINE onRequestComplete;
};

}  // namespace QV::DRV
