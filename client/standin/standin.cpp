// The stand-in audio driver's working: its rings, MIDI queue and notification, and the four
// callbacks. Callbacks at DISPATCH_LEVEL under the parent's locks; the rest at PASSIVE_LEVEL.
#include "standin.h"

#include <new>

#include "korva_audiobuffer.h"

namespace korvastandin {

namespace {

// Plays the part of an audio driver bound to a parent's client object. attach stores the client
// and hands over this object; the parent's callbacks then move audio and MIDI between its buffers
// and the rings here, while the queue and take functions work the other end. m_lock joins the two
// sides, and calls into the client are made without it. detach or onDeviceReleased clears
// m_pClient, after which the forwarding functions do nothing.
constexpr size_t kRingBytes = size_t(kRingFrames) * kChannels * sizeof(LONG);

// Counts a callback at the wrong level rather than stopping, so a run can be judged afterwards
// from the counters.
void noteLevel(KIRQL nExpected, ULONG& nWrong) {
    if (KeGetCurrentIrql() != nExpected) ++nWrong;
}

}  // namespace

StandinAudioDriver* StandinAudioDriver::create() {
    void* pBlock = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(StandinAudioDriver), kPoolTag);
    if (pBlock == nullptr) return nullptr;
    // Pool memory comes uninitialised; the constructor sets the pointers to null, and destroy
    // needs that to clean up after a partial failure.
    auto* pDriver = new (pBlock) StandinAudioDriver();
    KeInitializeSpinLock(&pDriver->m_lock);
    // Each ring takes 65536 frames x 4 channels x 4 bytes = 1048576 bytes. Its content is left
    // unset, as the indices tell which frames are valid.
    pDriver->m_play.m_pSamples =
        static_cast<LONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, kRingBytes, kPoolTag));
    pDriver->m_record.m_pSamples =
        static_cast<LONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, kRingBytes, kPoolTag));
    pDriver->m_pMidiIn = static_cast<tMidiInMessage*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(tMidiInMessage) * kMidiInSlots, kPoolTag));
    pDriver->m_pMidiOut = static_cast<tMidiOutMessage*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(tMidiOutMessage) * kMidiOutSlots, kPoolTag));
    if (pDriver->m_play.m_pSamples == nullptr || pDriver->m_record.m_pSamples == nullptr ||
        pDriver->m_pMidiIn == nullptr || pDriver->m_pMidiOut == nullptr) {
        destroy(pDriver);
        return nullptr;
    }
    return pDriver;
}

// Accepts null and a partly built object. It does not detach, so the parent must have dropped the
// callback first, or it would keep a pointer to freed memory.
void StandinAudioDriver::destroy(StandinAudioDriver* pDriver) {
    if (pDriver == nullptr) return;
    if (pDriver->m_pMidiOut != nullptr) ExFreePoolWithTag(pDriver->m_pMidiOut, kPoolTag);
    if (pDriver->m_pMidiIn != nullptr) ExFreePoolWithTag(pDriver->m_pMidiIn, kPoolTag);
    if (pDriver->m_record.m_pSamples != nullptr) ExFreePoolWithTag(pDriver->m_record.m_pSamples, kPoolTag);
    if (pDriver->m_play.m_pSamples != nullptr) ExFreePoolWithTag(pDriver->m_play.m_pSamples, kPoolTag);
    // The object was made by placement new, so its destructor is called by hand before the block
    // is freed.
    pDriver->~StandinAudioDriver();
    ExFreePoolWithTag(pDriver, kPoolTag);
}

NTSTATUS StandinAudioDriver::attach(const tAudioMidiInterface& record) {
    // The size must match exactly, while a version newer than the known one is accepted.
    if (record.m_header.Size != sizeof(tAudioMidiInterface) ||
        record.m_header.Version < kAudioMidiInterfaceVersion || record.m_pClient == nullptr)
        return STATUS_INVALID_PARAMETER;
    m_pClient = record.m_pClient;
    m_bReleased = false;
    // Comes last, so the state is already in place if a callback arrives at once.
    m_pClient->setClientCallback(this);
    return STATUS_SUCCESS;
}

void StandinAudioDriver::detach() {
    // Makes a second detach, or one after onDeviceReleased, do nothing.
    if (m_pClient == nullptr) return;
    // Unregisters only while a rate is in effect, and while the client is still at hand.
    if (m_bRegistered) m_pClient->registerKSClient(0);
    m_bRegistered = false;
    m_pClient->clearClientCallback();
    m_pClient = nullptr;
}

void StandinAudioDriver::registerStream(ULONG nSampleRate) {
    if (m_pClient == nullptr) return;
    m_pClient->registerKSClient(nSampleRate);
    // A rate of 0 unregisters, so detach will not do it again.
    m_bRegistered = nSampleRate != 0;
}

