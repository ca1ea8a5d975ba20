// Korva3 and PCM24 codecs: one 4-byte word per channel, frames interleaved, every packet starting at
// channel 0. Only whole words are read or written; the 1..3 bytes a packet may have beyond its last
// word are ignored on input and zeroed on output.
// IRQL <= DISPATCH_LEVEL under m_hClientLock; no allocation.
#include <cstring>

#include "audio/wirecodec.h"
#include "frame/debug.h"

namespace QV::DRV {

using namespace wire;

namespace {

constexpr ULONG kWordBytes = 4;

// Korva3 word: bits 23..16, 15..8, 7..0, channel number.
struct Korva3 {
    static bool decodeWord(const UCHAR* d, ULONG c, LONG& s) {
        s = sampleFromBytes(d[0], d[1], d[2]);
        return d[3] == c;
    }
    static void encodeWord(UCHAR* d, ULONG c, LONG s) {
        d[0] = byte2(s);
        d[1] = byte1(s);
        d[2] = byte0(s);
        d[3] = UCHAR(c);
    }
};

// PCM24 word: little-endian 32-bit container with the sample in its upper three bytes.
struct PCM24 {
    static bool decodeWord(const UCHAR* d, ULONG, LONG& s) {
        s = sampleFromBytes(d[3], d[2], d[1]);
        return true;
    }
    static void encodeWord(UCHAR* d, ULONG, LONG s) {
        d[0] = 0;
        d[1] = byte0(s);
        d[2] = byte1(s);
        d[3] = byte2(s);
    }
};

// nCarried channels per frame. An incomplete frame at the end of a packet is not advanced; the next
// packet overwrites its slot from channel 0. A frame may only begin while the ring has room.
template <class Word>
bool decodeWords(const char* szOverrun, ULONG nCarried, const tIsoTransfer& transfer, AudioBuffer& ring) {
    const _URB_ISOCH_TRANSFER& urb = *transfer.m_pUrb;
    const tBounds bounds(transfer, tBounds::eReceived);
    ULONG nRoom = ring.room();  // frames that may still begin; nothing else touches the ring meanwhile
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        const UCHAR* d;
        ULONG n;
        if (!inputPacket(transfer, bounds, j, d, n)) continue;
        ULONG c = 0;
        for (; n >= kWordBytes; d += kWordBytes, n -= kWordBytes) {
            if (c == 0 && nRoom == 0) {
                report(kCategoryAudio, szOverrun, int(urb.StartFrame));
                return false;
            }
            if (!Word::decodeWord(d, c, ring.m_arrChannels[c][ring.m_nWriteIndex])) return false;
            if (++c == nCarried) {
                ring.advanceWrite();
                --nRoom;
                c = 0;
            }
        }
    }
    return true;
}

template <class Word>
bool encodeWords(const char* szOperation, const char* szUnderrun, ULONG nCarried,
                 const tIsoTransfer& transfer, AudioBuffer& ring) {
    const _URB_ISOCH_TRANSFER& urb = *transfer.m_pUrb;
    const tBounds bounds(transfer);
    ULONG nAvailable = ring.available();  // frames left to send; the ring changes only here meanwhile
    ULONG nPos = 0;
    for (ULONG j = 0; j < bounds.m_nPackets; ++j) {
        ULONG n = urb.IsoPacket[j].Length;
        if (!packetInside(bounds, nPos, n)) {
            report(kCategoryAudio,
                   "QV::DRV::USBAudioFormat::%s: packet %d does not fit the transfer buffer! (frame %d)\n",
                   szOperation, int(j), int(urb.StartFrame));
            return false;
        }
        UCHAR* d = transfer.m_pBuffer + nPos;
        nPos += n;
        ULONG c = 0;
        for (; n >= kWordBytes; d += kWordBytes, n -= kWordBytes) {
            if (c == 0 && nAvailable == 0) {
                report(kCategoryAudio, szUnderrun, int(urb.StartFrame));
                return false;
            }
            Word::encodeWord(d, c, ring.m_arrChannels[c][ring.m_nReadIndex]);
            if (++c == nCarried) {
                ring.advanceRead();
                --nAvailable;
                c = 0;
            }
        }
        std::memset(d, 0, n);
    }
    return true;
}

}  // namespace

bool USBAudioFormat::decodeKorva3(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    if (transfer.m_pUrb->TransferBufferLength == 0) return true;
    const ULONG nCarried = nChannels / 2 * 2;
    if (!channelsFit("decodeKorva3", nChannels, nCarried, ring)) return false;
    static constexpr char kOverrun[] =
        "QV::DRV::USBAudioFormat::decodeKorva3: sample buffer overrun! (frame %d)\n";
    if (ring.isFull()) {
        report(kCategoryAudio, kOverrun, int(transfer.m_pUrb->StartFrame));
        return false;
    }
    return decodeWords<Korva3>(kOverrun, nCarried, transfer, ring);
}

bool USBAudioFormat::decodePCM24(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    if (transfer.m_pUrb->TransferBufferLength == 0) return true;
    if (!channelsFit("decodePCM24", nChannels, nChannels, ring)) return false;
    static constexpr char kOverrun[] =
        "QV::DRV::USBAudioFormat::decodePCM24: sample buffer overrun! (frame %d)\n";
    if (ring.isFull()) {
        report(kCategoryAudio, kOverrun, int(transfer.m_pUrb->StartFrame));
        return false;
    }
    return decodeWords<PCM24>(kOverrun, nChannels, transfer, ring);
}

// Unlike the row formats, these encoders have no check at the start: the first word finds an empty ring.
bool USBAudioFormat::encodeKorva3(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    if (transfer.m_pUrb->TransferBufferLength == 0) return true;
    const ULONG nCarried = nChannels / 2 * 2;
    if (!channelsFit("encodeKorva3", nChannels, nCarried, ring)) return false;
    return encodeWords<Korva3>("encodeKorva3",
                               "QV::DRV::USBAudioFormat::encodeKorva3: output buffer underrun! (frame %d)\n",
                               nCarried, transfer, ring);
}

bool USBAudioFormat::encodePCM24(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring) {
    if (transfer.m_pUrb->TransferBufferLength == 0) return true;
    if (!channelsFit("encodePCM24", nChannels, nChannels, ring)) return false;
    return encodeWords<PCM24>("encodePCM24",
                              "QV::DRV::USBAudioFormat::encodePCM24: output buffer underrun! (frame %d)\n",
                              nChannels, transfer, ring);
}

}  // namespace QV::DRV
