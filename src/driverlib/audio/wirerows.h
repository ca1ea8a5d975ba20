// The phase walk of the row formats (Korva0, Korva2): frames of R rows of h bytes, one row byte per
// channel pair, every transfer entering the frame at a fixed row per direction. Internal to the
// codecs; IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation, no wait.
#pragma once

#include <cstring>

#include "audio/wirecodec.h"
#include "frame/debug.h"

namespace QV::DRV::wire {

// Where a row format's transfers enter its frame, as rows of h bytes.
struct tRowPhases {
    ULONG m_nRows = 0;            // rows per frame
    ULONG m_nInputStartRow = 0;   // the row every input transfer begins with
    ULONG m_nInputFrameRow = 0;   // the row with which an input frame opens (and the one before closes)
    ULONG m_nOutputStartRow = 0;  // the row every output transfer begins with
    constexpr bool fit() const {
        return m_nInputFrameRow > 0 && m_nInputFrameRow < m_nRows && m_nInputStartRow < m_nRows &&
               m_nOutputStartRow < m_nRows;
    }
};

// A row format (Format) gives the walk kPhases (a tRowPhases) and
//   encodePair<H>(d, k, se, so)
//                            pair k (channels 2k, 2k+1) into the output frame at d
// and may give
//   encodeVector(h, d, nFrames, ch, r)
//                            whole output frames as encodeFrames does; false where it has no
//                            kernel for h (or none is selected) and has written nothing.
// Its input side (Input), an object that may carry the transfer's settings, gives:
//   decodeFrames(h, d, nFrames, ch, w)
//                            whole input frames from the frame row into slots w, w+1, ...; stops
//                            before the first frame it refuses and returns the frames stored
//   decodeByte(row, k, b, ch, w)
//                            byte k of a row into slot w; false refuses the transfer
// The callers pass their operation's name (for the channel-count message) and whole messages:
// szOverrun and szUnderrun with (frame %d), szPacketOutside with (packet %d, frame %d).

// Whole output frames from row 0, out of slots r, r+1, ...; H fixed at compile time so the rows
// unroll.
template <class Format, ULONG H>
void encodeFrames(UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG r) {
    for (ULONG f = 0; f < nFrames; ++f, d += Format::kPhases.m_nRows * H, ++r)
        for (ULONG k = 0; k < H; ++k) Format::template encodePair<H>(d, k, ch[2 * k][r], ch[2 * k + 1][r]);
}

// A run of whole output frames: the format's vector kernel where it has one for h and it is
// selected, the portable one otherwise.
template <class Format>
void encodeRun(ULONG h, UCHAR* d, ULONG nFrames, LONG* const* ch, ULONG r) {
    if constexpr (requires { Format::encodeVector(h, d, nFrames, ch, r); })
        if (Format::encodeVector(h, d, nFrames, ch, r)) return;
    withPairCount(h, [&](auto H) { encodeFrames<Format, H()>(d, nFrames, ch, r); });
}

// Walks the packets one phase p (0 .. Rh-1) at a time, in runs of whole frames wherever the phase is
// at the frame row and the ring has room and no end before the run's. A packet that failed or lies
// outside the buffer is skipped without moving the phase. A frame may only open while the ring has
// room for it; an overrun is reported and the slots filled so far stay as they are.
template <class Format, class Input>
bool decodeRows(const Input& input, const char* szOperation, const char* szOverrun, ULONG nChannels,
                const tIsoTransfer& transfer, AudioBuffer& ring) {
    constexpr tRowPhases kPhases = Format::kPhases;
    static_assert(kPhases.fit());
    const _URB_ISOCH_TRANSFER& urb = *transfer.m_pUrb;
    if (urb.TransferBufferLength == 0) return true;
    const ULONG h = nChannels / 2;
    if (!channelsFit(szOperation, nChannels, 2 * h, ring)) return false;
    if (ring.isFull()) {
        report(kCategoryAudio, szOverrun, int(urb.StartFrame));
        return false;
    }
    const tBounds bounds(transfer, tBounds::eReceived);
    const ULONG nFrameBytes = kPhases.m_nRows * h;
    const ULONG nOpen = kPhases.m_nInputFrameRow * h;
    ULONG nRoom = ring.room();  // frames that may still open; nothing else touches the ring meanwhile
    ULONG p = kPhases.m_nInputStartRow * h;
    ULONG row = kPhases.m_nInputStartRow, k = 0;  // p / h and p % h, kept along with p
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        const UCHAR* d;
        ULONG n;
        if (!inputPacket(transfer, bounds, j, d, n)) continue;
        // The packets that follow back to back in the buffer continue the same bytes: one run.
        const UCHAR* dNext;
        ULONG nNext;
        while (j + 1 < bounds.m_nPackets && inputPacket(transfer, bounds, j + 1, dNext, nNext) &&
               dNext == d + n) {
            n += nNext;
            ++j;
        }
        while (n > 0) {
            if (p == nOpen) {
                if (nRoom == 0) {
                    report(kCategoryAudio, szOverrun, int(urb.StartFrame));
                    return false;
                }
                ULONG nRun = wholeFrames<kPhases.m_nRows>(n, h);
                if (nRun > nRoom) nRun = nRoom;
                if (nRun > ring.m_nNumFrames - ring.m_nWriteIndex)
                    nRun = ring.m_nNumFrames - ring.m_nWriteIndex;
                if (nRun > 0) {
                    const ULONG nDone =
                        input.decodeFrames(h, d, nRun, ring.m_arrChannels, ring.m_nWriteIndex);
                    ring.m_nWriteIndex += nDone;
                    if (ring.m_nWriteIndex == ring.m_nNumFrames) ring.m_nWriteIndex = 0;
                    nRoom -= nDone;
                    d += nDone * nFrameBytes;
                    n -= nDone * nFrameBytes;
                    if (nDone == nRun) continue;
                }
            }
            // One byte at a time: part frames at packet edges, and a frame the run refused, so that
            // what was stored before its first bad byte stays as it is.
            if (!input.decodeByte(row, k, *d, ring.m_arrChannels, ring.m_nWriteIndex)) return false;
            ++d;
            --n;
            if (++k == h) {
                k = 0;
                if (++row == kPhases.m_nRows) row = 0;
            }
            if (++p == nOpen) {
                ring.advanceWrite();
                --nRoom;
            }
            if (p == nFrameBytes) p = 0;
        }
    }
    return true;
}

