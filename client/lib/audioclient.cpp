// An application client: registration with two events, the shared area and the block loop.
// Application side; the loop blocks its thread on the two events.
#include <unistd.h>

#include <cstring>

#include "control/process.h"
#include "korvaclient.h"
#include "transport.h"

namespace korvaclient {

namespace {

// This build serves processes of both widths on one host; a program built for 32 bits sends the
// 32-bit layouts of the records that carry handles and addresses, so the layout follows the width
// of the process the calling thread acts for.
bool processIs32Bit() {
    if (detail::remote()) return false;  // the session hosts 64-bit processes
    const kmachine::Process* p = kmachine::currentProcess();
    return p != nullptr && p->is32Bit();
}

// Input blocks still intact when the counter reads n: n, n - 1 and n - 2 (block n + 1 is being
// filled, and it is where n - 3 was).
constexpr uint32_t kIntactBlocks = kSharedAreaBlocks - 1;

uint32_t loadWord(const uint32_t& w) {
    return __atomic_load_n(&w, __ATOMIC_ACQUIRE);
}
void storeWord(uint32_t& w, uint32_t v) {
    __atomic_store_n(&w, v, __ATOMIC_RELEASE);
}

}  // namespace

AudioClient::~AudioClient() {
    (void)unregisterClient();
    releaseArea();
    closeEvent(m_hBufferEvent, m_nBufferFd);
    closeEvent(m_hChangeEvent, m_nChangeFd);
}

Status AudioClient::createEvent(HANDLE& hEvent, int& nFd) {
    if (hEvent != nullptr) return {};
    if (detail::remote()) return detail::remoteCreateEvent(&hEvent, &nFd);
    hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return {hEvent != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES};
}

void AudioClient::closeEvent(HANDLE& hEvent, int& nFd) {
    if (hEvent == nullptr) return;
    if (nFd >= 0) {
        detail::remoteClose(hEvent);
        ::close(nFd);
    } else {
        CloseHandle(hEvent);
    }
    hEvent = nullptr;
    nFd = -1;
}

DWORD AudioClient::wait(uint32_t nCount, uint32_t nTimeoutMs, Status* pFailure) {
    if (m_nChangeFd >= 0) {
        const int arrFds[2] = {m_nChangeFd, m_nBufferFd};
        return detail::remoteWait(arrFds + 2 - nCount, nCount, nTimeoutMs, pFailure);
    }
    const HANDLE arrEvents[2] = {m_hChangeEvent, m_hBufferEvent};
    *pFailure = {STATUS_UNSUCCESSFUL};
    return WaitForMultipleObjects(nCount, arrEvents + 2 - nCount, FALSE, nTimeoutMs);
}

Status AudioClient::registerClient() {
    Status status = createEvent(m_hChangeEvent, m_nChangeFd);
    if (status.ok()) status = createEvent(m_hBufferEvent, m_nBufferFd);
    if (!status.ok()) return status;
    if (processIs32Bit()) {
        tRegisterClientRequest32 request = {
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_hChangeEvent)),
            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_hBufferEvent))};
        status = m_device.control(IOCTL_AUDIO_REGISTER_CLIENT, &request, sizeof(request), nullptr, 0);
    } else {
        tRegisterClientRequest64 request = {reinterpret_cast<uintptr_t>(m_hChangeEvent),
                                            reinterpret_cast<uintptr_t>(m_hBufferEvent)};
        status = m_device.control(IOCTL_AUDIO_REGISTER_CLIENT, &request, sizeof(request), nullptr, 0);
    }
    if (status.ok()) m_bRegistered = true;
    return status;
}

Status AudioClient::attach(uint32_t nInputMask, uint32_t nOutputMask) {
    return attachArea(nInputMask, nOutputMask);
}

