// Korva2 codec: 8 rows of h bytes per frame (data rows of the even then the odd channels, each group
// closed by a marker row). Input transfers start at row 3, output transfers at row 5.
// IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation.
#include "audio/wirerows.h"
#include "frame/compiler.h"

#ifdef KORVA_X86
#include <smmintrin.h>
#define KORVA_VECTOR_KERNELS 1
#define KORVA_SSE41 KORVA_TARGET_SSE41
#endif

namespace QV::DRV {

using namespace wire;

namespace {

LONG clampSample(LONG v) {
    return v > kMaxSample ? kMaxSample : (v < kMinSample ? kMinSample : v);
}

LONG applyGain(LONG s, ULONG g) {
    return g ? clampSample(s * (LONG(1) << g)) : s;
}

// The output frame by phase: rows 0..2 channel 2k, row 3 marker 2k, rows 4..6 channel 2k+1, row 7
// marker 2k+1. Each transfer starts at phase 5h, continuing the frame whose rows 0..4 ended the last
// one.
struct Korva2 {
    static constexpr tRowPhases kPhases{
        .m_nRows = 8, .m_nInputStartRow = 3, .m_nInputFrameRow = 3, .m_nOutputStartRow = 5};

    template <ULONG H>
    static void encodePair(UCHAR* d, ULONG k, LONG se, LONG so) {
        sampleToRows<H>(d + k, se);
        d[3 * H + k] = UCHAR(2 * k);
        sampleToRows<H>(d + 4 * H + k, so);
        d[7 * H + k] = UCHAR(2 * k + 1);
    }

    static bool encodeVector(ULONG h, UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG r);
};

// Whole input frames from phase 3h into slots w, w+1, ...: stops before the first frame with a wrong
// marker and returns the frames decoded. H fixed at compile time so the rows unroll; a free function,
// not a member, so that the compiler keeps the loop as tight as it is here.
template <ULONG H, bool kGain>
ULONG decodeWholeFrames(const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w, const ULONG* arrShift) {
    for (ULONG f = 0; f < nFrames; ++f, d += 8 * H, ++w) {
        bool bValid = true;
        for (ULONG k = 0; k < H; ++k) bValid &= (d[k] == 2 * k + 1) & (d[4 * H + k] == 2 * k);
        if (!bValid) return f;
        for (ULONG k = 0; k < H; ++k) {
            LONG so = sampleFromRows<H>(d + H + k);
            LONG se = sampleFromRows<H>(d + 5 * H + k);
            if constexpr (kGain) {
                so = applyGain(so, arrShift[2 * k + 1]);
                se = applyGain(se, arrShift[2 * k]);
            }
            ch[2 * k + 1][w] = so;
            ch[2 * k][w] = se;
        }
    }
    return nFrames;
}

#ifdef KORVA_VECTOR_KERNELS
// Four channels (h = 2), steps of four frames of 16 bytes (the decoder takes two at once). An input frame
// from phase 3h is
//   1 3 | hi1 hi3 | mid1 mid3 | lo1 lo3 | 0 2 | hi0 hi2 | mid0 mid2 | lo0 lo2
// and one output frame from row 0 is
//   hi0 hi2 | mid0 mid2 | lo0 lo2 | 0 2 | hi1 hi3 | mid1 mid3 | lo1 lo3 | 1 3.
// A sample moves between its three row bytes and bits 8..31 of a 32-bit lane, so one arithmetic
// shift by 8 sign-extends it; the 4x4 transposes turn frames into channels and back.

// Clamps 32-bit lanes to the 24-bit range, as clampSample does.
KORVA_SSE41 inline __m128i clampLanes(__m128i v) {
    const __m128i kMax = _mm_set1_epi32(kMaxSample), kMin = _mm_set1_epi32(kMinSample);
    const __m128i above = _mm_cmpgt_epi32(v, kMax);
    v = _mm_or_si128(_mm_andnot_si128(above, v), _mm_and_si128(above, kMax));
    const __m128i below = _mm_cmpgt_epi32(kMin, v);
    return _mm_or_si128(_mm_andnot_si128(below, v), _mm_and_si128(below, kMin));
}

// The 4x4 transposes with blends, which do not take the shuffle port. Frame t of a step holds
// channel c in lane c ^ t and the channel vector of c holds frame t in lane t ^ c, so that lane l of
// frame t and lane l of the channel vector of l ^ t hold the same sample: two rounds of blends
// gather the frames from the channel vectors (or the channels from the frames), one byte shuffle
// per frame moves its lanes as it moves its bytes, and a dword shuffle turns each of channels 1..3
// between the two lane orders.
template <int kMask>
KORVA_SSE41 inline __m128i blendLanes(__m128i a, __m128i b) {
    return _mm_castps_si128(_mm_blend_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), kMask));
}

