// Client registration, the shared area of application clients and the release of client records.
// PASSIVE_LEVEL. Handle references and locking user memory need the requesting process's context:
// they run in DispatchIoInCallerContext, before the request is queued; the handlers take over what
// it attached to the request.
#include <new>

#include "korva_audioclient.h"

#include "audio/clientlist.h"
#include "audio/streamconfig.h"
#include "audio/usbaudiodevice.h"
#include "frame/debug.h"
#include "frame/deviceevents.h"
#include "frame/pool.h"

namespace QV::DRV {

namespace {

// Frames of about 4 ms at nRate: the margin of an application client's rings beyond its blocks.
ULONG ringMargin(ULONG nRate) {
    // The added 500 rounds to the nearest frame: 44100 Hz gives (176400 + 500) / 1000 = 176 and
    // 48000 Hz gives 192. The product stays far inside 32 bits for the supported rates.
    return (4 * nRate + 500) / 1000;
}

// Frames of silence the rings start with after a reset: about 2 ms of output, 1/8 ms of input.
ULONG outputPrefill(ULONG nRate) {
    return (2 * nRate + 500) / 1000;
}
ULONG inputPrefill(ULONG nRate) {
    // The 500 is only a small bias here, not half the divisor: 48000 Hz gives 48500 / 8000 = 6
    // frames and 44100 Hz gives 44600 / 8000 = 5. getLatencyInfo uses the same term for one
    // microframe, so the two should change together.
    return (nRate + 500) / 8000;
}

// Frame counts of the audio driver's client rings.
constexpr ULONG kKSClientInputFrames = 1920;
constexpr ULONG kKSClientOutputFrames = 5632;

// Pool memory runs no constructor, so placement new applies the member initialisers. freeClient is
// the counterpart: it calls the destructor by hand and then returns the pool block. Returns null
// when the pool is exhausted.
KSClient* allocateClient() {
    void* p = allocatePool(sizeof(KSClient));
    return p != nullptr ? new (p) KSClient() : nullptr;
}

// Handles of a 32-bit process are sign-extended, as the kernel widens them.
HANDLE handleFrom32(uint32_t nValue) {
    // The cast to LONG has to come first: it turns 0xFFFFFFFE into -2, which widens to
    // 0xFFFFFFFFFFFFFFFE. Widening the unsigned value directly would fill the upper half with
    // zeros and name another handle.
    return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(static_cast<LONG>(nValue)));
}

// Does nothing without an area, so it can be called repeatedly. MmUnlockPages also drops the
// system mapping, which makes sharedArea invalid, and it must precede IoFreeMdl. The held-block
// counts are cleared because those blocks live in the area itself.
void releaseArea(KSClient& client) {
    if (client.sharedAreaMdl == nullptr) return;
    MmUnlockPages(client.sharedAreaMdl);
    IoFreeMdl(client.sharedAreaMdl);
    client.sharedAreaMdl = nullptr;
    client.sharedArea = nullptr;
    client.heldBlocks = 0;
    client.heldPlayed = 0;
}

// --- what a control refers to in its sender's process ---

// Attached to a register or attach request in its sender's context; the handler takes over what it
// uses (clearing the field), the cleanup releases the rest when the request goes.
struct tCallerResources {
    PKEVENT changeEvent;  // registration: both events referenced, or neither
    PKEVENT bufferEvent;
    PMDL areaMdl;  // attach: the shared area's pages, locked
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(tCallerResources, getCallerResources)

EVT_WDF_OBJECT_CONTEXT_CLEANUP releaseCallerResources;
void releaseCallerResources(WDFOBJECT hRequest) {
    tCallerResources* pResources = getCallerResources(hRequest);
    if (pResources == nullptr) return;
    if (pResources->changeEvent != nullptr) ObfDereferenceObject(pResources->changeEvent);
    if (pResources->bufferEvent != nullptr) ObfDereferenceObject(pResources->bufferEvent);
    if (pResources->areaMdl != nullptr) {
        MmUnlockPages(pResources->areaMdl);
        IoFreeMdl(pResources->areaMdl);
    }
    *pResources = tCallerResources{};
}

// The event behind a handle of the sender's, referenced; null when it is none.
PKEVENT referenceEvent(HANDLE hEvent) {
    PVOID pObject = nullptr;
    NTSTATUS status =
        ObReferenceObjectByHandle(hEvent, EVENT_ALL_ACCESS, *ExEventObjectType, UserMode, &pObject, nullptr);
    return NT_SUCCESS(status) ? static_cast<PKEVENT>(pObject) : nullptr;
}

// The register control's two events. A wrong input length is left to the handler.
void resolveRegistration(WDFREQUEST hRequest, size_t nInputBufferLength, tCallerResources& resources) {
    const bool b32 = WdfRequestIsFrom32BitProcess(hRequest);
    if (nInputBufferLength != (b32 ? sizeof(tRegisterClientRequest32) : sizeof(tRegisterClientRequest64)))
        return;
    PVOID pInput = nullptr;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(hRequest, 1, &pInput, nullptr))) return;
    HANDLE hChangeEvent;
    HANDLE hBufferEvent;
    if (b32) {
        tRegisterClientRequest32 request;
        memcpy(&request, pInput, sizeof(request));
        hChangeEvent = handleFrom32(request.m_hChangeEvent);
        hBufferEvent = handleFrom32(request.m_hBufferEvent);
    } else {
        tRegisterClientRequest64 request;
        memcpy(&request, pInput, sizeof(request));
        hChangeEvent = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(request.m_hChangeEvent));
        hBufferEvent = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(request.m_hBufferEvent));
    }
    PKEVENT pChange = referenceEvent(hChangeEvent);
    PKEVENT pBuffer = pChange != nullptr ? referenceEvent(hBufferEvent) : nullptr;
    if (pBuffer == nullptr) {
        if (pChange != nullptr) ObfDereferenceObject(pChange);
        return;
    }
    resources.changeEvent = pChange;
    resources.bufferEvent = pBuffer;
}

