// Korva2 codec: 8 rows of h bytes per frame (data rows of the even then the odd channels, each group
// closed by a marker row). Input transfers start at row 3, output transfers at row 5.
// IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation.
#include "audio/wirecodec.h"
#include "frame/debug.h"

namespace QV::DRV {

using namespace wire;

namespace {

LONG clampSample(LONG v) {
    return v > kMaxSample ? kMaxSample : (v < kMinSample ? kMinSample : v);
}

// Gain shift of every channel: entry n of the table for channel n; channels without an entry and
// values outside 1..3 get none.
void gainShifts(const LONG* arrTable, ULONG (&arrShift)[kMaxAudioChannels]) {
    for (ULONG c = 0; c < kMaxAudioChannels; ++c) {
        LONG g = (arrTable && c < kNumInputGainShifts) ? arrTable[c] : 0;
        arrShift[c] = (g >= 1 && g <= 3) ? ULONG(g) : 0;
    }
}

LONG applyGain(LONG s, ULONG g) {
    return g ? clampSample(s * (LONG(1) << g)) : s;
}

}  // namespace

// The input frame as it arrives, from phase 3h: marker row (2k+1), the odd channels' bits 23..16,
// 15..8, 7..0, marker row (2k), the even channels' three rows; the frame closes after the last row,
// so the write index advances each time the phase returns to 3h.
bool USBAudioFormat::decodeKorva2(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring,
                                  const LONG* arrInputGainShift) {
    const _URB_ISOCH_TRANSFER& urb = *transfer.m_pUrb;
    if (urb.TransferBufferLength == 0) return true;
    const ULONG h = nChannels / 2;
    if (!channelsFit("decodeKorva2", nChannels, 2 * h, ring)) return false;
    if (ring.isFull()) {
        report(kCategoryAudio, "QV::DRV::USBAudioFormat::decodeKorva2: sample buffer overrun! (frame %d)\n",
               int(urb.StartFrame));
        return false;
    }
    ULONG arrShift[kMaxAudioChannels];
    gainShifts(arrInputGainShift, arrShift);

    const tBounds bounds(transfer);
    const ULONG nFrameBytes = 8 * h;
    const ULONG nStart = 3 * h;
    ULONG p = nStart;
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        const UCHAR* d;
        ULONG n;
        if (!inputPacket(transfer, bounds, j, d, n)) continue;
        while (n > 0) {
            if (p == nStart) {
                // A new frame may only begin while the ring has room for it.
                if (ring.isFull()) {
                    report(kCategoryAudio,
                           "QV::DRV::USBAudioFormat::decodeKorva2: sample buffer overrun! (frame %d)\n",
                           int(urb.StartFrame));
                    return false;
                }
                if (n >= nFrameBytes) {
                    bool bMarkersValid = true;
                    for (ULONG k = 0; k < h; ++k) bMarkersValid &= d[k] == 2 * k + 1 && d[4 * h + k] == 2 * k;
                    if (bMarkersValid) {
                        const ULONG w = ring.m_nWriteIndex;
                        for (ULONG k = 0; k < h; ++k) {
                            ring.m_arrChannels[2 * k + 1][w] = applyGain(
                                sampleFromBytes(d[h + k], d[2 * h + k], d[3 * h + k]), arrShift[2 * k + 1]);
                            ring.m_arrChannels[2 * k][w] = applyGain(
                                sampleFromBytes(d[5 * h + k], d[6 * h + k], d[7 * h + k]), arrShift[2 * k]);
                        }
                        ring.advanceWrite();
                        d += nFrameBytes;
                        n -= nFrameBytes;
                        continue;
                    }
                }
            }
            // One byte at a time: part frames at packet edges, and frames with a bad marker so that
            // what was stored before the mismatch stays as it is.
            const ULONG row = p / h;
            const ULONG k = p % h;
            const ULONG c = row < 4 ? 2 * k : 2 * k + 1;
            LONG& s = ring.m_arrChannels[c][ring.m_nWriteIndex];
            switch (row) {
                case 0:
                case 4:
                    s = storeHigh(*d);
                    break;
                case 1:
                case 5:
                    s = LONG(ULONG(s) | ULONG(*d) << 8);
                    break;
                case 2:
                case 6:
                    s = applyGain(LONG(ULONG(s) | *d), arrShift[c]);
                    break;
                case 3:
                    if (*d != 2 * k + 1) return false;
                    break;
                default:
                    if (*d != 2 * k) return false;
                    break;
            }
            ++d;
            --n;
            if (++p == nStart) ring.advanceWrite();
            if (p == nFrameBytes) p = 0;
        }
    }
    return true;
}

