// Sample rings: geometry, silence, release and the block copy from a client's shared area.
// init, clear and release at PASSIVE_LEVEL or under the owner's lock; copyFromOutput at IRQL <=
// DISPATCH_LEVEL.
#include "korva_audiobuffer.h"

#include <cstring>

#include "frame/debug.h"

namespace QV::DRV {

bool AudioBuffer::init(ULONG nChannels, ULONG nFrames) {
    if (nChannels > kMaxAudioChannels || nFrames < kMinAudioFrames) return false;
    m_nReadIndex = 0;
    m_nWriteIndex = 0;
    if (nChannels == m_nNumChannels && nFrames == m_nNumFrames) return true;
    if (m_nNumChannels != 0) release();
    m_nNumChannels = 0;
    m_nNumFrames = nFrames;
    for (ULONG c = 0; c < nChannels; ++c) {
        auto* pSamples = static_cast<LONG*>(allocatePool(ULONG64(nFrames) * sizeof(LONG)));
        if (!pSamples) {
            release();
            return false;
        }
        std::memset(pSamples, 0, size_t(nFrames) * sizeof(LONG));
        m_arrChannels[c] = pSamples;
        ++m_nNumChannels;
    }
    return true;
}

void AudioBuffer::clear(ULONG nFill) {
    for (ULONG c = 0; c < m_nNumChannels; ++c)
        std::memset(m_arrChannels[c], 0, size_t(m_nNumFrames) * sizeof(LONG));
    m_nReadIndex = 0;
    if (nFill < m_nNumFrames) m_nWriteIndex = nFill;
}

void AudioBuffer::release() {
    for (ULONG c = 0; c < m_nNumChannels && c < kMaxAudioChannels; ++c) {
        if (m_arrChannels[c]) {
            freePool(m_arrChannels[c]);
            m_arrChannels[c] = nullptr;
        }
    }
    m_nNumFrames = 0;
    m_nNumChannels = 0;
}

void AudioBuffer::appendFrames(const AudioBuffer& source, ULONG nFrom, ULONG nFrames, ULONG nChannels) {
    ULONG r = nFrom, w = m_nWriteIndex;
    for (ULONG n = nFrames; n > 0;) {
        ULONG nChunk = n;
        if (nChunk > source.m_nNumFrames - r) nChunk = source.m_nNumFrames - r;
        if (nChunk > m_nNumFrames - w) nChunk = m_nNumFrames - w;
        for (ULONG c = 0; c < nChannels; ++c)
            std::memcpy(m_arrChannels[c] + w, source.m_arrChannels[c] + r, size_t(nChunk) * sizeof(LONG));
        r = r + nChunk == source.m_nNumFrames ? 0 : r + nChunk;
        w = w + nChunk == m_nNumFrames ? 0 : w + nChunk;
        n -= nChunk;
    }
    m_nWriteIndex = w;
}

void AudioBuffer::copyFromOutput(const tSharedAreaHeader* pArea, ULONG nBlock, ULONG nFramesPerBlock,
                                 ULONG nInputChannels, ULONG nOutputChannels) {
    const ULONG F = nFramesPerBlock;
    if (F >= m_nNumFrames) {
        report(kCategoryAudioBuffer,
               "QV::DRV::AudioBuffer::copyFromOutput: output buffer too large! (capacity: %d, needed: %d)\n",
               int(m_nNumFrames - 1), int(F));
        return;
    }
    if (m_nWriteIndex >= m_nNumFrames) return;
    // The block must fit into the free frames whether or not it wraps, so the write index never
    // passes unread frames. For a wrapping block the free frames are first + read - 1.
    if (F > room()) {
        report(kCategoryAudioBuffer,
               "QV::DRV::AudioBuffer::copyFromOutput: output buffer overrun! (capacity: %d, available: %d, "
               "needed: %d)\n",
               int(m_nNumFrames - 1), int(room()), int(F));
        return;
    }
    const ULONG nFirst = m_nWriteIndex + F > m_nNumFrames ? m_nNumFrames - m_nWriteIndex : F;
    const ULONG nRest = F - nFirst;
    const ULONG n = m_nNumChannels < nOutputChannels ? m_nNumChannels : nOutputChannels;
    // The client may change its mask at any time; one read gives every channel of the block one view.
    const ULONG nMask = *static_cast<const volatile uint32_t*>(&pArea->m_nOutputChannelMask);
    const auto* pSamples = reinterpret_cast<const LONG*>(pArea + 1);
    const size_t nBlockBase = size_t(nInputChannels + nOutputChannels) * (nBlock % kSharedAreaBlocks);
    for (ULONG c = 0; c < n; ++c) {
        LONG* pDest = m_arrChannels[c];
        if (nMask & (1u << (c % 32))) {
            const LONG* s = pSamples + (nBlockBase + nInputChannels + c) * F;
            std::memcpy(pDest + m_nWriteIndex, s, size_t(nFirst) * sizeof(LONG));
            if (nRest > 0) std::memcpy(pDest, s + nFirst, size_t(nRest) * sizeof(LONG));
        } else {
            std::memset(pDest + m_nWriteIndex, 0, size_t(nFirst) * sizeof(LONG));
            if (nRest > 0) std::memset(pDest, 0, size_t(nRest) * sizeof(LONG));
        }
    }
    m_nWriteIndex = (m_nWriteIndex + F) % m_nNumFrames;
}

}  // namespace QV::DRV
