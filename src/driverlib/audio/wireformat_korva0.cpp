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
    static constexpr ULONG kRows = 6;
    static constexpr ULONG kInputStartRow = 2;
    static constexpr ULONG kInputFrameRow = 3;
    static constexpr ULONG kOutputStartRow = 4;
    static constexpr char kDecodeName[] = "decodeKorva0";
    static constexpr char kEncodeName[] = "encodeKorva0";
    static constexpr char kOverrun[] =
        "QV::DRV::USBAudioFormat::decodeKorva0: sample buffer overrun! (frame %d)\n";
    static constexpr char kUnderrun[] =
        "QV::DRV::USBAudioFormat::encodeKorva0: output buffer underrun! (frame %d)\n";
    static constexpr char kPacketOutside[] =
        "QV::DRV::USBAudioFormat::encodeKorva0: packet %d does not fit the transfer buffer! (frame %d)\n";

    template <ULONG H>
    static void encodeFrames(UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG r) {
        for (ULONG f = 0; f < nFrames; ++f, d += 6 * H, ++r) {
            for (ULONG k = 0; k < H; ++k) {
                const LONG se = ch[2 * k][r];
                const LONG so = ch[2 * k + 1][r];
                d[k] = byte2(se);
                d[H + k] = byte1(se);
                d[2 * H + k] = byte0(se);
                d[3 * H + k] = byte2(so);
                d[4 * H + k] = byte1(so);
                d[5 * H + k] = byte0(so);
            }
        }
    }
};

// Whole input frames from phase 3h (rows 3..5 of the odd channels, rows 0..2 of the even ones) into
// slots w, w+1, ...; H fixed at compile time so the rows unroll.
template <ULONG H>
ULONG decodeWholeFrames(const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w) {
    for (ULONG f = 0; f < nFrames; ++f, d += 6 * H, ++w) {
        for (ULONG k = 0; k < H; ++k) {
            ch[2 * k + 1][w] = sampleFromBytes(d[k], d[H + k], d[2 * H + k]);
            ch[2 * k][w] = sampleFromBytes(d[3 * H + k], d[4 * H + k], d[5 * H + k]);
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
        switch (row % 3) {
            case 0:
                s = storeHigh(b);
                break;
            case 1:
                s = LONG(ULONG(s) | ULONG(b) << 8);
                break;
            default:
                s = LONG(ULONG(s) | b);
                break;
        }
        return true;
    }
};

}  // namespace

bool USBAudioFormat::decodeKorva0(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    return decodeRows<Korva0>(Korva0Input{}, nChannels, transfer, ring);
}

bool USBAudioFormat::encodeKorva0(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    return encodeRows<Korva0>(nChannels, transfer, ring);
}

}  // namespace QV::DRV