// The transpose in these lane orders: before, lane l of vector v (a, b, c, d as v = 0..3) holds its
// item l ^ v; after, lane l of vector u holds item u of the former vector l ^ u. The items are the
// channels of frames, or the frames of channel vectors.
KORVA_SSE41 inline void transposeXor(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i x = blendLanes<0b1010>(a, b), y = blendLanes<0b0101>(a, b);
    const __m128i z = blendLanes<0b1010>(c, d), w = blendLanes<0b0101>(c, d);
    a = blendLanes<0b1100>(x, z);
    c = blendLanes<0b1100>(z, x);
    b = blendLanes<0b1100>(y, w);
    d = blendLanes<0b1100>(w, y);
}

// Lane l of v into lane l ^ kXor.
template <int kXor>
KORVA_SSE41 inline __m128i xorLanes(__m128i v) {
    return _mm_shuffle_epi32(v, (0 ^ kXor) | (1 ^ kXor) << 2 | (2 ^ kXor) << 4 | (3 ^ kXor) << 6);
}

// The byte shuffle of input frame t of a step: channel c into lane c ^ t as (0, lo, mid, hi).
template <int t>
KORVA_SSE41 inline __m128i inputSamples() {
    auto hi = [](int l) { return char((l ^ t) & 1 ? 2 + ((l ^ t) >> 1) : 10 + ((l ^ t) >> 1)); };
    return _mm_setr_epi8(-1, char(hi(0) + 4), char(hi(0) + 2), hi(0), -1, char(hi(1) + 4), char(hi(1) + 2),
                         hi(1), -1, char(hi(2) + 4), char(hi(2) + 2), hi(2), -1, char(hi(3) + 4),
                         char(hi(3) + 2), hi(3));
}

// The byte shuffle of output frame t of a step: channel c comes from lane c ^ t.
template <int t>
KORVA_SSE41 inline __m128i outputRows() {
    auto lane = [](int c, int nByte) { return char(4 * (c ^ t) + nByte); };
    return _mm_setr_epi8(lane(0, 2), lane(2, 2), lane(0, 1), lane(2, 1), lane(0, 0), lane(2, 0), -1, -1,
                         lane(1, 2), lane(3, 2), lane(1, 1), lane(3, 1), lane(1, 0), lane(3, 0), -1, -1);
}

// Whether the markers of the frames are right: the bytes 0, 1, 8 and 9 of a frame; movemask bits
// 0, 1, 8, 9.
KORVA_SSE41 inline __m128i rightMarkers(__m128i v) {
    return _mm_cmpeq_epi8(v, _mm_setr_epi8(1, 3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0));
}
KORVA_SSE41 inline bool markersRight(__m128i right) {
    return (_mm_movemask_epi8(right) & 0x0303) == 0x0303;
}