// Whether decodeRows' walk ends where a frame opens: it starts there when the format's input
// transfers start on the frame row, and every byte of a packet it takes moves the phase by one.
template <class Format>
bool inputEndsOnFrame(ULONG nChannels, const tIsoTransfer& transfer) {
    constexpr tRowPhases kPhases = Format::kPhases;
    const ULONG h = nChannels / 2;
    if (kPhases.m_nInputStartRow != kPhases.m_nInputFrameRow || h == 0) return false;
    const tBounds bounds(transfer, tBounds::eReceived);
    ULONG nPhase = 0;  // bytes taken, mod the frame's bytes
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        const UCHAR* d;
        ULONG n;
        if (inputPacket(transfer, bounds, j, d, n))
            nPhase = (nPhase + n % (kPhases.m_nRows * h)) % (kPhases.m_nRows * h);
    }
    return nPhase == 0;
}

// The packets lie back to back, so they form one run of bytes for the phase to walk; a packet that
// would leave the buffer ends the run and fails the transfer once the bytes before it are sent.
template <class Format>
bool encodeRows(const char* szOperation, const char* szUnderrun, const char* szPacketOutside, ULONG nChannels,
                const tIsoTransfer& transfer, AudioBuffer& ring) {
    constexpr tRowPhases kPhases = Format::kPhases;
    static_assert(kPhases.fit());
    const _URB_ISOCH_TRANSFER& urb = *transfer.m_pUrb;
    if (urb.TransferBufferLength == 0) return true;
    const ULONG h = nChannels / 2;
    if (!channelsFit(szOperation, nChannels, 2 * h, ring)) return false;
    if (ring.isEmpty()) {
        report(kCategoryAudio, szUnderrun, int(urb.StartFrame));
        return false;
    }
    const tBounds bounds(transfer);
    const ULONG nFrameBytes = kPhases.m_nRows * h;
    ULONG nAvailable = ring.available();  // frames left to send; the ring changes only here meanwhile
    ULONG p = kPhases.m_nOutputStartRow * h;
    ULONG n = 0;
    ULONG j = 0;
    for (; j < bounds.m_nPackets; ++j) {
        if (!packetInside(bounds, n, urb.IsoPacket[j].Length)) break;
        n += urb.IsoPacket[j].Length;
    }
    UCHAR* d = transfer.m_pBuffer;
    while (n > 0) {
        // Every data row needs the frame; within one frame the ring does not change, so the check
        // where the frame begins stands for all of them.
        if (p == 0) {
            if (nAvailable == 0) {
                report(kCategoryAudio, szUnderrun, int(urb.StartFrame));
                return false;
            }
            ULONG nRun = wholeFrames<kPhases.m_nRows>(n, h);
            if (nRun > nAvailable) nRun = nAvailable;
            if (nRun > ring.m_nNumFrames - ring.m_nReadIndex) nRun = ring.m_nNumFrames - ring.m_nReadIndex;
            if (nRun > 0) {
                encodeRun<Format>(h, d, nRun, ring.m_arrChannels, ring.m_nReadIndex);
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
        UCHAR arrFrame[kPhases.m_nRows * 8];
        encodeRun<Format>(h, arrFrame, 1, ring.m_arrChannels, ring.m_nReadIndex);
        const ULONG nTake = n < nFrameBytes - p ? n : nFrameBytes - p;
        std::memcpy(d, arrFrame + p, nTake);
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
        report(kCategoryAudio, szPacketOutside, int(j), int(urb.StartFrame));
        return false;
    }
    return true;
}

}  // namespace QV::DRV::wire
