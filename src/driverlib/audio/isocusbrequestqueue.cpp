// Ring of reusable isochronous requests for one USB pipe.
// init, release and setPacketsPerRequest at PASSIVE_LEVEL; the rest at IRQL <= DISPATCH_LEVEL.
#include "audio/isocusbrequestqueue.h"

#include "frame/debug.h"
#include "frame/pool.h"

namespace QV::DRV {

namespace {

// Written into every packet descriptor before a send; the stack overwrites it on completion.
constexpr USBD_STATUS kPacketStatusUnset = USBD_STATUS(0xFFFFFFFF);
constexpr ULONG64 kMaxULong = 0xFFFFFFFF;

// Header and fixed fields common to both layouts; the packets and TransferBufferLength follow.
void writeUrbHeader(const IsocUSBRequestQueue& queue, IsocUSBRequest& slot) {
    _URB_ISOCH_TRANSFER* urb = slot.m_pUrb;
    urb->Hdr.Length = USHORT(queue.m_nUrbSize);
    urb->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->PipeHandle = queue.m_hWdmPipe;
    urb->TransferFlags = queue.m_nTransferFlags;
    urb->TransferBuffer = nullptr;
    urb->TransferBufferMDL = slot.m_pMdl;
    urb->UrbLink = nullptr;
    urb->NumberOfPackets = queue.m_nPacketsPerRequest;
}

// Binds the URB to the pipe and re-arms the completion routine; the slot is then idle. The caller
// reports a failure: the slot keeps its pending flag.
NTSTATUS armRequest(const IsocUSBRequestQueue& queue, IsocUSBRequest& slot) {
    NTSTATUS status =
        WdfUsbTargetPipeFormatRequestForUrb(queue.m_hPipe, slot.m_hRequest, slot.m_hUrbMemory, nullptr);
    if (!NT_SUCCESS(status)) return status;
    WdfRequestSetCompletionRoutine(slot.m_hRequest, IsocUSBRequestQueue::onRequestComplete, &slot);
    slot.m_bPending = false;
    return STATUS_SUCCESS;
}

}  // namespace

bool IsocUSBRequestQueue::init(ULONG nNumRequests, ULONG nPacketSize, ULONG nPacketsPerRequest,
                               WDFUSBDEVICE hUsbDevice, WDFUSBPIPE hPipe, ULONG nTransferFlags) {
    if (m_nNumRequests != 0 || nNumRequests == 0 || nPacketSize == 0 || nPacketsPerRequest == 0 ||
        hUsbDevice == nullptr || hPipe == nullptr)
        return false;

    // Sizes in 64 bits: a slot buffer or URB whose size does not fit the 32-bit fields it is
    // described by (MDL length, packet offsets) is refused like a failed allocation.
    const ULONG64 arraySize = ULONG64(nNumRequests) * sizeof(IsocUSBRequest);
    m_arrRequests = static_cast<IsocUSBRequest*>(allocatePool(arraySize));
    if (m_arrRequests == nullptr) {
        report(kCategoryAudio, "QV::DRV::IsocUSBRequestQueue::init: failed to alloc m_arrRequests\n");
        return false;
    }
    RtlZeroMemory(m_arrRequests, arraySize);

    const ULONG64 requestBufferSize = ULONG64(nPacketSize) * nPacketsPerRequest;
    // The macro's size holds one packet descriptor more than the slot uses.
    const ULONG64 urbSize = GET_ISO_URB_SIZE(ULONG64(nPacketsPerRequest));
    const ULONG64 dataSize = requestBufferSize * nNumRequests;
    if (requestBufferSize <= kMaxULong && urbSize <= kMaxULong)
        m_pDataBuffer = static_cast<PUCHAR>(allocatePool(dataSize));
    if (m_pDataBuffer == nullptr) {
        report(kCategoryAudio, "QV::DRV::IsocUSBRequestQueue::init: failed to alloc m_pDataBuffer\n");
        freePool(m_arrRequests);
        m_arrRequests = nullptr;
        return false;
    }
    RtlZeroMemory(m_pDataBuffer, dataSize);

    m_nRequestBufferSize = ULONG(requestBufferSize);
    m_nPacketSize = nPacketSize;
    m_nTransferFlags = nTransferFlags;
    m_nPacketsPerRequest = nPacketsPerRequest;
    m_nNumRequests = nNumRequests;
    m_hPipe = hPipe;
    // Both stay what they are for the pipe's life, and the pipe outlives the ring.
    m_hWdmPipe = WdfUsbTargetPipeWdmGetPipeHandle(hPipe);
    m_hTarget = WdfUsbTargetPipeGetIoTarget(hPipe);
    m_nUrbSize = ULONG(urbSize);

    for (ULONG i = 0; i < nNumRequests; ++i) {
        IsocUSBRequest& slot = m_arrRequests[i];

        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, IsocUSBRequestContext);
        NTSTATUS status =
            WdfRequestCreate(&attributes, WdfUsbTargetDeviceGetIoTarget(hUsbDevice), &slot.m_hRequest);
        if (!NT_SUCCESS(status)) {
            slot.m_hRequest = nullptr;
            reportStatus(kCategoryAudio,
                         "QV::DRV::IsocUSBRequestQueue::init: ::WdfRequestCreate failed 0x%x\n", status);
            release();
            return false;
        }
        IsocUSBRequestContext* context = getIsocUSBRequestContext(slot.m_hRequest);
        context->m_pQueue = this;
        context->m_nIndex = i;

        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = slot.m_hRequest;
        PVOID urb = nullptr;
        status = WdfMemoryCreate(&attributes, NonPagedPool, kPoolTag, m_nUrbSize, &slot.m_hUrbMemory, &urb);
        if (!NT_SUCCESS(status)) {
            slot.m_hUrbMemory = nullptr;
            reportStatus(kCategoryAudio,
                         "QV::DRV::IsocUSBRequestQueue::init: ::WdfMemoryCreate failed 0x%x\n", status);
            release();
            return false;
        }
        RtlZeroMemory(urb, m_nUrbSize);
        slot.m_pUrb = static_cast<_URB_ISOCH_TRANSFER*>(urb);

        slot.m_pQueue = this;
        slot.m_pData = m_pDataBuffer + ULONG64(m_nRequestBufferSize) * i;
        slot.m_pMdl = IoAllocateMdl(slot.m_pData, m_nRequestBufferSize, FALSE, FALSE, nullptr);
        if (slot.m_pMdl == nullptr) {
            report(kCategoryAudio, "QV::DRV::IsocUSBRequestQueue::init: ::IoAllocateMdl failed\n");
            release();
            return false;
        }
        MmBuildMdlForNonPagedPool(slot.m_pMdl);

        if (!NT_SUCCESS(formatRequest(slot))) {
            release();
            return false;
        }
    }
    return true;
}