// Four frames of 16 bytes from d into slots 0..3 at p[0..3], the markers already found right.
template <bool kGain>
KORVA_SSE41 inline void decodeStep(__m128i a, __m128i b, __m128i c, __m128i e, LONG* const* p,
                                   const __m128i* arrCount) {
    a = _mm_shuffle_epi8(a, inputSamples<0>());
    b = _mm_shuffle_epi8(b, inputSamples<1>());
    c = _mm_shuffle_epi8(c, inputSamples<2>());
    e = _mm_shuffle_epi8(e, inputSamples<3>());
    transposeXor(a, b, c, e);
    a = _mm_srai_epi32(a, 8);
    b = _mm_srai_epi32(xorLanes<1>(b), 8);
    c = _mm_srai_epi32(xorLanes<2>(c), 8);
    e = _mm_srai_epi32(xorLanes<3>(e), 8);
    if constexpr (kGain) {
        a = clampLanes(_mm_sll_epi32(a, arrCount[0]));
        b = clampLanes(_mm_sll_epi32(b, arrCount[1]));
        c = clampLanes(_mm_sll_epi32(c, arrCount[2]));
        e = clampLanes(_mm_sll_epi32(e, arrCount[3]));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[0]), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[1]), b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[2]), c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p[3]), e);
}

KORVA_SSE41 inline __m128i loadFrame(const UCHAR* d) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
}

// One frame of 16 bytes from d into slot w; false, storing nothing, where a marker is wrong.
template <bool kGain>
KORVA_SSE41 inline bool decodeFrame(const UCHAR* d, LONG* const* ch, ULONG w, const ULONG* arrShift) {
    const __m128i a = loadFrame(d);
    if (!markersRight(rightMarkers(a))) return false;
    alignas(16) LONG arrSample[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(arrSample),
                    _mm_srai_epi32(_mm_shuffle_epi8(a, inputSamples<0>()), 8));
    for (ULONG c = 0; c < 4; ++c) ch[c][w] = kGain ? applyGain(arrSample[c], arrShift[c]) : arrSample[c];
    return true;
}

// Two frames of 16 bytes from d into slots 0..1 at p[0..3]; false, storing nothing, where a marker
// of either is wrong. Each channel's two samples go out in one 8-byte store, so that the frames
// before and after the steps (a packet of 6 frames at 48 kHz has two of them) cost one pair, not
// two single frames.
template <bool kGain>
KORVA_SSE41 inline bool decodePair(const UCHAR* d, LONG* const* p, const __m128i* arrCount) {
    const __m128i a = loadFrame(d), b = loadFrame(d + 16);
    if (!markersRight(_mm_and_si128(rightMarkers(a), rightMarkers(b)))) return false;
    const __m128i sa = _mm_shuffle_epi8(a, inputSamples<0>()), sb = _mm_shuffle_epi8(b, inputSamples<0>());
    // Channels 0 and 1 (two lanes each, frame 0 first), then channels 2 and 3.
    __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi32(sa, sb), 8);
    __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi32(sa, sb), 8);
    if constexpr (kGain) {
        lo = clampLanes(blendLanes<0b1100>(_mm_sll_epi32(lo, arrCount[0]), _mm_sll_epi32(lo, arrCount[1])));
        hi = clampLanes(blendLanes<0b1100>(_mm_sll_epi32(hi, arrCount[2]), _mm_sll_epi32(hi, arrCount[3])));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p[0]), lo);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p[1]), _mm_unpackhi_epi64(lo, lo));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p[2]), hi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p[3]), _mm_unpackhi_epi64(hi, hi));
    return true;
}

