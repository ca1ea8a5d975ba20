// Korva2 codec: 8 rows of h bytes per frame (data rows of the even then the odd channels, each group
// closed by a marker row). Input transfers start at row 3, output transfers at row 5.
// IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation.
#include <cstring>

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

// Whole input frames from phase 3h into slots w, w+1, ...: stops before the first frame with a wrong
// marker and returns the frames decoded. H fixed at compile time so the rows unroll.
template <ULONG H, bool kGain>
ULONG decodeFrames(const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w, const ULONG* arrShift) {
    for (ULONG f = 0; f < nFrames; ++f, d += 8 * H, ++w) {
        bool bValid = true;
        for (ULONG k = 0; k < H; ++k) bValid &= (d[k] == 2 * k + 1) & (d[4 * H + k] == 2 * k);
        if (!bValid) return f;
        for (ULONG k = 0; k < H; ++k) {
            LONG so = sampleFromBytes(d[H + k], d[2 * H + k], d[3 * H + k]);
            LONG se = sampleFromBytes(d[5 * H + k], d[6 * H + k], d[7 * H + k]);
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

template <ULONG H>
void encodeFrames(UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG r) {
    for (ULONG f = 0; f < nFrames; ++f, d += 8 * H, ++r) {
        for (ULONG k = 0; k < H; ++k) {
            const LONG se = ch[2 * k][r];
            const LONG so = ch[2 * k + 1][r];
            d[k] = byte2(se);
            d[H + k] = byte1(se);
            d[2 * H + k] = byte0(se);
            d[3 * H + k] = UCHAR(2 * k);
            d[4 * H + k] = byte2(so);
            d[5 * H + k] = byte1(so);
            d[6 * H + k] = byte0(so);
            d[7 * H + k] = UCHAR(2 * k + 1);
        }
    }
}

template <bool kGain>
ULONG decodeFramesFor(ULONG h, const UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG w,
                      const ULONG* arrShift) {
    switch (h) {
        case 1:
            return decodeFrames<1, kGain>(d, nFrames, ch, w, arrShift);
        case 2:
            return decodeFrames<2, kGain>(d, nFrames, ch, w, arrShift);
        case 3:
            return decodeFrames<3, kGain>(d, nFrames, ch, w, arrShift);
        case 4:
            return decodeFrames<4, kGain>(d, nFrames, ch, w, arrShift);
        case 5:
            return decodeFrames<5, kGain>(d, nFrames, ch, w, arrShift);
        case 6:
            return decodeFrames<6, kGain>(d, nFrames, ch, w, arrShift);
        case 7:
            return decodeFrames<7, kGain>(d, nFrames, ch, w, arrShift);
        default:
            return decodeFrames<8, kGain>(d, nFrames, ch, w, arrShift);
    }
}

void encodeFramesFor(ULONG h, UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG r) {
    switch (h) {
        case 1:
            return encodeFrames<1>(d, nFrames, ch, r);
        case 2:
            return encodeFrames<2>(d, nFrames, ch, r);
        case 3:
            return encodeFrames<3>(d, nFrames, ch, r);
        case 4:
            return encodeFrames<4>(d, nFrames, ch, r);
        case 5:
            return encodeFrames<5>(d, nFrames, ch, r);
        case 6:
            return encodeFrames<6>(d, nFrames, ch, r);
        case 7:
            return encodeFrames<7>(d, nFrames, ch, r);
        default:
            return encodeFrames<8>(d, nFrames, ch, r);
    }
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
    bool bGain = false;
    for (ULONG g : arrShift) bGain |= g != 0;
    ULONG nRoom = ring.room();  // frames that may still begin; nothing else touches the ring meanwhile

    const tBounds bounds(transfer);
    const ULONG nFrameBytes = 8 * h;
    const ULONG nStart = 3 * h;
    ULONG p = nStart;
    ULONG row = 3, k = 0;  // p / h and p % h, kept along with p
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        const UCHAR* d;
        ULONG n;
        if (!inputPacket(transfer, bounds, j, d, n)) continue;
        while (n > 0) {
            if (p == nStart) {
                // A new frame may only begin while the ring has room for it.
                if (nRoom == 0) {
                    report(kCategoryAudio,
                           "QV::DRV::USBAudioFormat::decodeKorva2: sample buffer overrun! (frame %d)\n",
                           int(urb.StartFrame));
                    return false;
                }
                // Runs of whole frames, up to the ring's end and its room.
                ULONG nRun = wholeFrames<8>(n, h);
                if (nRun > nRoom) nRun = nRoom;
                if (nRun > ring.m_nNumFrames - ring.m_nWriteIndex)
                    nRun = ring.m_nNumFrames - ring.m_nWriteIndex;
                if (nRun > 0) {
                    const ULONG nDone = bGain ? decodeFramesFor<true>(h, d, nRun, ring.m_arrChannels,
                                                                      ring.m_nWriteIndex, arrShift)
                                              : decodeFramesFor<false>(h, d, nRun, ring.m_arrChannels,
                                                                       ring.m_nWriteIndex, arrShift);
                    ring.m_nWriteIndex += nDone;
                    if (ring.m_nWriteIndex == ring.m_nNumFrames) ring.m_nWriteIndex = 0;
                    nRoom -= nDone;
                    d += nDone * nFrameBytes;
                    n -= nDone * nFrameBytes;
                    if (nDone == nRun) continue;
                }
            }
            // One byte at a time: part frames at packet edges, and frames with a bad marker so that
            // what was stored before the mismatch stays as it is.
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
            if (++k == h) {
                k = 0;
                if (++row == 8) row = 0;
            }
            if (++p == nStart) {
                ring.advanceWrite();
                --nRoom;
            }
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
    ULONG nAvailable = ring.available();  // frames left to send; the ring changes only here meanwhile
    ULONG p = 5 * h;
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
        // Rows 0 and 4 need the frame; within one frame the ring does not change, so the check
        // where the frame begins stands for both.
        if (p == 0) {
            if (nAvailable == 0) {
                report(kCategoryAudio,
                       "QV::DRV::USBAudioFormat::encodeKorva2: output buffer underrun! (frame %d)\n",
                       int(urb.StartFrame));
                return false;
            }
            ULONG nRun = wholeFrames<8>(n, h);
            if (nRun > nAvailable) nRun = nAvailable;
            if (nRun > ring.m_nNumFrames - ring.m_nReadIndex) nRun = ring.m_nNumFrames - ring.m_nReadIndex;
            if (nRun > 0) {
                encodeFramesFor(h, d, nRun, ring.m_arrChannels, ring.m_nReadIndex);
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
        UCHAR arrFrame[8 * 8];
        encodeFramesFor(h, arrFrame, 1, ring.m_arrChannels, ring.m_nReadIndex);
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
            "QV::DRV::USBAudioFormat::encodeKorva2: packet %d does not fit the transfer buffer! (frame %d)\n",
            int(j), int(urb.StartFrame));
        return false;
    }
    return true;
}

}  // namespace QV::DRV
