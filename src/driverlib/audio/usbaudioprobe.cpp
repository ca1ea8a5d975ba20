// The audio device's probe: one copy of its state for diagnostics and the tests. Reads the
// interlocked fields whole; takes m_hClientLock for the client list and the records.
#include "audio/usbaudiodevice.h"

namespace QV::DRV {

namespace {

// Runs before snapshot() takes m_hClientLock, so the queue may advance while it is being read: the
// completion count, the in-flight count and the start frames can come from slightly different
// moments.
void copyPipe(const USBAudioPipe& pipe, tPipeSnapshot& out) {
    const IsocUSBRequestQueue& q = pipe.m_queue;
    out.m_hPipe = pipe.m_hPipe;
    out.m_nNumRequests = q.m_nNumRequests;
    // Either allocation alone is enough to report the pipe as allocated, so a queue that holds
    // just one of the two still shows up.
    out.m_bAllocated = q.m_arrRequests != nullptr || q.m_pDataBuffer != nullptr;
    out.m_nPacketSize = q.m_nPacketSize;
    out.m_nPacketsPerRequest = q.m_nPacketsPerRequest;
    out.m_nRequestBufferSize = q.m_nRequestBufferSize;
    out.m_nTransferFlags = q.m_nTransferFlags;
    out.m_nCompletions = ReadULongNoFence(&pipe.m_nCompletions);
    out.m_nInFlight = q.requestsInFlight();
    ULONG n = 0;
    if (q.m_arrRequests != nullptr) {
        // Walks from the get index towards the put index, so equal indices record nothing. The
        // bound on n ends the walk after kAudioRequestsPerPipe entries even if the put index moves
        // on meanwhile.
        for (ULONG i = q.getIndex(); i != q.putIndex() && n < kAudioRequestsPerPipe; i = q.nextIndex(i)) {
            const auto* pUrb = q.m_arrRequests[i].m_pUrb;
            // A request without a URB still takes an entry, as 0, so entry k stays the k-th
            // request counted from the get index.
            out.m_arrStartFrames[n++] = pUrb != nullptr ? pUrb->StartFrame : 0;
        }
    }
}

// The caller holds m_hClientLock where it exists; the exchange pass changes these fields under the
// same lock, so one record never shows a client halfway through a pass.
void copyClient(const KSClient& client, tClientSnapshot& out) {
    out.m_type = client.type;
    out.m_bActive = client.active;
    out.m_bBusy = client.busy;
    out.m_bSharedArea = client.sharedAreaMdl != nullptr;
    out.m_hFileObject = client.fileObject;
    out.m_nPendingChange = ReadNoFence(&client.pendingChange);
    out.m_nInputFill = client.inputFill;
    out.m_nNextOutputBlock = client.nextOutputBlock;
    out.m_nInBufferFrames = client.inBuffer.m_nNumFrames;
    out.m_nInBufferAvailable = client.inBuffer.available();
    out.m_nOutBufferFrames = client.outBuffer.m_nNumFrames;
    // Counts the ring only. Blocks held in the shared area are not missed, because
    // serviceAudioClients moves them into the ring with releaseHeld before it drops the lock.
    out.m_nOutBufferAvailable = client.outBuffer.available();
}

}  // namespace

tAudioDeviceSnapshot USBAudioDevice::snapshot() const {
    tAudioDeviceSnapshot s = {};
    s.m_nStreamingState = streamingState();
    s.m_bPanic = panic();
    s.m_bSuspended = ReadBooleanNoFence(&m_bSuspended) != FALSE;
    s.m_nInputErrors = readCounter(m_nInputErrors);
    s.m_nOutputErrors = readCounter(m_nOutputErrors);
    s.m_nInputDataErrors = readCounter(m_nInputDataErrors);
    s.m_nClientUnderruns = readCounter(m_nClientUnderruns);
    s.m_nRecoveryRetries = m_nRecoveryRetries;
    s.m_nNextStartFrame = ReadULongNoFence(&m_nNextStartFrame);
    copyPipe(audioIn, s.m_input);
    copyPipe(audioOut, s.m_output);

    if (m_hClientLock != nullptr) WdfSpinLockAcquire(m_hClientLock);
    s.m_streamFormat = m_streamFormat;
    s.m_bufferSizePreset = m_bufferSizePreset;
    for (ULONG i = 0; i < kNumInputGainShifts; ++i) s.m_arrInputGainShift[i] = m_arrInputGainShift[i];
    // The count is reported as 0 until the first channel has storage, which tells a mix buffer
    // without memory from a usable one.
    s.m_nMixChannels = m_mixBuffer.m_arrChannels[0] != nullptr ? m_mixBuffer.m_nNumChannels : 0;
    s.m_nMixFrames = m_mixBuffer.m_nNumFrames;
    s.m_nInputStageChannels = m_inputStage.m_nNumChannels;
    s.m_nInputStageCapacity = m_inputStage.capacity();
    s.m_nNumClients = m_nNumClients;
    s.m_nNumActiveClients = m_nNumActiveClients;
    // The record count starts at 0 from the zeroed snapshot and stops at kSnapshotClients, so
    // m_nNumClients can be larger than the number of records.
    for (const KSClient* p = m_pClientListHead; p != nullptr && s.m_nClientRecords < kSnapshotClients;
         p = p->next)
        copyClient(*p, s.m_arrClients[s.m_nClientRecords++]);
    if (m_hClientLock != nullptr) WdfSpinLockRelease(m_hClientLock);
    return s;
}

}  // namespace QV::DRV