Status AudioClient::attachArea(uint32_t nInputMask, uint32_t nOutputMask) {
    tChannelInfo channels = {};
    tBufferSizePreset preset = {};
    Status status = m_device.getChannels(channels);
    if (status.ok()) status = m_device.getBufferSize(preset);
    if (!status.ok()) return status;
    const uint64_t nBytes =
        sharedAreaSize(channels.m_nNumInputChannels, channels.m_nNumOutputChannels, preset.m_nBufferSize);
    if (nBytes > UINT32_MAX) return {STATUS_INVALID_BUFFER_SIZE};

    // A new area is attached before the old one goes, so the driver never holds freed memory.
    Area old;
    if (m_pArea == nullptr || m_nAreaBytes != nBytes) {
        Area fresh;
        if (detail::remote()) {
            status = detail::remoteAlloc(nBytes, &fresh.m_nAddress, &fresh.m_pLocal);
            if (!status.ok()) return status;
            fresh.m_bRemote = true;
        } else {
            fresh.m_pLocal = VirtualAlloc(nullptr, size_t(nBytes), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
            if (fresh.m_pLocal == nullptr) return {STATUS_NO_MEMORY};
            fresh.m_nAddress = reinterpret_cast<uintptr_t>(fresh.m_pLocal);
        }
        old = {m_pArea, m_nAreaAddress, m_nAreaBytes, m_bRemoteArea};
        m_pArea = static_cast<tSharedAreaHeader*>(fresh.m_pLocal);
        m_nAreaAddress = fresh.m_nAddress;
        m_bRemoteArea = fresh.m_bRemote;
        m_nAreaBytes = uint32_t(nBytes);
    }
    m_nFrames = preset.m_nBufferSize;
    m_nInputs = channels.m_nNumInputChannels;
    m_nOutputs = channels.m_nNumOutputChannels;
    m_nInputMask = nInputMask;
    m_nOutputMask = nOutputMask;

    tSharedAreaHeader& h = *m_pArea;
    storeWord(h.m_nTotalSize, m_nAreaBytes);
    storeWord(h.m_nFramesPerBlock, m_nFrames);
    storeWord(h.m_nNumInputChannels, m_nInputs);
    storeWord(h.m_nNumOutputChannels, m_nOutputs);
    storeWord(h.m_nInputChannelMask, nInputMask);
    storeWord(h.m_nReserved0, 0);
    storeWord(h.m_nOutputChannelMask, nOutputMask);
    storeWord(h.m_nReserved1, 0);
    storeWord(h.m_nInputBlockCounter, 0);
    storeWord(h.m_nOutputBlockCounter, 0);

    const uint64_t nAddress = m_nAreaAddress;
    if (processIs32Bit()) {
        tAttachBuffersRequest32 request = {m_nAreaBytes, static_cast<uint32_t>(nAddress)};
        status = m_device.control(IOCTL_AUDIO_ATTACH_BUFFERS, &request, sizeof(request), nullptr, 0);
    } else {
        tAttachBuffersRequest64 request = {m_nAreaBytes, nAddress};
        status = m_device.control(IOCTL_AUDIO_ATTACH_BUFFERS, &request, sizeof(request), nullptr, 0);
    }
    freeArea(old);
    // The attach leaves both counters at 1: block 1 is the first output block the driver takes.
    m_nLastBlock = 1;
    return status;
}

Status AudioClient::detach() {
    return m_device.control(IOCTL_AUDIO_DETACH_BUFFERS, nullptr, 0, nullptr, 0);
}

Status AudioClient::unregisterClient() {
    if (!m_bRegistered) return {};
    m_bRegistered = false;
    return m_device.control(IOCTL_AUDIO_UNREGISTER_CLIENT, nullptr, 0, nullptr, 0);
}

void AudioClient::freeArea(const Area& area) {
    if (area.m_pLocal == nullptr) return;
    if (area.m_bRemote) {
        detail::remoteFree(area.m_nAddress, area.m_pLocal, area.m_nBytes);
    } else {
        VirtualFree(area.m_pLocal, 0, MEM_RELEASE);
    }
}

void AudioClient::releaseArea() {
    if (m_pArea == nullptr) return;
    freeArea({m_pArea, m_nAreaAddress, m_nAreaBytes, m_bRemoteArea});
    m_pArea = nullptr;
    m_nAreaAddress = 0;
    m_nAreaBytes = 0;
}

Status AudioClient::followChange(const ChangeFunction& onChange) {
    uint32_t nChange = eChangeNone;
    Status status = m_device.getChanges(nChange);
    if (!status.ok() || nChange == eChangeNone) return status;
    ++m_stats.m_nChanges;
    m_stats.m_nLastChange = nChange;
    if (onChange) onChange(nChange);
    // Every change deactivated this client: attach again for the geometry now in effect.
    status = attachArea(m_nInputMask, m_nOutputMask);
    if (status.ok()) ++m_stats.m_nReattaches;
    return status;
}

uint64_t AudioClient::takeBlocks(const BlockFunction& onBlock, uint64_t nMaxBlocks) {
    // One event may stand for several blocks; every completed block since the last is handed over,
    // the ones already overwritten are counted as lost.
    const uint32_t nCounter = loadWord(m_pArea->m_nInputBlockCounter);
    const uint32_t nBehind = nCounter - m_nLastBlock;
    if (nBehind >= 0x80000000u) {
        m_nLastBlock = nCounter;  // the counter went back: reset under us
    } else if (nBehind > kIntactBlocks) {
        m_stats.m_nLostBlocks += nBehind - kIntactBlocks;
        m_nLastBlock = nCounter - kIntactBlocks;
    }
    auto* pSamples = reinterpret_cast<int32_t*>(m_pArea + 1);
    uint64_t nHanded = 0;
    while (m_nLastBlock != nCounter && nHanded < nMaxBlocks) {
        const uint32_t n = m_nLastBlock + 1;
        const uint32_t b = n % kSharedAreaBlocks;
        Block block;
        block.m_nNumber = n;
        block.m_nFrames = m_nFrames;
        block.m_nNumInputChannels = m_nInputs;
        block.m_nNumOutputChannels = m_nOutputs;
        block.m_pInputs = pSamples + sharedAreaInputChannel(b, 0, m_nInputs, m_nOutputs, m_nFrames);
        block.m_pOutputs = pSamples + sharedAreaOutputChannel(b, 0, m_nInputs, m_nOutputs, m_nFrames);
        onBlock(block);
        storeWord(m_pArea->m_nOutputBlockCounter, n);
        m_nLastBlock = n;
        ++nHanded;
        ++m_stats.m_nBlocks;
    }
    return nHanded;
}

Status AudioClient::poll(const BlockFunction& onBlock, uint64_t nMaxBlocks, const ChangeFunction& onChange) {
    if (m_pArea == nullptr || !m_bRegistered) return {STATUS_INVALID_DEVICE_STATE};
    Status failure;
    for (;;) {
        const DWORD nWait = wait(2, 0, &failure);
        if (nWait == WAIT_FAILED) return failure;
        if (nWait == WAIT_TIMEOUT) break;
        if (nWait == WAIT_OBJECT_0) {
            Status status = followChange(onChange);
            if (!status.ok()) return status;
        }
        // The buffer event is consumed: the counter says what is ready.
    }
    takeBlocks(onBlock, nMaxBlocks);
    return {};
}

Status AudioClient::run(const BlockFunction& onBlock, uint64_t nMaxBlocks, uint32_t nTimeoutMs,
                        const ChangeFunction& onChange) {
    if (m_pArea == nullptr || !m_bRegistered) return {STATUS_INVALID_DEVICE_STATE};
    uint64_t nHanded = 0;
    while (nHanded < nMaxBlocks) {
        Status failure;
        DWORD nWait = wait(2, nTimeoutMs, &failure);
        if (nWait == WAIT_TIMEOUT) return {STATUS_TIMEOUT};
        if (nWait == WAIT_FAILED) return failure;
        if (nWait == WAIT_OBJECT_0) {
            Status status = followChange(onChange);
            if (!status.ok()) return status;
            continue;
        }
        if (nWait != WAIT_OBJECT_0 + 1) return {STATUS_UNSUCCESSFUL};
        nHanded += takeBlocks(onBlock, nMaxBlocks - nHanded);
    }
    return {};
}

}  // namespace korvaclient