void StandinAudioDriver::sendMIDI(UCHAR nPort, const UCHAR* pData, ULONG nLength, LONGLONG nTimestamp) {
    if (m_pClient != nullptr) m_pClient->writeMIDI(nPort, pData, nLength, nTimestamp);
}

bool StandinAudioDriver::queueMIDIOut(UCHAR nPort, const UCHAR* pData, ULONG nLength) {
    // The length is stored in a UCHAR and the array holds 255 bytes; this test keeps the cast and
    // the copy within both.
    if (nLength > kMaxMidiBytes) return false;
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    // The counters run freely and only their difference matters, so wrapping does no harm: write 2
    // minus read 0xFFFFFFFE is 4 messages. The slot order also survives the wrap because 64
    // divides 2^32; a slot count that is no power of two would break it.
    bool bRoom = m_nMidiOutWrite - m_nMidiOutRead < kMidiOutSlots;
    if (bRoom) {
        tMidiOutMessage& m = m_pMidiOut[m_nMidiOutWrite++ % kMidiOutSlots];
        m.m_nPort = nPort;
        m.m_nLength = UCHAR(nLength);
        for (ULONG i = 0; i < nLength; ++i) m.m_arrBytes[i] = pData[i];
    }
    KeReleaseSpinLock(&m_lock, oldIrql);
    return bRoom;
}

ULONG StandinAudioDriver::flushMIDIOut() {
    ULONG nSent = 0;
    for (;;) {
        tMidiOutMessage m;
        KIRQL oldIrql;
        KeAcquireSpinLock(&m_lock, &oldIrql);
        bool bAny = m_nMidiOutRead != m_nMidiOutWrite;
        // Copied out, since the slot may be refilled as soon as the lock is released.
        if (bAny) m = m_pMidiOut[m_nMidiOutRead++ % kMidiOutSlots];
        KeReleaseSpinLock(&m_lock, oldIrql);
        // The queue is looked at anew for each message, so messages queued during the flush are
        // sent as well.
        if (!bAny) return nSent;
        // Sent without the lock: writeMIDI runs at PASSIVE_LEVEL and may wait.
        sendMIDI(m.m_nPort, m.m_arrBytes, m.m_nLength);
        ++nSent;
    }
}

const GUID* StandinAudioDriver::pinName(LONG nKind, LONG nIndex) {
    // Null also stands for having no client.
    return m_pClient != nullptr ? m_pClient->getPinName(nKind, nIndex) : nullptr;
}

ULONG StandinAudioDriver::reserved() {
    return m_pClient != nullptr ? m_pClient->reservedOperation() : 0;
}

void StandinAudioDriver::requestNotification() {
    if (m_pClient != nullptr) m_pClient->notifyClient();
}

ULONG StandinAudioDriver::queuePlayback(const int32_t* pInterleaved, ULONG nFrames) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    ULONG nRoom = kRingFrames - m_play.frames();
    // Takes only what fits: with 65000 frames waiting, room is 536, so a request for 1000 queues
    // the first 536 and the caller must offer the rest again.
    if (nFrames > nRoom) nFrames = nRoom;
    for (ULONG i = 0; i < nFrames; ++i) {
        LONG* pFrame = m_play.m_pSamples + size_t(m_play.m_nWrite % kRingFrames) * kChannels;
        for (ULONG c = 0; c < kChannels; ++c) pFrame[c] = pInterleaved[size_t(i) * kChannels + c];
        ++m_play.m_nWrite;
    }
    KeReleaseSpinLock(&m_lock, oldIrql);
    return nFrames;
}

ULONG StandinAudioDriver::takeRecorded(int32_t* pInterleaved, ULONG nFrames) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    // Cut to what is waiting, so the result may be 0 and the rest of the caller's buffer stays
    // untouched.
    if (nFrames > m_record.frames()) nFrames = m_record.frames();
    for (ULONG i = 0; i < nFrames; ++i) {
        const LONG* pFrame = m_record.m_pSamples + size_t(m_record.m_nRead % kRingFrames) * kChannels;
        for (ULONG c = 0; c < kChannels; ++c) pInterleaved[size_t(i) * kChannels + c] = pFrame[c];
        ++m_record.m_nRead;
    }
    KeReleaseSpinLock(&m_lock, oldIrql);
    return nFrames;
}

bool StandinAudioDriver::takeMidiIn(tMidiInMessage* pMessage) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    bool bAny = m_nMidiInRead != m_nMidiInWrite;
    // The message is copied under the lock, before onMIDIInput can reuse its slot. With none
    // waiting, *pMessage is left as it was.
    if (bAny) *pMessage = m_pMidiIn[m_nMidiInRead++ % kMidiInSlots];
    KeReleaseSpinLock(&m_lock, oldIrql);
    return bAny;
}

