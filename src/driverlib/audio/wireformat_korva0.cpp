// Korva0 codec: 6 rows of h bytes per frame (bits 23..16, 15..8, 7..0 of the even channels, then of
// the odd channels), no integrity bytes. Input transfers start at row 2, output transfers at row 4.
// IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation.
#include "audio/wirerows.h"

namespace QV::DRV {

using namespace wire;

namespace {

// An input frame closes after row 2 (it opens at row 3), as in Korva2, so each slot receives rows 3,
// 4, 5 and then 0, 1, 2 and every channel keeps all 24 bits. The row 2 that opens each transfer
// completes the frame the previous transfer left open in the slot at the write index. Output frames
// go by phase 0..6h-1 (rows 0..5); each transfer starts at phase 4h, continuing the frame whose rows
// 0..3 ended the previous one.
struct Korva0 {
    static constexpr tRowPhases kPhases{
        .m_nRows = 6, .m_nInputStartRow = 2, .m_nInputFrameRow = 3, .m_nOutputStartRow = 4};

    template <ULONG H>
    static void encodePair(UCHAR* d, ULONG k, LONG se, LONG so) {
        sampleToRows<H>(d + k, se);
        sampleToRows<H>(d + 3 * H + k, so);
    }
};

// Whole input frames from phase 3h (rows 3..5 of the odd channels, rows 0..2 of the even ones) into
// slots w, w+1, ...; H fixed at compile time so the rows unroll.
template <ULONG H>
ULONG decodeWholeFrames(const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w) {
    for (ULONG f = 0; f < nFrames; ++f, d += 6 * H, ++w) {
        for (ULONG k = 0; k < H; ++k) {
            ch[2 * k + 1][w] = sampleFromRows<H>(d + k);
            ch[2 * k][w] = sampleFromRows<H>(d + 3 * H + k);
        }
    }
    return nFrames;
}

// Every frame is taken: the format has no bytes to refuse one by.
struct Korva0Input {
    ULONG decodeFrames(ULONG h, const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w) const {
        return withPairCount(h, [&](auto H) { return decodeWholeFrames<H()>(d, nFrames, ch, w); });
    }

    bool decodeByte(ULONG row, ULONG k, UCHAR b, LONG* const* ch, ULONG w) const {
        LONG& s = ch[row < 3 ? 2 * k : 2 * k + 1][w];
        addSampleByte(s, row % 3, b);
        return true;
    }
};

}  // namespace

bool USBAudioFormat::decodeKorva0(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    return decodeRows<Korva0>(Korva0Input{}, "decodeKorva0",
                              "QV::DRV::USBAudioFormat::decodeKorva0: sample buffer overrun! (frame %d)\n",
                              nChannels, transfer, ring);
}

bool USBAudioFormat::encodeKorva0(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    return encodeRows<Korva0>(
        "encodeKorva0", "QV::DRV::USBAudioFormat::encodeKorva0: output buffer underrun! (frame %d)\n",
        "QV::DRV::USBAudioFormat::encodeKorva0: packet %d does not fit the transfer buffer! (frame %d)\n",
        nChannels, transfer, ring);
}

}  // namespace QV::DRV