void IsocUSBRequestQueue::release() {
    if (m_nNumRequests != 0 && m_arrRequests != nullptr && m_pDataBuffer != nullptr) {
        for (ULONG i = 0; i < m_nNumRequests; ++i) {
            IsocUSBRequest& slot = m_arrRequests[i];
            if (slot.m_pMdl != nullptr) IoFreeMdl(slot.m_pMdl);
            // The URB memory is a child of the request and goes with it.
            if (slot.m_hRequest != nullptr) WdfObjectDelete(WDFOBJECT(slot.m_hRequest));
            slot = IsocUSBRequest{};
        }
    }
    if (m_pDataBuffer != nullptr) {
        freePool(m_pDataBuffer);
        m_pDataBuffer = nullptr;
    }
    if (m_arrRequests != nullptr) {
        freePool(m_arrRequests);
        m_arrRequests = nullptr;
    }
    m_nNumRequests = 0;
}

bool IsocUSBRequestQueue::setPacketsPerRequest(ULONG nPacketsPerRequest, WDFUSBDEVICE hUsbDevice) {
    // An uninitialised queue fails even when the count matches: a ring whose re-creation failed
    // keeps the count it asked for, and must not pass for a live one.
    if (nPacketsPerRequest == 0 || m_nNumRequests == 0) return false;
    if (nPacketsPerRequest == m_nPacketsPerRequest) return true;

    const ULONG numRequests = m_nNumRequests;
    const ULONG packetSize = m_nPacketSize;
    const ULONG transferFlags = m_nTransferFlags;
    const WDFUSBPIPE pipe = m_hPipe;
    release();
    return init(numRequests, packetSize, nPacketsPerRequest, hUsbDevice, pipe, transferFlags);
}

void IsocUSBRequestQueue::advanceGet() {
    auto* pGet = reinterpret_cast<volatile LONG*>(&m_nGetIndex);
    LONG nOld = ReadNoFence(pGet);
    for (;;) {
        const LONG nSeen = InterlockedCompareExchange(pGet, LONG(nextIndex(ULONG(nOld))), nOld);
        if (nSeen == nOld) return;
        nOld = nSeen;
    }
}

ULONG IsocUSBRequestQueue::requestsInFlight() const {
    if (m_nNumRequests == 0) return 0;
    return (putIndex() + m_nNumRequests - getIndex()) % m_nNumRequests;
}

bool IsocUSBRequestQueue::rebuildUnusableSlots() {
    bool bAllUsable = true;
    for (ULONG i = 0; i < m_nNumRequests; ++i) {
        IsocUSBRequest& slot = m_arrRequests[i];
        if (slot.m_bPending && !NT_SUCCESS(recycleRequest(slot))) bAllUsable = false;
    }
    return bAllUsable;
}