// The address and size an attach request names; false for a wrong input length.
bool attachArguments(WDFREQUEST hRequest, size_t nInputBufferLength, PVOID* ppAddress, ULONG* pnSize) {
    const bool b32 = WdfRequestIsFrom32BitProcess(hRequest);
    if (nInputBufferLength != (b32 ? sizeof(tAttachBuffersRequest32) : sizeof(tAttachBuffersRequest64)))
        return false;
    PVOID pInput = nullptr;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(hRequest, 1, &pInput, nullptr))) return false;
    if (b32) {
        tAttachBuffersRequest32 request;
        memcpy(&request, pInput, sizeof(request));
        *pnSize = request.m_nSize;
        *ppAddress = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(request.m_nAddress));
    } else {
        tAttachBuffersRequest64 request;
        memcpy(&request, pInput, sizeof(request));
        *pnSize = request.m_nSize;
        *ppAddress = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(request.m_nAddress));
    }
    return true;
}

// The attach control's area, its pages locked for modification. Only an area of nExpected bytes,
// the size the geometry gives now, is locked (the handler checks the size again against the geometry it then
// sees); anything else is left to the handler to refuse.
void resolveArea(uint64_t nExpected, WDFREQUEST hRequest, size_t nInputBufferLength,
                 tCallerResources& resources) {
    PVOID pAddress = nullptr;
    ULONG nSize = 0;
    if (!attachArguments(hRequest, nInputBufferLength, &pAddress, &nSize)) return;
    if (pAddress == nullptr || nSize == 0 || nSize != nExpected) return;
    PMDL pMdl = IoAllocateMdl(pAddress, nSize, FALSE, FALSE, nullptr);
    if (pMdl == nullptr) return;
    __try {
        MmProbeAndLockPages(pMdl, UserMode, IoModifyAccess);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        IoFreeMdl(pMdl);
        return;
    }
    resources.areaMdl = pMdl;
}

}  // namespace