// The output frame by phase: rows 0..2 channel 2k, row 3 marker 2k, rows 4..6 channel 2k+1, row 7
// marker 2k+1. Each transfer starts at phase 5h, continuing the frame whose rows 0..4 ended the last one.
bool USBAudioFormat::encodeKorva2(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    const _URB_ISOCH_TRANSFER& urb = *transfer.m_pUrb;
    if (urb.TransferBufferLength == 0) return true;
    const ULONG h = nChannels / 2;
    if (!channelsFit("encodeKorva2", nChannels, 2 * h, ring)) return false;
    if (ring.isEmpty()) {
        report(kCategoryAudio, "QV::DRV::USBAudioFormat::encodeKorva2: output buffer underrun! (frame %d)\n",
               int(urb.StartFrame));
        return false;
    }
    const tBounds bounds(transfer);
    const ULONG nFrameBytes = 8 * h;
    ULONG p = 5 * h;
    ULONG nPos = 0;
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        ULONG n = urb.IsoPacket[j].Length;
        if (!packetInside(bounds, nPos, n)) {
            report(kCategoryAudio,
                   "QV::DRV::USBAudioFormat::encodeKorva2: packet %d does not fit the transfer buffer! "
                   "(frame %d)\n",
                   int(j), int(urb.StartFrame));
            return false;
        }
        UCHAR* d = transfer.m_pBuffer + nPos;
        nPos += n;
        while (n > 0) {
            if (p == 0 || p == 4 * h) {
                if (ring.isEmpty()) {
                    report(kCategoryAudio,
                           "QV::DRV::USBAudioFormat::encodeKorva2: output buffer underrun! (frame %d)\n",
                           int(urb.StartFrame));
                    return false;
                }
                if (p == 0 && n >= nFrameBytes) {
                    const ULONG r = ring.m_nReadIndex;
                    for (ULONG k = 0; k < h; ++k) {
                        const LONG se = ring.m_arrChannels[2 * k][r];
                        const LONG so = ring.m_arrChannels[2 * k + 1][r];
                        d[k] = byte2(se);
                        d[h + k] = byte1(se);
                        d[2 * h + k] = byte0(se);
                        d[3 * h + k] = UCHAR(2 * k);
                        d[4 * h + k] = byte2(so);
                        d[5 * h + k] = byte1(so);
                        d[6 * h + k] = byte0(so);
                        d[7 * h + k] = UCHAR(2 * k + 1);
                    }
                    ring.advanceRead();
                    d += nFrameBytes;
                    n -= nFrameBytes;
                    continue;
                }
            }
            const ULONG row = p / h;
            const ULONG k = p % h;
            const LONG s = ring.m_arrChannels[row < 4 ? 2 * k : 2 * k + 1][ring.m_nReadIndex];
            switch (row) {
                case 0:
                case 4:
                    *d = byte2(s);
                    break;
                case 1:
                case 5:
                    *d = byte1(s);
                    break;
                case 2:
                case 6:
                    *d = byte0(s);
                    break;
                case 3:
                    *d = UCHAR(2 * k);
                    break;
                default:
                    *d = UCHAR(2 * k + 1);
                    break;
            }
            ++d;
            --n;
            if (++p == nFrameBytes) {
                ring.advanceRead();
                p = 0;
            }
        }
    }
    return true;
}

}  // namespace QV::DRV