void StandinAudioDriver::onNotification(const tClientNotification* pNotification) {
    // Only recorded, not checked against an expected level as in the other callbacks.
    m_nNotificationIrql = KeGetCurrentIrql();
    m_lastNotification = *pNotification;
    ++m_counters.m_nNotifications;
    if (m_eOnNotification == eOnNotification::Detach) {
        // Reset before detach, so a notification that arrives during the detach does not start
        // another.
        m_eOnNotification = eOnNotification::Keep;
        detach();
    } else if (m_eOnNotification == eOnNotification::Reattach && m_pClient != nullptr) {
        m_pClient->setClientCallback(this);
    }
}

void StandinAudioDriver::onDeviceReleased() {
    noteLevel(DISPATCH_LEVEL, m_counters.m_nWrongLevel);
    ++m_counters.m_nDeviceReleased;
    // The client object goes with the parent's device object: no call may follow.
    m_bReleased = true;
    m_bRegistered = false;
    // Cleared without calling the client, so a later detach returns at once.
    m_pClient = nullptr;
}

void StandinAudioDriver::onMIDIInput(UCHAR nPort, const UCHAR* pData, UCHAR nLength, LONGLONG nTimestamp) {
    noteLevel(DISPATCH_LEVEL, m_counters.m_nWrongLevel);
    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    // When the queue is full the new message is dropped and the older ones stay.
    if (m_nMidiInWrite - m_nMidiInRead == kMidiInSlots) {
        ++m_counters.m_nMidiInDropped;
    } else {
        tMidiInMessage& m = m_pMidiIn[m_nMidiInWrite++ % kMidiInSlots];
        m.m_nPort = nPort;
        m.m_nLength = nLength;
        // No length check is needed: a UCHAR is at most 255, the size of the array.
        for (ULONG i = 0; i < nLength; ++i) m.m_arrBytes[i] = pData[i];
        m.m_nTimestamp = nTimestamp;
        ++m_counters.m_nMidiIn;
    }
    KeReleaseSpinLock(&m_lock, oldIrql);
}

bool StandinAudioDriver::processAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer,
                                      ULONG nSampleRate, ULONG nFrames) {
    noteLevel(DISPATCH_LEVEL, m_counters.m_nWrongLevel);
    ++m_counters.m_nProcessCalls;
    m_counters.m_nFramesRequested += nFrames;
    m_counters.m_nLastSampleRate = nSampleRate;

    KIRQL oldIrql;
    KeAcquireSpinLock(&m_lock, &oldIrql);
    // Everything captured goes into the recording ring; channels beyond ours are dropped.
    ULONG nInChannels = inBuffer.m_nNumChannels < kChannels ? inBuffer.m_nNumChannels : kChannels;
    // The input is drained even when the recording ring is full, so the parent's buffer does not
    // back up; each frame counts as either recorded or overrun.
    while (!inBuffer.isEmpty()) {
        if (m_record.frames() == kRingFrames) {
            ++m_counters.m_nRecordOverruns;
        } else {
            LONG* pFrame = m_record.m_pSamples + size_t(m_record.m_nWrite % kRingFrames) * kChannels;
            // The ring's frames have 4 channels whatever the input has: a stereo input fills
            // channels 0 and 1 and writes 0 to 2 and 3, so no old samples show through.
            for (ULONG c = 0; c < kChannels; ++c)
                pFrame[c] = c < nInChannels ? inBuffer.m_arrChannels[c][inBuffer.m_nReadIndex] : 0;
            ++m_record.m_nWrite;
            ++m_counters.m_nFramesRecorded;
        }
        inBuffer.advanceRead();
    }
    // nFrames frames are appended: from the playback ring while it has any, silence after.
    ULONG nOutChannels = outBuffer.m_nNumChannels;
    for (ULONG i = 0; i < nFrames; ++i) {
        // Tested before a frame is taken from the playback ring, so what does not fit stays queued
        // for the next call. If the output fills at i = 200 of 256, 56 frames are counted; played,
        // silent and unappended frames thus add up to nFrames.
        if (outBuffer.isFull()) {
            m_counters.m_nOutputFull += nFrames - i;
            break;
        }
        const LONG* pFrame = nullptr;
        if (m_play.frames() != 0) {
            pFrame = m_play.m_pSamples + size_t(m_play.m_nRead % kRingFrames) * kChannels;
            ++m_play.m_nRead;
            ++m_counters.m_nFramesPlayed;
        } else {
            ++m_counters.m_nSilenceFrames;
        }
        // Every output channel is written, with 0 beyond the ring's four or when no frame was
        // waiting, since the slot may hold old samples.
        for (ULONG c = 0; c < nOutChannels; ++c)
            outBuffer.m_arrChannels[c][outBuffer.m_nWriteIndex] =
                pFrame != nullptr && c < kChannels ? pFrame[c] : 0;
        // The channels share one write index, so it moves only after all of them have their
        // sample.
        outBuffer.advanceWrite();
    }
    KeReleaseSpinLock(&m_lock, oldIrql);
    return true;
}

}  // namespace korvastandin