// The bytes of a shared area at the device's geometry now.
uint64_t USBAudioDevice::expectedAreaSize() const {
    return sharedAreaSize(m_streamFormat.m_nNumInputChannels, m_streamFormat.m_nNumOutputChannels,
                          m_bufferSizePreset.m_nBufferSize);
}

void USBAudioDevice::DispatchIoInCallerContext(WDFDEVICE hDevice, WDFREQUEST hRequest) {
    WDF_REQUEST_PARAMETERS params;
    WDF_REQUEST_PARAMETERS_INIT(&params);
    WdfRequestGetParameters(hRequest, &params);
    const ULONG nCode =
        params.Type == WdfRequestTypeDeviceControl ? params.Parameters.DeviceIoControl.IoControlCode : 0;
    if (nCode == IOCTL_AUDIO_REGISTER_CLIENT || nCode == IOCTL_AUDIO_ATTACH_BUFFERS) {
        const tDevicePtr* pDevicePtr = getDevicePtrContext(hDevice);
        const auto* pDevice =
            pDevicePtr != nullptr ? static_cast<const USBAudioDevice*>(pDevicePtr->m_pDevice) : nullptr;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, tCallerResources);
        attributes.EvtCleanupCallback = releaseCallerResources;
        PVOID pContext = nullptr;
        NTSTATUS status = pDevice != nullptr ? WdfObjectAllocateContext(hRequest, &attributes, &pContext)
                                             : STATUS_INVALID_DEVICE_STATE;
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(hRequest, status);
            return;
        }
        auto& resources = *static_cast<tCallerResources*>(pContext);
        const size_t nInput = params.Parameters.DeviceIoControl.InputBufferLength;
        if (nCode == IOCTL_AUDIO_REGISTER_CLIENT)
            resolveRegistration(hRequest, nInput, resources);
        else
            resolveArea(pDevice->expectedAreaSize(), hRequest, nInput, resources);
    }
    NTSTATUS status = WdfDeviceEnqueueRequest(hDevice, hRequest);
    if (!NT_SUCCESS(status)) WdfRequestComplete(hRequest, status);
}

// --- registration ---