NTSTATUS IsocUSBRequestQueue::formatRequest(IsocUSBRequest& slot) {
    writeUrbHeader(*this, slot);
    _URB_ISOCH_TRANSFER* urb = slot.m_pUrb;
    for (ULONG i = 0; i < m_nPacketsPerRequest; ++i) {
        urb->IsoPacket[i].Offset = i * m_nPacketSize;
        urb->IsoPacket[i].Length = m_nPacketSize;
        urb->IsoPacket[i].Status = kPacketStatusUnset;
    }
    urb->TransferBufferLength = m_nRequestBufferSize;
    const NTSTATUS status = armRequest(*this, slot);
    if (!NT_SUCCESS(status))
        reportStatus(
            kCategoryAudio,
            "QV::DRV::IsocUSBRequestQueue::formatRequest: ::WdfUsbTargetPipeFormatRequestForUrb failed "
            "0x%x\n",
            status);
    return status;
}

NTSTATUS IsocUSBRequestQueue::formatRequestWithLayout(IsocUSBRequest& slot, const IsocUSBRequest& layout,
                                                      ULONG nOutputChannels, ULONG nInputChannels) {
    writeUrbHeader(*this, slot);
    _URB_ISOCH_TRANSFER* urb = slot.m_pUrb;
    const _URB_ISOCH_TRANSFER* layoutUrb = layout.m_pUrb;
    const ULONG layoutPackets = layoutUrb->NumberOfPackets;
    ULONG offset = 0;
    for (ULONG i = 0; i < m_nPacketsPerRequest; ++i) {
        // The received length comes from the device. Scaling by whole input frames can make it
        // longer than a packet may be; capping every packet at m_nPacketSize keeps the packed
        // total within the slot's m_nPacketsPerRequest x m_nPacketSize bytes.
        ULONG64 length = 0;
        if (i < layoutPackets) {
            length = layoutUrb->IsoPacket[i].Length;
            if (nInputChannels != 0 && nOutputChannels != nInputChannels)
                length = ULONG64(nOutputChannels) * (length / nInputChannels);
            if (length > m_nPacketSize) length = m_nPacketSize;
        }
        urb->IsoPacket[i].Offset = offset;
        urb->IsoPacket[i].Length = ULONG(length);
        urb->IsoPacket[i].Status = kPacketStatusUnset;
        offset += ULONG(length);
    }
    urb->TransferBufferLength = offset;
    const NTSTATUS status = armRequest(*this, slot);
    if (!NT_SUCCESS(status))
        reportStatus(
            kCategoryAudio,
            "QV::DRV::IsocUSBRequestQueue::formatRequestWithLayout: ::WdfUsbTargetPipeFormatRequestForUrb "
            "failed 0x%x\n",
            status);
    return status;
}

NTSTATUS IsocUSBRequestQueue::recycleRequest(IsocUSBRequest& slot) {
    WDF_REQUEST_REUSE_PARAMS params;
    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    NTSTATUS status = WdfRequestReuse(slot.m_hRequest, &params);
    if (!NT_SUCCESS(status)) return status;
    return formatRequest(slot);
}

NTSTATUS IsocUSBRequestQueue::reuseRequest(IsocUSBRequest& slot) {
    WDF_REQUEST_REUSE_PARAMS params;
    WDF_REQUEST_REUSE_PARAMS_INIT(&params, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
    const NTSTATUS status = WdfRequestReuse(slot.m_hRequest, &params);
    if (NT_SUCCESS(status)) slot.m_bPending = false;
    return status;
}

VOID IsocUSBRequestQueue::onRequestComplete(WDFREQUEST Request, WDFIOTARGET Target,
                                            PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context) {
    UNREFERENCED_PARAMETER(Target);
    // The slot each format names as the context, or the one the request's context gives: a slot
    // lives as long as its request, so the first needs no look-up.
    IsocUSBRequest* pSlot = static_cast<IsocUSBRequest*>(Context);
    if (pSlot == nullptr) {
        const IsocUSBRequestContext* context = getIsocUSBRequestContext(Request);
        if (context == nullptr) return;
        IsocUSBRequestQueue* queue = context->m_pQueue;
        if (queue == nullptr || queue->m_arrRequests == nullptr || context->m_nIndex >= queue->m_nNumRequests)
            return;
        pSlot = &queue->m_arrRequests[context->m_nIndex];
    }
    IsocUSBRequest& slot = *pSlot;
    IsocUSBRequestQueue* queue = slot.m_pQueue;
    if (slot.m_hRequest != Request || queue == nullptr) return;

    if (queue->m_pfnCompletion != nullptr)
        queue->m_pfnCompletion(&slot, Params, queue->m_pCompletionContext);
    else
        (void)queue->recycleRequest(slot);
}

}  // namespace QV::DRV
