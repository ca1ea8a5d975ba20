// Korva0 codec: 6 rows of h bytes per frame (bits 23..16, 15..8, 7..0 of the even channels, then of
// the odd channels), no integrity bytes. Input transfers start at row 2, output transfers at row 4.
// IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation.
#include "audio/wirecodec.h"
#include "frame/debug.h"

namespace QV::DRV {

using namespace wire;

// An input frame closes after row 2 (the phase returns to 3h), as in Korva2, so each slot receives
// rows 3, 4, 5 and then 0, 1, 2 and every channel keeps all 24 bits. The row 2 that opens each
// transfer completes the frame the previous transfer left open in the slot at the write index.
bool USBAudioFormat::decodeKorva0(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    const _URB_ISOCH_TRANSFER& urb = *transfer.m_pUrb;
    if (urb.TransferBufferLength == 0) return true;
    const ULONG h = nChannels / 2;
    if (!channelsFit("decodeKorva0", nChannels, 2 * h, ring)) return false;
    if (ring.isFull()) {
        report(kCategoryAudio, "QV::DRV::USBAudioFormat::decodeKorva0: sample buffer overrun! (frame %d)\n",
               int(urb.StartFrame));
        return false;
    }
    const tBounds bounds(transfer);
    const ULONG nFrameBytes = 6 * h;
    const ULONG nClose = 3 * h;
    ULONG p = 2 * h;
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        const UCHAR* d;
        ULONG n;
        if (!inputPacket(transfer, bounds, j, d, n)) continue;
        while (n > 0) {
            if (p == nClose) {
                if (ring.isFull()) {
                    report(kCategoryAudio,
                           "QV::DRV::USBAudioFormat::decodeKorva0: sample buffer overrun! (frame %d)\n",
                           int(urb.StartFrame));
                    return false;
                }
                if (n >= nFrameBytes) {
                    const ULONG w = ring.m_nWriteIndex;
                    for (ULONG k = 0; k < h; ++k) {
                        ring.m_arrChannels[2 * k + 1][w] = sampleFromBytes(d[k], d[h + k], d[2 * h + k]);
                        ring.m_arrChannels[2 * k][w] =
                            sampleFromBytes(d[3 * h + k], d[4 * h + k], d[5 * h + k]);
                    }
                    ring.advanceWrite();
                    d += nFrameBytes;
                    n -= nFrameBytes;
                    continue;
                }
            }
            const ULONG row = p / h;
            const ULONG k = p % h;
            LONG& s = ring.m_arrChannels[row < 3 ? 2 * k : 2 * k + 1][ring.m_nWriteIndex];
            switch (row % 3) {
                case 0:
                    s = storeHigh(*d);
                    break;
                case 1:
                    s = LONG(ULONG(s) | ULONG(*d) << 8);
                    break;
                default:
                    s = LONG(ULONG(s) | *d);
                    break;
            }
            ++d;
            --n;
            if (++p == nFrameBytes) p = 0;
            if (p == nClose) ring.advanceWrite();
        }
    }
    return true;
}

// Output frames by phase 0..6h-1 (rows 0..5); each transfer starts at phase 4h, continuing the frame
// whose rows 0..3 ended the previous one.
bool USBAudioFormat::encodeKorva0(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    const _URB_ISOCH_TRANSFER& urb = *transfer.m_pUrb;
    if (urb.TransferBufferLength == 0) return true;
    const ULONG h = nChannels / 2;
    if (!channelsFit("encodeKorva0", nChannels, 2 * h, ring)) return false;
    if (ring.isEmpty()) {
        report(kCategoryAudio, "QV::DRV::USBAudioFormat::encodeKorva0: output buffer underrun! (frame %d)\n",
               int(urb.StartFrame));
        return false;
    }
    const tBounds bounds(transfer);
    const ULONG nFrameBytes = 6 * h;
    ULONG p = 4 * h;
    ULONG nPos = 0;
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        ULONG n = urb.IsoPacket[j].Length;
        if (!packetInside(bounds, nPos, n)) {
            report(kCategoryAudio,
                   "QV::DRV::USBAudioFormat::encodeKorva0: packet %d does not fit the transfer buffer! "
                   "(frame %d)\n",
                   int(j), int(urb.StartFrame));
            return false;
        }
        UCHAR* d = transfer.m_pBuffer + nPos;
        nPos += n;
        while (n > 0) {
            if (p == 0 || p == 3 * h) {
                if (ring.isEmpty()) {
                    report(kCategoryAudio,
                           "QV::DRV::USBAudioFormat::encodeKorva0: output buffer underrun! (frame %d)\n",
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
                        d[3 * h + k] = byte2(so);
                        d[4 * h + k] = byte1(so);
                        d[5 * h + k] = byte0(so);
                    }
                    ring.advanceRead();
                    d += nFrameBytes;
                    n -= nFrameBytes;
                    continue;
                }
            }
            const ULONG row = p / h;
            const ULONG k = p % h;
            const LONG s = ring.m_arrChannels[row < 3 ? 2 * k : 2 * k + 1][ring.m_nReadIndex];
            switch (row % 3) {
                case 0:
                    *d = byte2(s);
                    break;
                case 1:
                    *d = byte1(s);
                    break;
                default:
                    *d = byte0(s);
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