NTSTATUS USBAudioDevice::registerApplicationClient(WDFREQUEST hRequest, size_t nInputBufferLength) {
    const bool b32 = WdfRequestIsFrom32BitProcess(hRequest);
    if (nInputBufferLength != (b32 ? sizeof(tRegisterClientRequest32) : sizeof(tRegisterClientRequest64)))
        return STATUS_INVALID_PARAMETER;
    PVOID pInput = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(hRequest, 1, &pInput, nullptr);
    if (!NT_SUCCESS(status)) return status;
    WDFFILEOBJECT hFileObject = WdfRequestGetFileObject(hRequest);
    if (hFileObject == nullptr) return STATUS_INVALID_PARAMETER;

    WdfSpinLockAcquire(m_hClientLock);
    const bool bExists = findApplicationClient(hFileObject) != nullptr;
    WdfSpinLockRelease(m_hClientLock);
    if (bExists) return STATUS_INVALID_DEVICE_STATE;

    KSClient* pClient = allocateClient();
    if (pClient == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    pClient->type = eClientApplication;
    pClient->fileObject = hFileObject;
    // The events the sender named, referenced in its context; none when either was not its event.
    tCallerResources* pResources = getCallerResources(hRequest);
    if (pResources == nullptr || pResources->changeEvent == nullptr) {
        freeClient(pClient);
        return STATUS_INVALID_HANDLE;
    }
    pClient->changeEvent = pResources->changeEvent;
    pClient->bufferEvent = pResources->bufferEvent;
    pResources->changeEvent = nullptr;
    pResources->bufferEvent = nullptr;

    // Two registrations on one handle may run at once on the parallel queue: the second to reach
    // the list loses, as if it had come later.
    WdfSpinLockAcquire(m_hClientLock);
    const bool bRaced = findApplicationClient(hFileObject) != nullptr;
    if (!bRaced) appendClient(*pClient);
    WdfSpinLockRelease(m_hClientLock);
    if (bRaced) {
        freeClient(pClient);
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS USBAudioDevice::prepareArea(KSClient* pClient, WDFREQUEST hRequest, ULONG nSize, ULONG B, ULONG I,
                                     ULONG O, ULONG R) {
    // The area's pages, locked in the sender's context; none when they were not its memory.
    tCallerResources* pResources = getCallerResources(hRequest);
    PMDL pMdl = pResources != nullptr ? pResources->areaMdl : nullptr;
    if (pMdl != nullptr && MmGetMdlByteCount(pMdl) == nSize)
        pResources->areaMdl = nullptr;
    else
        pMdl = nullptr;  // the previous area goes all the same
    if (!NT_SUCCESS(mapSharedArea(pClient, pMdl))) return STATUS_INVALID_PARAMETER;

    // One read of each field: the application may rewrite them meanwhile, and nothing after the
    // attach reads them again.
    const tSharedAreaHeader* pHeader = pClient->sharedArea;
    // By the words' own type: a ULONG reference would read a converted copy where the types differ.
    auto field = [](const uint32_t& w) {
        return ReadULongNoFence(reinterpret_cast<const volatile ULONG*>(&w));
    };
    if (field(pHeader->m_nTotalSize) != nSize || field(pHeader->m_nFramesPerBlock) != B ||
        field(pHeader->m_nNumInputChannels) != I || field(pHeader->m_nNumOutputChannels) != O ||
        field(pHeader->m_nReserved0) != 0 || field(pHeader->m_nReserved1) != 0) {
        return STATUS_INVALID_PARAMETER;
    }

    pClient->areaFramesPerBlock = B;
    pClient->areaInputChannels = I;
    pClient->areaOutputChannels = O;
    const ULONG m = ringMargin(R);
    if (!pClient->inBuffer.init(I, m + 2 * B) || !pClient->outBuffer.init(O, m + 4 * B))
        return STATUS_INSUFFICIENT_RESOURCES;
    resetClient(pClient);
    return STATUS_SUCCESS;
}

NTSTATUS USBAudioDevice::attachApplicationArea(WDFREQUEST hRequest, size_t nInputBufferLength) {
    WDFFILEOBJECT hFileObject = WdfRequestGetFileObject(hRequest);
    if (hFileObject == nullptr) return STATUS_INVALID_PARAMETER;
    // The address was used in the sender's context (resolveArea); the size is checked here again.
    PVOID pAddress = nullptr;
    ULONG nSize = 0;
    if (!attachArguments(hRequest, nInputBufferLength, &pAddress, &nSize)) return STATUS_INVALID_PARAMETER;

    // The geometry is the device's now; the area's own header must agree with it.
    const ULONG I = m_streamFormat.m_nNumInputChannels;
    const ULONG O = m_streamFormat.m_nNumOutputChannels;
    const ULONG B = m_bufferSizePreset.m_nBufferSize;
    const ULONG R = m_streamFormat.m_nSampleRate;
    const uint64_t nExpected = sharedAreaSize(I, O, B);
    if (nSize != nExpected) return STATUS_INVALID_PARAMETER;

    WdfSpinLockAcquire(m_hClientLock);
    KSClient* pClient = findApplicationClient(hFileObject);
    bool bBusy = false;
    if (pClient != nullptr) {
        bBusy = pClient->busy;
        if (!bBusy) {
            deactivateClient(*pClient);
            pClient->busy = true;
        }
    }
    WdfSpinLockRelease(m_hClientLock);
    if (pClient == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (bBusy) return STATUS_DEVICE_BUSY;

    // The record is inactive and ours until busy is cleared: the engine skips it, and neither a
    // detach nor a second attach touches it.
    NTSTATUS status = prepareArea(pClient, hRequest, nSize, B, I, O, R);

    WdfSpinLockAcquire(m_hClientLock);
    pClient->busy = false;
    const bool bRemoved = pClient->removed;
    if (NT_SUCCESS(status) && !bRemoved) activateClient(*pClient);
    WdfSpinLockRelease(m_hClientLock);
    if (bRemoved) {
        freeClient(pClient);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (NT_SUCCESS(status) && streamingState() == eStreamingStopped) (void)startAudioStreaming();
    return status;
}

void USBAudioDevice::registerClient(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                    size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    WdfRequestComplete(hRequest, registerApplicationClient(hRequest, nInputBufferLength));
}

void USBAudioDevice::unregisterClient(WDFFILEOBJECT hFileObject) {
    WdfSpinLockAcquire(m_hClientLock);
    KSClient* pClient = findApplicationClient(hFileObject);
    bool bWasActive = false;
    bool bAttachOwnsIt = false;
    if (pClient != nullptr) {
        bWasActive = pClient->active;
        deactivateClient(*pClient);
        unlinkClient(*pClient);
        bAttachOwnsIt = pClient->busy;
        pClient->removed = true;
    }
    const ULONG nNumClients = m_nNumClients;
    WdfSpinLockRelease(m_hClientLock);
    if (pClient == nullptr) return;

    if (nNumClients == 0 && bWasActive && isStreamingOn()) (void)stopAudioStreaming(false);
    if (!bAttachOwnsIt) freeClient(pClient);
}

// --- the shared area ---

void USBAudioDevice::attachSharedArea(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                      size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    WdfRequestComplete(hRequest, attachApplicationArea(hRequest, nInputBufferLength));
}

NTSTATUS USBAudioDevice::mapSharedArea(KSClient* pClient, PMDL pMdl) {
    releaseArea(*pClient);
    if (pMdl == nullptr) return STATUS_INVALID_PARAMETER;
    // Locked pages map into system space from any process.
    PVOID pSystem =
        (pMdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
            ? pMdl->MappedSystemVa
            : MmMapLockedPagesSpecifyCache(pMdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
    if (pSystem == nullptr) {
        MmUnlockPages(pMdl);
        IoFreeMdl(pMdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    pClient->sharedAreaMdl = pMdl;
    pClient->sharedArea = static_cast<tSharedAreaHeader*>(pSystem);
    return STATUS_SUCCESS;
}

void USBAudioDevice::detachSharedArea(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                      size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    UNREFERENCED_PARAMETER(nInputBufferLength);
    WDFFILEOBJECT hFileObject = WdfRequestGetFileObject(hRequest);
    if (hFileObject == nullptr) {
        WdfRequestComplete(hRequest, STATUS_INVALID_PARAMETER);
        return;
    }
    NTSTATUS status = STATUS_SUCCESS;
    WdfSpinLockAcquire(m_hClientLock);
    KSClient* pClient = findApplicationClient(hFileObject);
    if (pClient != nullptr && pClient->busy) {
        status = STATUS_DEVICE_BUSY;  // an attach on this handle is still mapping the area
    } else if (pClient != nullptr) {
        deactivateClient(*pClient);
        releaseArea(*pClient);
    }
    const ULONG nNumActiveClients = m_nNumActiveClients;
    WdfSpinLockRelease(m_hClientLock);

    if (NT_SUCCESS(status) && nNumActiveClients == 0 && isStreamingOn()) (void)stopAudioStreaming(false);
    WdfRequestComplete(hRequest, status);
}

// --- reset and release ---

void USBAudioDevice::resetClient(KSClient* pClient) {
    const ULONG R = m_streamFormat.m_nSampleRate;
    if (pClient->type == eClientApplication && pClient->sharedArea != nullptr) {
        // The first captured frame completes a block; block 1 is the first output block taken.
        pClient->inputFill = pClient->areaFramesPerBlock != 0 ? pClient->areaFramesPerBlock - 1 : 0;
        // nextOutputBlock and both shared counters start at 1 together. With B = 256, inputFill
        // starts at 255, so one more frame fills the block. The counters are written with
        // interlocked operations because the application sees the same memory.
        pClient->nextOutputBlock = 1;
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&pClient->sharedArea->m_nInputBlockCounter), 1);
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&pClient->sharedArea->m_nOutputBlockCounter), 1);
    }
    pClient->heldBlocks = 0;
    pClient->heldPlayed = 0;
    // Both indices go back to 0 before the prefill, so old frames are discarded. At 48000 Hz the
    // output prefill is 96 frames and the input prefill 6.
    pClient->outBuffer.m_nReadIndex = pClient->outBuffer.m_nWriteIndex = 0;
    pClient->outBuffer.clear(outputPrefill(R));
    pClient->inBuffer.m_nReadIndex = pClient->inBuffer.m_nWriteIndex = 0;
    pClient->inBuffer.clear(inputPrefill(R));
}

// The record must be out of the list, or never have entered it, because it is dismantled without
// taking the lock. Null and partly built records are accepted.
void USBAudioDevice::freeClient(KSClient* pClient) {
    if (pClient == nullptr) return;
    releaseArea(*pClient);
    if (pClient->bufferEvent != nullptr) {
        ObfDereferenceObject(pClient->bufferEvent);
        pClient->bufferEvent = nullptr;
    }
    if (pClient->changeEvent != nullptr) {
        ObfDereferenceObject(pClient->changeEvent);
        pClient->changeEvent = nullptr;
    }
    pClient->outBuffer.release();
    pClient->inBuffer.release();
    pClient->~KSClient();
    freePool(pClient);
}

// --- the audio driver's client ---

void USBAudioDevice::registerKSClient(ULONG nSampleRate) {
    WdfSpinLockAcquire(m_hClientLock);
    KSClient* pExisting = findKSClient();
    if (pExisting != nullptr && nSampleRate == 0) {
        deactivateClient(*pExisting);
        unlinkClient(*pExisting);
    }
    WdfSpinLockRelease(m_hClientLock);
    if (pExisting != nullptr) {
        // A second registration keeps the client and the current rate; removal does not stop
        // streaming.
        if (nSampleRate == 0) freeClient(pExisting);
        return;
    }
    if (nSampleRate == 0) return;

    KSClient* pClient = allocateClient();
    if (pClient == nullptr) {
        report(kCategoryAudio, "QV::DRV::USBAudioDevice::registerKSClient: Allocation of KSClient failed!\n");
        return;
    }
    pClient->type = eClientKS;
    if (!pClient->inBuffer.init(m_streamFormat.m_nNumInputChannels, kKSClientInputFrames)) {
        report(kCategoryAudio,
               "QV::DRV::USBAudioDevice::registerKSClient: KSClient::inBuffer.init() failed!\n");
        freeClient(pClient);
        return;
    }
    if (!pClient->outBuffer.init(m_streamFormat.m_nNumOutputChannels, kKSClientOutputFrames)) {
        report(kCategoryAudio,
               "QV::DRV::USBAudioDevice::registerKSClient: KSClient::outBuffer.init() failed!\n");
        freeClient(pClient);
        return;
    }
    pClient->active = true;
    resetClient(pClient);

    // Two first registrations may race; the one that reaches the list first stays.
    WdfSpinLockAcquire(m_hClientLock);
    const bool bRaced = findKSClient() != nullptr;
    if (!bRaced) {
        appendClient(*pClient);
        ++m_nNumActiveClients;
        if (streamingState() == eStreamingStopped) {
            m_streamFormat.m_nSampleRate = nSampleRate;
            if (m_bufferSizePreset.m_nPresetIndex != kCustomBufferSize)
                (void)resolveBufferSizePreset(m_bufferSizePreset, m_bufferSizePreset.m_nPresetIndex,
                                              nSampleRate, m_bufferSizePreset.m_nUSBBufferMS);
        }
    }
    WdfSpinLockRelease(m_hClientLock);
    if (bRaced) {
        freeClient(pClient);
        return;
    }
    if (streamingState() == eStreamingStopped) (void)startAudioStreaming();
}

}  // namespace QV::DRV
