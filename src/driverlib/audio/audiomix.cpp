// Mixing the output of several clients into the engine's mix buffer, one client per call.
// IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation, no wait.
#include <cstring>

#include "korva_audiobuffer.h"
#include "frame/compiler.h"
#include "frame/debug.h"

#ifdef KORVA_SSE2
#include <emmintrin.h>
#endif

namespace QV::DRV {

namespace {

// Sums wrap instead of overflowing: the samples of an application client come straight from its
// shared area and need not be 24-bit values.
LONG wrappingAdd(LONG a, LONG b) {
    return LONG(ULONG(a) + ULONG(b));
}
// Moves p[k..n) to the front and p[0..k) after it, in place (three reversals).
void reverseRun(LONG* a, LONG* b) {
    while (a < b) {
        const LONG t = *a;
        *a++ = *--b;
        *b = t;
    }
}
void rotateLeft(LONG* p, ULONG k, ULONG n) {
    reverseRun(p, p + k);
    reverseRun(p + k, p + n);
    reverseRun(p, p + n);
}
LONG clamp24(LONG v) {
    return v > kMaxSample ? kMaxSample : (v < kMinSample ? kMinSample : v);
}

#ifdef KORVA_SSE2
// Four samples per step in XMM registers (SSE2, which every x86-64 processor has; a driver may use
// XMM registers at DISPATCH_LEVEL without saving extended state). The lane adds wrap like
// wrappingAdd; the clamp is two compares and selects.
__m128i clamp24(__m128i v) {
    const __m128i hi = _mm_set1_epi32(kMaxSample);
    const __m128i lo = _mm_set1_epi32(kMinSample);
    const __m128i above = _mm_cmpgt_epi32(v, hi);
    v = _mm_or_si128(_mm_and_si128(above, hi), _mm_andnot_si128(above, v));
    const __m128i below = _mm_cmplt_epi32(v, lo);
    return _mm_or_si128(_mm_and_si128(below, lo), _mm_andnot_si128(below, v));
}
__m128i load4(const LONG* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
void store4(LONG* p, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
constexpr ULONG kLanes = 4;
#endif

// The runs below never overlap (the mix buffer and a client's ring are separate arrays). Whole
// groups of four go through the vector step where there is one, the rest one by one.
void addRun(LONG* __restrict pDest, const LONG* __restrict pSrc, ULONG n) {
    ULONG f = 0;
#ifdef KORVA_SSE2
    for (; f + kLanes <= n; f += kLanes) store4(pDest + f, _mm_add_epi32(load4(pDest + f), load4(pSrc + f)));
#endif
    for (; f < n; ++f) pDest[f] = wrappingAdd(pDest[f], pSrc[f]);
}
void addAndClampRun(LONG* __restrict pDest, const LONG* __restrict pSrc, ULONG n) {
    ULONG f = 0;
#ifdef KORVA_SSE2
    // Sums are mostly 24-bit values already: eight at a time are tested (v + 2^23 below 2^24 for
    // all) and clamped only when one is not.
    const __m128i bias = _mm_set1_epi32(-kMinSample);
    const __m128i zero = _mm_setzero_si128();
    for (; f + 2 * kLanes <= n; f += 2 * kLanes) {
        const __m128i a = _mm_add_epi32(load4(pDest + f), load4(pSrc + f));
        const __m128i b = _mm_add_epi32(load4(pDest + f + kLanes), load4(pSrc + f + kLanes));
        const __m128i high = _mm_srli_epi32(_mm_or_si128(_mm_add_epi32(a, bias), _mm_add_epi32(b, bias)), 24);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(high, zero)) == 0xFFFF) {
            store4(pDest + f, a);
            store4(pDest + f + kLanes, b);
        } else {
            store4(pDest + f, clamp24(a));
            store4(pDest + f + kLanes, clamp24(b));
        }
    }
    for (; f + kLanes <= n; f += kLanes)
        store4(pDest + f, clamp24(_mm_add_epi32(load4(pDest + f), load4(pSrc + f))));
#endif
    for (; f < n; ++f) pDest[f] = clamp24(wrappingAdd(pDest[f], pSrc[f]));
}
void clampRun(LONG* pDest, ULONG n) {
    ULONG f = 0;
#ifdef KORVA_SSE2
    for (; f + kLanes <= n; f += kLanes) store4(pDest + f, clamp24(load4(pDest + f)));
#endif
    for (; f < n; ++f) pDest[f] = clamp24(pDest[f]);
}

}  // namespace

// Called on the mix buffer once per client in list order. All clients of one pass write the same
// nFrames frames, starting where the first client's compaction left the write index; the write index
// advances after the last. Beyond the plain copy-and-add:
// - The first client moves the unread remainder to the start of the arrays, a wrapped remainder
//   included. If the remainder plus nFrames would not fit the ring, the oldest frames of the
//   remainder are dropped (reported as "mix buffer too small"), so nothing is written past the arrays.
// - A client without nFrames frames contributes silence: the first one zeroes the frames, and the
//   last one still clamps the sums of those before it.
// - Buffer channels the source lacks are treated as silent source channels.
void AudioBuffer::mix(AudioBuffer& source, ULONG nFrames, ULONG nClientIndex, ULONG nNumClients) {
    const ULONG nAvailable = source.available();
    tMixSource runs;
    runs.m_nNumChannels =
        source.m_nNumChannels < kMaxAudioChannels ? source.m_nNumChannels : kMaxAudioChannels;
    if (nAvailable >= nFrames) {
        const ULONG r = source.m_nReadIndex;
        const ULONG nChunk = r + nFrames > source.m_nNumFrames ? source.m_nNumFrames - r : nFrames;
        runs.m_nNumRuns = 2;
        runs.m_arrFrames[0] = nChunk;
        runs.m_arrFrames[1] = nFrames - nChunk;
        for (ULONG c = 0; c < runs.m_nNumChannels; ++c) {
            runs.m_arrRuns[0][c] = source.m_arrChannels[c] + r;
            runs.m_arrRuns[1][c] = source.m_arrChannels[c];
        }
    }
    const ULONG nTaken = mix(runs, nAvailable, nFrames, nClientIndex, nNumClients);
    if (nTaken != 0 && source.m_nNumFrames != 0)
        source.m_nReadIndex = (source.m_nReadIndex + nTaken) % source.m_nNumFrames;
}

ULONG AudioBuffer::mix(const tMixSource& source, ULONG nAvailable, ULONG nFrames, ULONG nClientIndex,
                       ULONG nNumClients) {
    const ULONG N = nFrames;
    if (N >= m_nNumFrames) {
        report(kCategoryAudioBuffer,
               "QV::DRV::AudioBuffer::mix: mix buffer too small! (capacity: %d, needed: %d)\n",
               int(m_nNumFrames - 1), int(N));
        return 0;
    }
    const bool bFirst = nClientIndex == 0;
    const bool bLast = nClientIndex + 1 == nNumClients;

    if (bFirst) {
        ULONG d = available();
        if (d != 0 && m_nReadIndex != 0) {
            for (ULONG c = 0; c < m_nNumChannels; ++c) {
                LONG* p = m_arrChannels[c];
                if (m_nReadIndex < m_nWriteIndex)
                    std::memmove(p, p + m_nReadIndex, size_t(d) * sizeof(LONG));
                else
                    rotateLeft(p, m_nReadIndex, m_nNumFrames);
            }
        }
        if (d + N > capacity()) {
            report(kCategoryAudioBuffer,
                   "QV::DRV::AudioBuffer::mix: mix buffer too small! (capacity: %d, needed: %d)\n",
                   int(capacity()), int(d + N));
            const ULONG nDrop = d + N - capacity();
            for (ULONG c = 0; c < m_nNumChannels; ++c)
                std::memmove(m_arrChannels[c], m_arrChannels[c] + nDrop, size_t(d - nDrop) * sizeof(LONG));
            d -= nDrop;
        }
        m_nReadIndex = 0;
        m_nWriteIndex = d;
    } else if (m_nWriteIndex + N > m_nNumFrames) {
        // Only reachable when no first client compacted this pass.
        report(kCategoryAudioBuffer,
               "QV::DRV::AudioBuffer::mix: mix buffer too small! (capacity: %d, needed: %d)\n",
               int(capacity()), int(m_nWriteIndex + N));
        return 0;
    }

    const bool bUnderrun = nAvailable < N;
    if (bUnderrun) {
        report(kCategoryAudioBuffer,
               "QV::DRV::AudioBuffer::mix: output buffer underrun! (needed: %d, available: %d)\n", int(N),
               int(nAvailable));
    }
    // An underrunning source is one silent run.
    const ULONG nRuns = bUnderrun ? 1 : source.m_nNumRuns;
    for (ULONG c = 0; c < m_nNumChannels; ++c) {
        LONG* pDest = m_arrChannels[c] + m_nWriteIndex;
        ULONG nDone = 0;
        for (ULONG r = 0; r < nRuns && nDone < N; ++r) {
            ULONG n = bUnderrun ? N : source.m_arrFrames[r];
            if (n > N - nDone) n = N - nDone;
            const LONG* pSrc = (!bUnderrun && c < source.m_nNumChannels) ? source.m_arrRuns[r][c] : nullptr;
            LONG* pRun = pDest + nDone;
            nDone += n;
            if (bFirst) {
                if (pSrc)
                    std::memcpy(pRun, pSrc, size_t(n) * sizeof(LONG));
                else
                    std::memset(pRun, 0, size_t(n) * sizeof(LONG));
            } else if (pSrc && bLast) {
                addAndClampRun(pRun, pSrc, n);
            } else if (pSrc) {
                addRun(pRun, pSrc, n);
            } else if (bLast) {
                clampRun(pRun, n);
            }
        }
        // Runs that fall short of N frames leave silence (first client) or nothing added.
        if (nDone < N) {
            if (bFirst)
                std::memset(pDest + nDone, 0, size_t(N - nDone) * sizeof(LONG));
            else if (bLast)
                clampRun(pDest + nDone, N - nDone);
        }
    }
    if (bLast) m_nWriteIndex = (m_nWriteIndex + N) % m_nNumFrames;
    return bUnderrun ? 0 : N;
}

}  // namespace QV::DRV
