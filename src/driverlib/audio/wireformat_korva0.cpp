// Korva0 codec: 6 rows of h bytes per frame (bits 23..16, 15..8, 7..0 of the even channels, then of
// the odd channels), no integrity bytes. Input transfers start at row 2, output transfers at row 4.
// IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation.
#include "audio/wirecodec.h"
#include "frame/debug.h"

namespace QV::DRV {

using namespace wire;

namespace {

// Whole input frames from phase 3h (rows 3..5 of the odd channels, rows 0..2 of the even ones) into
// slots w, w+1, ...; H fixed at compile time so the rows unroll.
template <ULONG H>
void decodeFrames(const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w) {
    for (ULONG f = 0; f < nFrames; ++f, d += 6 * H, ++w) {
        for (ULONG k = 0; k < H; ++k) {
            ch[2 * k + 1][w] = sampleFromBytes(d[k], d[H + k], d[2 * H + k]);
            ch[2 * k][w] = sampleFromBytes(d[3 * H + k], d[4 * H + k], d[5 * H + k]);
        }
    }
}

template <ULONG H>
void encodeFrames(UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG r) {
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

template <template <ULONG> class Kernel, class... A>
void forPairs(ULONG h, A... args) {
    switch (h) {
        case 1:
            return Kernel<1>::run(args...);
        case 2:
            return Kernel<2>::run(args...);
        case 3:
            return Kernel<3>::run(args...);
        case 4:
            return Kernel<4>::run(args...);
        case 5:
            return Kernel<5>::run(args...);
        case 6:
            return Kernel<6>::run(args...);
        case 7:
            return Kernel<7>::run(args...);
        default:
            return Kernel<8>::run(args...);
    }
}
template <ULONG H>
struct Decode {
    static void run(const UCHAR* d, ULONG n, LONG* const* ch, ULONG w) { decodeFrames<H>(d, n, ch, w); }
};
template <ULONG H>
struct Encode {
    static void run(UCHAR* d, ULONG n, LONG* const* ch, ULONG r) { encodeFrames<H>(d, n, ch, r); }
};

}  // namespace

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
    ULONG nRoom = ring.room();  // frames that may still be closed; nothing else touches the ring meanwhile
    ULONG p = 2 * h;
    ULONG row = 2, k = 0;  // p / h and p % h, kept along with p
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        const UCHAR* d;
        ULONG n;
        if (!inputPacket(transfer, bounds, j, d, n)) continue;
        while (n > 0) {
            if (p == nClose) {
                if (nRoom == 0) {
                    report(kCategoryAudio,
                           "QV::DRV::USBAudioFormat::decodeKorva0: sample buffer overrun! (frame %d)\n",
                           int(urb.StartFrame));
                    return false;
                }
                ULONG nRun = wholeFrames<6>(n, h);
                if (nRun > nRoom) nRun = nRoom;
                if (nRun > ring.m_nNumFrames - ring.m_nWriteIndex)
                    nRun = ring.m_nNumFrames - ring.m_nWriteIndex;
                if (nRun > 0) {
                    forPairs<Decode>(h, d, nRun, ring.m_arrChannels, ring.m_nWriteIndex);
                    ring.m_nWriteIndex += nRun;
                    if (ring.m_nWriteIndex == ring.m_nNumFrames) ring.m_nWriteIndex = 0;
                    nRoom -= nRun;
                    d += nRun * nFrameBytes;
                    n -= nRun * nFrameBytes;
                    continue;
                }
            }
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
            if (++k == h) {
                k = 0;
                if (++row == 6) row = 0;
            }
            if (++p == nFrameBytes) p = 0;
            if (p == nClose) {
                ring.advanceWrite();
                --nRoom;
            }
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
    ULONG nAvailable = ring.available();  // frames left to send; the ring changes only here meanwhile
    ULONG p = 4 * h;
    // The packets lie back to back, so they form one run of bytes for the phase to walk; a packet
    // that would leave the buffer ends the run and fails the transfer once the bytes before it are sent.
    ULONG n = 0;
    ULONG j = 0;
    for (; j < bounds.m_nPackets; ++j) {
        if (!packetInside(bounds, n, urb.IsoPacket[j].Length)) break;
        n += urb.IsoPacket[j].Length;
    }
    UCHAR* d = transfer.m_pBuffer;
    while (n > 0) {
        // Rows 0 and 3 need the frame; within one frame the ring does not change, so the check
        // where the frame begins stands for both.
        if (p == 0) {
            if (nAvailable == 0) {
                report(kCategoryAudio,
                       "QV::DRV::USBAudioFormat::encodeKorva0: output buffer underrun! (frame %d)\n",
                       int(urb.StartFrame));
                return false;
            }
            ULONG nRun = wholeFrames<6>(n, h);
            if (nRun > nAvailable) nRun = nAvailable;
            if (nRun > ring.m_nNumFrames - ring.m_nReadIndex) nRun = ring.m_nNumFrames - ring.m_nReadIndex;
            if (nRun > 0) {
                forPairs<Encode>(h, d, nRun, ring.m_arrChannels, ring.m_nReadIndex);
                ring.m_nReadIndex += nRun;
                if (ring.m_nReadIndex == ring.m_nNumFrames) ring.m_nReadIndex = 0;
                nAvailable -= nRun;
                d += nRun * nFrameBytes;
                n -= nRun * nFrameBytes;
                continue;
            }
        }
        // Part of a frame, where the run begins or ends inside one: the frame at the read index into
        // a scratch copy, then its bytes from phase p on.
        UCHAR arrFrame[6 * 8];
        forPairs<Encode>(h, arrFrame, 1, ring.m_arrChannels, ring.m_nReadIndex);
        const ULONG nTake = n < nFrameBytes - p ? n : nFrameBytes - p;
        for (ULONG i = 0; i < nTake; ++i) d[i] = arrFrame[p + i];
        d += nTake;
        n -= nTake;
        p += nTake;
        if (p == nFrameBytes) {
            ring.advanceRead();
            --nAvailable;
            p = 0;
        }
    }
    if (j < bounds.m_nPackets) {
        report(
            kCategoryAudio,
            "QV::DRV::USBAudioFormat::encodeKorva0: packet %d does not fit the transfer buffer! (frame %d)\n",
            int(j), int(urb.StartFrame));
        return false;
    }
    return true;
}

}  // namespace QV::DRV
