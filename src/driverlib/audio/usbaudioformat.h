// Wire-format codecs: decode one isochronous input transfer into a sample ring, encode one output
// transfer from a ring, and fill an output transfer with a format's silence.
// Stateless; every operation runs at IRQL <= DISPATCH_LEVEL (under m_hClientLock when a ring is
// involved), never allocates and never waits.
#pragma once

#include "ntddk.h"
#include "usb.h"
#include "korva_audiobuffer.h"

namespace QV::DRV {

// Wire format ids (tStreamFormat::m_nWireFormat).
enum tWireFormat : ULONG {
    eWireFormatKorva0 = 0,   // 3 bytes per sample, planar rows per channel pair
    eWireFormatKorva2 = 2,   // 4 bytes per sample: planar rows plus a marker row per group
    eWireFormatKorva3 = 3,   // interleaved 4-byte words, byte 3 the channel number
    eWireFormatPCM24 = 129,  // interleaved little-endian 32-bit words, sample in the upper 3 bytes
    eWireFormatNone = 255,   // none chosen; no codec
};

// Entries of the Korva2 input gain table (one per input channel, values 0..3: gain 2^g).
inline constexpr ULONG kNumInputGainShifts = 4;

// One isochronous transfer as the codecs see it: the URB with its packet descriptors and the data
// buffer, each with the size that really exists. Offsets, lengths, packet count and transfer length
// in the URB come from the USB stack and the device; the codecs never reach past m_nMaxPackets
// descriptors or m_nBufferSize bytes, whatever those fields say.
struct tIsoTransfer {
    _URB_ISOCH_TRANSFER* m_pUrb = nullptr;  // header and IsoPacket[0 .. m_nMaxPackets - 1]
    ULONG m_nMaxPackets = 0;                // descriptors allocated behind m_pUrb
    UCHAR* m_pBuffer = nullptr;             // the transfer's data
    ULONG m_nBufferSize = 0;                // bytes allocated at m_pBuffer
};

// Every codec returns true when the transfer was processed and false on an overrun, an underrun, a
// marker mismatch, a channel count the ring cannot hold (C < 2, C > 16 or more channels than the
// ring has) or, for encoders, a packet that would leave the buffer (the bytes before it are written).
// A transfer whose TransferBufferLength is 0 is processed at once, without looking at the ring.
// Decoders read each packet at its own Offset and Length, whatever TransferBufferLength (the total
// received) says, and skip packets that failed (negative Status) or lie outside the buffer. C is the device's
// input channel count for decoders, its output channel count for encoders and silence.
class USBAudioFormat {
  public:
    [[nodiscard]] static bool decodeKorva0(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring);
    // arrInputGainShift: kNumInputGainShifts entries, entry n for input channel n (null: no gain);
    // values outside 1..3 apply no gain.
    [[nodiscard]] static bool decodeKorva2(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring,
                                           const LONG* arrInputGainShift);
    [[nodiscard]] static bool decodeKorva3(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring);
    [[nodiscard]] static bool decodePCM24(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring);

    [[nodiscard]] static bool encodeKorva0(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring);
    [[nodiscard]] static bool encodeKorva2(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring);
    [[nodiscard]] static bool encodeKorva3(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring);
    [[nodiscard]] static bool encodePCM24(ULONG nChannels, const tIsoTransfer& transfer, AudioBuffer& ring);

    // By wire format id; an id without a codec fails without touching transfer or ring.
    [[nodiscard]] static bool decode(ULONG nWireFormat, ULONG nChannels, const tIsoTransfer& transfer,
                                     AudioBuffer& ring, const LONG* arrInputGainShift);
    [[nodiscard]] static bool encode(ULONG nWireFormat, ULONG nChannels, const tIsoTransfer& transfer,
                                     AudioBuffer& ring);

    // True when a decoder's walk over the transfer's packets ends where a frame opens, so that a
    // successful decode leaves no part of a frame in the ring: every decoder that succeeds on it
    // stores the same whole frames and nothing else. False for formats that do not say.
    [[nodiscard]] static bool inputEndsOnFrame(ULONG nWireFormat, ULONG nChannels,
                                               const tIsoTransfer& transfer);
    [[nodiscard]] static bool inputEndsOnFrameKorva2(ULONG nChannels, const tIsoTransfer& transfer);

    // The most whole frames one decode of an input transfer of nBytes can store for the format and
    // channel count: the frames its bytes hold, plus the one a transfer ends that the last began.
    // 0 for an id without a codec or a channel count no decoder takes.
    [[nodiscard]] static ULONG maxInputFramesPerTransfer(ULONG nWireFormat, ULONG nChannels, ULONG nBytes);

    // Writes the format's silence over the transfer's buffer (TransferBufferLength bytes, at most the
    // buffer); an unknown id writes nothing.
    static void fillSilence(ULONG nWireFormat, ULONG nChannels, const tIsoTransfer& transfer);
    // Korva2 silence: zeros with valid marker rows in every packet, from byte 2h of the packet on.
    static void fillSilenceKorva2(ULONG nChannels, const tIsoTransfer& transfer);
};

}  // namespace QV::DRV
