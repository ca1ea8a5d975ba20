// Silence of each wire format for an output transfer: zeros, with valid marker bytes where the
// format has them. IRQL <= DISPATCH_LEVEL on a slot no other code touches; no allocation.
#include <cstring>

#include "audio/wirecodec.h"

namespace QV::DRV {

using namespace wire;

namespace {

void zeroBuffer(const tIsoTransfer& transfer, const tBounds& bounds) {
    if (bounds.m_nLength) std::memset(transfer.m_pBuffer, 0, bounds.m_nLength);
}

// Zeros the transfer, then hands each non-empty packet that lies inside the buffer, with h, to
// markPacket(d, nLength, h); nothing more where C < 2.
template <class MarkPacket>
void fillMarkedSilence(ULONG nChannels, const tIsoTransfer& transfer, MarkPacket markPacket) {
    const tBounds bounds(transfer);
    zeroBuffer(transfer, bounds);
    const ULONG h = nChannels / 2;
    if (h == 0) return;
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        const USBD_ISO_PACKET_DESCRIPTOR& pkt = transfer.m_pUrb->IsoPacket[j];
        if (pkt.Length == 0 || !packetInside(bounds, pkt.Offset, pkt.Length)) continue;
        markPacket(transfer.m_pBuffer + pkt.Offset, pkt.Length, h);
    }
}

// Korva3 markers: byte 3 of the words of each pair 2d and 2d+1, d counting 0..h-1 and again.
void fillSilenceKorva3(ULONG nChannels, const tIsoTransfer& transfer) {
    fillMarkedSilence(nChannels, transfer, [](UCHAR* d, ULONG nLength, ULONG h) {
        for (ULONG nPair = 0, d2 = 0; ULONG64(nPair) * 8 + 3 < nLength; ++nPair, d2 = (d2 + 1) % h) {
            d[nPair * 8 + 3] = UCHAR(2 * d2);
            if (nPair * 8 + 7 < nLength) d[nPair * 8 + 7] = UCHAR(2 * d2 + 1);
        }
    });
}

}  // namespace

// From byte 2h of every packet: a marker row (2k+1), 3h bytes of zeros, a marker row (2k), 3h zeros,
// and so on; with the encoder's start phase 5h these are rows 7 and 3 of every frame. A row that
// would run past the packet's end is cut there.
void USBAudioFormat::fillSilenceKorva2(ULONG nChannels, const tIsoTransfer& transfer) {
    fillMarkedSilence(nChannels, transfer, [](UCHAR* d, ULONG nLength, ULONG h) {
        ULONG nOdd = 1;
        for (ULONG64 nRow = 2 * h; nRow < nLength; nRow += 4 * h, nOdd ^= 1)
            for (ULONG k = 0; k < h && nRow + k < nLength; ++k) d[nRow + k] = UCHAR(2 * k + nOdd);
    });
}

void USBAudioFormat::fillSilence(ULONG nWireFormat, ULONG nChannels, const tIsoTransfer& transfer) {
    switch (nWireFormat) {
        case eWireFormatKorva0:
        case eWireFormatPCM24:
            zeroBuffer(transfer, tBounds(transfer));
            break;
        case eWireFormatKorva2:
            fillSilenceKorva2(nChannels, transfer);
            break;
        case eWireFormatKorva3:
            fillSilenceKorva3(nChannels, transfer);
            break;
        default:
            break;
    }
}

}  // namespace QV::DRV
