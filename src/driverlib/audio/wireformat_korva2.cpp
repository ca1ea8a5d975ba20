// Korva2 codec: 8 rows of h bytes per frame (data rows of the even then the odd channels, each group
// closed by a marker row). Input transfers start at row 3, output transfers at row 5.
// IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation.
#include "audio/wirerows.h"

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

// The input frame as it arrives, from phase 3h: marker row (2k+1), the odd channels' bits 23..16,
// 15..8, 7..0, marker row (2k), the even channels' three rows; the frame closes after the last row,
// so the write index advances each time the phase returns to 3h. A wrong marker fails the transfer.
class Korva2Input {
  public:
    // Gain shift of every channel: entry n of the table for channel n; channels without an entry and
    // values outside 1..3 get none.
    explicit Korva2Input(const LONG* arrTable) {
        for (ULONG c = 0; c < kMaxAudioChannels; ++c) {
            const LONG g = (arrTable && c < kNumInputGainShifts) ? arrTable[c] : 0;
            m_arrShift[c] = (g >= 1 && g <= 3) ? ULONG(g) : 0;
            m_bGain |= m_arrShift[c] != 0;
        }
    }

    ULONG decodeFrames(ULONG h, const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w) const {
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
    ULONG m_arrShift[kMaxAudioChannels];  // gain shift per input channel, 0..3
    bool m_bGain = false;                 // some channel has a shift
};

}  // namespace

bool USBAudioFormat::decodeKorva2(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring,
                                  const LONG* arrInputGainShift) {
    return decodeRows<Korva2>(Korva2Input(arrInputGainShift), "decodeKorva2",
                              "QV::DRV::USBAudioFormat::decodeKorva2: sample buffer overrun! (frame %d)\n",
                              nChannels, transfer, ring);
}

bool USBAudioFormat::encodeKorva2(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    return encodeRows<Korva2>(
        "encodeKorva2", "QV::DRV::USBAudioFormat::encodeKorva2: output buffer underrun! (frame %d)\n",
        "QV::DRV::USBAudioFormat::encodeKorva2: packet %d does not fit the transfer buffer! (frame %d)\n",
        nChannels, transfer, ring);
}

}  // namespace QV::DRV
