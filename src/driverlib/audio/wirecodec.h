// Building blocks shared by the wire-format codecs: the bounds of a transfer, sample byte packing
// and the channel-count check. Internal to the codecs; IRQL <= DISPATCH_LEVEL, no allocation.
#pragma once

#include <type_traits>

#include "audio/usbaudioformat.h"

namespace QV::DRV::wire {

// What of a transfer may be touched. On output, TransferBufferLength is the bytes the driver laid
// out to send, packets back to back from offset 0, so it bounds the packets (and never more than
// the buffer has). A completed input transfer's TransferBufferLength is the total received, while
// each packet sits at its own Offset in the slot: input packets are bounded by the buffer alone.
// Either way no more than NumberOfPackets descriptors, and no more than exist.
struct tBounds {
    enum tDirection { eOutput, eReceived };
    ULONG m_nLength = 0;   // bytes
    ULONG m_nPackets = 0;  // descriptors
    explicit tBounds(const tIsoTransfer& t, tDirection eDirection = eOutput) {
        const _URB_ISOCH_TRANSFER& u = *t.m_pUrb;
        const ULONG nLength = eDirection == eReceived ? t.m_nBufferSize : u.TransferBufferLength;
        m_nLength = t.m_pBuffer ? (nLength < t.m_nBufferSize ? nLength : t.m_nBufferSize) : 0;
        m_nPackets = u.NumberOfPackets < t.m_nMaxPackets ? u.NumberOfPackets : t.m_nMaxPackets;
    }
};

// A packet that lies wholly inside the usable bytes, as [offset, offset + length).
inline bool packetInside(const tBounds& b, ULONG nOffset, ULONG nLength) {
    return nOffset <= b.m_nLength && nLength <= b.m_nLength - nOffset;
}

// Input packet j, when it completed and lies inside the buffer.
inline bool inputPacket(const tIsoTransfer& t, const tBounds& b, ULONG j, const UCHAR*& pData,
                        ULONG& nBytes) {
    const USBD_ISO_PACKET_DESCRIPTOR& d = t.m_pUrb->IsoPacket[j];
    if (d.Status < 0 || d.Length == 0 || !packetInside(b, d.Offset, d.Length)) return false;
    pData = t.m_pBuffer + d.Offset;
    nBytes = d.Length;
    return true;
}

// A sample from its three bytes, high first: the high byte sign-extended.
inline LONG sampleFromBytes(UCHAR b2, UCHAR b1, UCHAR b0) {
    return LONG((ULONG(LONG(static_cast<signed char>(b2))) << 16) | (ULONG(b1) << 8) | ULONG(b0));
}
inline LONG storeHigh(UCHAR b2) {
    return LONG(ULONG(LONG(static_cast<signed char>(b2))) << 16);
}
inline UCHAR byte2(LONG s) {
    return UCHAR(ULONG(s) >> 16);
}
inline UCHAR byte1(LONG s) {
    return UCHAR(ULONG(s) >> 8);
}
inline UCHAR byte0(LONG s) {
    return UCHAR(ULONG(s));
}

// A sample built a byte at a time, high byte first: byte 0 (bits 23..16, sign-extended) starts it,
// bytes 1 and 2 add bits 15..8 and 7..0.
inline void addSampleByte(LONG& s, ULONG nByte, UCHAR b) {
    switch (nByte) {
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
}

// The three rows of one sample, h bytes apart, high first: read from d[0], d[h], d[2h] and written
// there.
template <ULONG H>
inline LONG sampleFromRows(const UCHAR* d) {
    return sampleFromBytes(d[0], d[H], d[2 * H]);
}
template <ULONG H>
inline void sampleToRows(UCHAR* d, LONG s) {
    d[0] = byte2(s);
    d[H] = byte1(s);
    d[2 * H] = byte0(s);
}

// Calls f with the pair count h (1..8, larger as 8) as a compile-time constant, so kernels over
// the h bytes of a row unroll and divisions by h become constant divisions.
template <class F>
inline decltype(auto) withPairCount(ULONG h, F&& f) {
    switch (h) {
        case 1:
            return f(std::integral_constant<ULONG, 1>{});
        case 2:
            return f(std::integral_constant<ULONG, 2>{});
        case 3:
            return f(std::integral_constant<ULONG, 3>{});
        case 4:
            return f(std::integral_constant<ULONG, 4>{});
        case 5:
            return f(std::integral_constant<ULONG, 5>{});
        case 6:
            return f(std::integral_constant<ULONG, 6>{});
        case 7:
            return f(std::integral_constant<ULONG, 7>{});
        default:
            return f(std::integral_constant<ULONG, 8>{});
    }
}

// Whole frames of R rows of h bytes in n bytes.
template <ULONG R>
inline ULONG wholeFrames(ULONG n, ULONG h) {
    return withPairCount(h, [n](auto H) { return n / (R * H()); });
}

// The whole-frame kernels. Vector kernels (SSSE3 and SSE4.1, XMM registers only, which a driver may use at
// DISPATCH_LEVEL without saving extended state) exist for the commonest layouts and are used where
// the processor has them (as DriverEntry found them, frame/processor.h); every other case, and every
// processor without them, runs the portable kernels. Both give the same bytes and samples; tests and the fuzz
// target select the portable ones to compare.
enum class tKernels { ePortable, eVector };
void selectKernels(tKernels eKernels);
// Vector kernels are selected and the processor has them.
bool vectorKernels();

// C must be 2..16 and the ring must have every channel the format carries; reported otherwise.
bool channelsFit(const char* szOperation, ULONG nChannels, ULONG nCarried, const AudioBuffer& ring);

}  // namespace QV::DRV::wire