// As decodeWholeFrames<2, kGain>: whole frames from phase 3h, stopping before a frame with a wrong
// marker. Steps of eight frames, then of four, then a pair, are stored only when all their markers
// are right; the step that holds a wrong one is taken again in the smaller step and at last a frame
// at a time, storing the frames before it.
template <bool kGain>
KORVA_SSE41 ULONG decodeFourChannels(const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w,
                                     const ULONG* arrShift) {
    __m128i arrCount[4];
    for (ULONG c = 0; c < 4; ++c) arrCount[c] = _mm_cvtsi32_si128(int(arrShift[c]));
    LONG* p[4] = {ch[0] + w, ch[1] + w, ch[2] + w, ch[3] + w};
    auto advance = [&p](ULONG n) {
        for (LONG*& q : p) q += n;
    };
    // Single frames up to where channel 0's slots are 16-byte aligned, so that the steps' stores do
    // not split cache lines wherever the write index stands.
    const ULONG nAlign = ULONG(0u - (reinterpret_cast<uintptr_t>(p[0]) >> 2)) & 3;
    ULONG f = 0;
    if (nAlign >= 2 && nFrames >= 2 && decodePair<kGain>(d, p, arrCount)) {
        f = 2, d += 32;
        advance(2);
    }
    const ULONG nPaired = f;
    for (; f < nAlign && f < nFrames; ++f, d += 16)
        if (!decodeFrame<kGain>(d, ch, w + f, arrShift)) return f;
    advance(f - nPaired);
    for (; f + 8 <= nFrames; f += 8, d += 128) {
        const __m128i a = loadFrame(d), b = loadFrame(d + 16), c = loadFrame(d + 32), e = loadFrame(d + 48);
        const __m128i a2 = loadFrame(d + 64), b2 = loadFrame(d + 80), c2 = loadFrame(d + 96),
                      e2 = loadFrame(d + 112);
        const __m128i right = _mm_and_si128(_mm_and_si128(_mm_and_si128(rightMarkers(a), rightMarkers(b)),
                                                          _mm_and_si128(rightMarkers(c), rightMarkers(e))),
                                            _mm_and_si128(_mm_and_si128(rightMarkers(a2), rightMarkers(b2)),
                                                          _mm_and_si128(rightMarkers(c2), rightMarkers(e2))));
        if (!markersRight(right)) break;
        decodeStep<kGain>(a, b, c, e, p, arrCount);
        advance(4);
        decodeStep<kGain>(a2, b2, c2, e2, p, arrCount);
        advance(4);
    }
    for (; f + 4 <= nFrames; f += 4, d += 64) {
        const __m128i a = loadFrame(d), b = loadFrame(d + 16), c = loadFrame(d + 32), e = loadFrame(d + 48);
        if (!markersRight(_mm_and_si128(_mm_and_si128(rightMarkers(a), rightMarkers(b)),
                                        _mm_and_si128(rightMarkers(c), rightMarkers(e)))))
            break;
        decodeStep<kGain>(a, b, c, e, p, arrCount);
        advance(4);
    }
    if (f + 2 <= nFrames && decodePair<kGain>(d, p, arrCount)) f += 2, d += 32;
    // The frame after the last pair, and the step with a wrong marker, one frame at a time.
    for (; f < nFrames; ++f, d += 16)
        if (!decodeFrame<kGain>(d, ch, w + f, arrShift)) return f;
    return nFrames;
}

// Four frames out of slots 0..3 at p[0..3] into 64 bytes at d.
KORVA_SSE41 inline void encodeStep(UCHAR* d, const LONG* const* p) {
    const __m128i kMarkers = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 3);
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[0]));
    __m128i b = xorLanes<1>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[1])));
    __m128i c = xorLanes<2>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[2])));
    __m128i e = xorLanes<3>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[3])));
    transposeXor(a, b, c, e);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_or_si128(_mm_shuffle_epi8(a, outputRows<0>()), kMarkers));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16),
                     _mm_or_si128(_mm_shuffle_epi8(b, outputRows<1>()), kMarkers));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32),
                     _mm_or_si128(_mm_shuffle_epi8(c, outputRows<2>()), kMarkers));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48),
                     _mm_or_si128(_mm_shuffle_epi8(e, outputRows<3>()), kMarkers));
}

// One frame out of slot r into 16 bytes at d: channel c in lane c, as frame 0 of a step has it.
KORVA_SSE41 inline void encodeFrame(UCHAR* d, const LONG* const* ch, ULONG r) {
    const __m128i kMarkers = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 1, 3);
    const __m128i s = _mm_setr_epi32(ch[0][r], ch[1][r], ch[2][r], ch[3][r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_or_si128(_mm_shuffle_epi8(s, outputRows<0>()), kMarkers));
}

// As encodeFrames<Korva2, 2>: whole output frames from row 0 out of slots r, r+1, ...; only the
// low three bytes of each sample are sent.
KORVA_SSE41 void encodeFourChannels(UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG r) {
    const LONG* p[4] = {ch[0] + r, ch[1] + r, ch[2] + r, ch[3] + r};
    ULONG f = 0;
    for (; f + 4 <= nFrames; f += 4, d += 64) {
        encodeStep(d, p);
        for (const LONG*& q : p) q += 4;
    }
    for (; f < nFrames; ++f, d += 16) encodeFrame(d, ch, r + f);
}
#endif

bool Korva2::encodeVector(ULONG h, UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG r) {
#ifdef KORVA_VECTOR_KERNELS
    if (h == 2 && vectorKernels()) {
        encodeFourChannels(d, nFrames, ch, r);
        return true;
    }
#endif
    (void)h, (void)d, (void)nFrames, (void)ch, (void)r;
    return false;
}

// The input frame as it arrives, from phase 3h: marker row (2k+1), the odd channels' bits 23..16,
// 15..8, 7..0, marker row (2k), the even channels' three rows; the frame closes after the last row,
// so the write index advances each time the phase returns to 3h. A wrong marker fails the transfer.
class Korva2Input {
  public:
    // Gain shift of every channel: entry n of the table for channel n; channels without an entry and
    // values outside 1..3 get none.
    explicit Korva2Input(const LONG* arrTable) {
        for (ULONG c = 0; arrTable && c < kNumInputGainShifts; ++c) {
            const LONG g = arrTable[c];
            m_arrShift[c] = (g >= 1 && g <= 3) ? ULONG(g) : 0;
            m_bGain |= m_arrShift[c] != 0;
        }
        m_bVector = vectorKernels();
    }

    ULONG decodeFrames(ULONG h, const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w) const {
#ifdef KORVA_VECTOR_KERNELS
        if (h == 2 && m_bVector)
            return m_bGain ? decodeFourChannels<true>(d, nFrames, ch, w, m_arrShift)
                           : decodeFourChannels<false>(d, nFrames, ch, w, m_arrShift);
#endif
        if (m_bGain)
            return withPairCount(
                h, [&](auto H) { return decodeWholeFrames<H(), true>(d, nFrames, ch, w, m_arrShift); });
        return withPairCount(
            h, [&](auto H) { return decodeWholeFrames<H(), false>(d, nFrames, ch, w, m_arrShift); });
    }

    bool decodeByte(ULONG row, ULONG k, UCHAR b, LONG* const* ch, ULONG w) const {
        const ULONG c = row < 4 ? 2 * k : 2 * k + 1;
        LONG& s = ch[c][w];
        if (row == 3) return b == 2 * k + 1;
        if (row == 7) return b == 2 * k;
        addSampleByte(s, row % 4, b);
        if (row % 4 == 2) s = applyGain(s, m_arrShift[c]);
        return true;
    }

  private:
    ULONG m_arrShift[kMaxAudioChannels] = {};  // gain shift per input channel, 0..3
    bool m_bGain = false;                      // some channel has a shift
    bool m_bVector = false;                    // vector kernels selected for this transfer
};

}  // namespace

bool USBAudioFormat::decodeKorva2(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring,
                                  const LONG* arrInputGainShift) {
    return decodeRows<Korva2>(Korva2Input(arrInputGainShift), "decodeKorva2",
                              "QV::DRV::USBAudioFormat::decodeKorva2: sample buffer overrun! (frame %d)\n",
                              nChannels, transfer, ring);
}

bool USBAudioFormat::inputEndsOnFrameKorva2(ULONG nChannels, const tIsoTransfer& transfer) {
    return wire::inputEndsOnFrame<Korva2>(nChannels, transfer);
}

bool USBAudioFormat::encodeKorva2(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    return encodeRows<Korva2>(
        "encodeKorva2", "QV::DRV::USBAudioFormat::encodeKorva2: output buffer underrun! (frame %d)\n",
        "QV::DRV::USBAudioFormat::encodeKorva2: packet %d does not fit the transfer buffer! (frame %d)\n",
        nChannels, transfer, ring);
}

}  // namespace QV::DRV
