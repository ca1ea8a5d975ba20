// Dispatch of the wire-format codecs by format id, and the channel-count check they share.
// IRQL <= DISPATCH_LEVEL; no allocation.
#include "audio/wirecodec.h"

#include "frame/debug.h"
#include "frame/processor.h"

namespace QV::DRV {

namespace {

// Whether the vector kernels are selected (where the processor has them); constant-initialised.
volatile LONG g_nVectorSelected = 1;

}  // namespace

// Any value other than eVector selects the plain kernels. The write is unfenced and waits for no
// codec, so a call that has already asked vectorKernels() keeps its answer.
void wire::selectKernels(tKernels eKernels) {
    WriteNoFence(&g_nVectorSelected, eKernels == tKernels::eVector ? 1 : 0);
}

// Both conditions must hold: the selection can switch the vector kernels off, but cannot force
// them on a processor that lacks them.
bool wire::vectorKernels() {
    return processorHasVector() && ReadNoFence(&g_nVectorSelected) != 0;
}

// nChannels is checked against the range 2 to kMaxAudioChannels, nCarried against the ring. They
// differ for odd counts: with nChannels 5 and nCarried 4, a ring of 4 channels passes.
bool wire::channelsFit(const char* szOperation, ULONG nChannels, ULONG nCarried, const AudioBuffer& ring) {
    if (nChannels >= 2 && nChannels <= kMaxAudioChannels && nCarried <= ring.m_nNumChannels) return true;
    report(kCategoryAudio,
           "QV::DRV::USBAudioFormat::%s: channel count %d does not fit the sample buffer! (buffer channels: "
           "%d)\n",
           szOperation, int(nChannels), int(ring.m_nNumChannels));
    return false;
}

// The gain table reaches the Korva2 decoder alone. A false result makes serviceAudioClients end
// its whole pass, so clients later in the list are not served.
bool USBAudioFormat::decode(ULONG nWireFormat, ULONG nChannels, const tIsoTransfer& transfer,
                            AudioBuffer& ring, const LONG* arrInputGainShift) {
    switch (nWireFormat) {
        case eWireFormatKorva0:
            return decodeKorva0(nChannels, transfer, ring);
        case eWireFormatKorva2:
            return decodeKorva2(nChannels, transfer, ring, arrInputGainShift);
        case eWireFormatKorva3:
            return decodeKorva3(nChannels, transfer, ring);
        case eWireFormatPCM24:
            return decodePCM24(nChannels, transfer, ring);
        default:
            return false;
    }
}

ULONG USBAudioFormat::maxInputFramesPerTransfer(ULONG nWireFormat, ULONG nChannels, ULONG nBytes) {
    if (nChannels < 2 || nChannels > kMaxAudioChannels) return 0;
    ULONG nFrameBytes = 0;
    switch (nWireFormat) {
        case eWireFormatKorva0:
            // The halving rounds down, so 5 channels count as 2 pairs, 12 bytes. The range check
            // above guarantees at least one pair, which keeps the divisor below from being zero.
            nFrameBytes = 6 * (nChannels / 2);  // 6 rows of one byte per channel pair
            break;
        case eWireFormatKorva2:
            nFrameBytes = 8 * (nChannels / 2);  // 8 rows of one byte per channel pair
            break;
        case eWireFormatKorva3:
        case eWireFormatPCM24:
            nFrameBytes = 4 * nChannels;  // one 4-byte word per sample
            break;
        default:
            return 0;
    }
    // With 6-byte frames, 5 bytes of one already delivered and 13 new bytes, the first byte
    // completes that frame and 12 make two more: 3 frames, as 13 / 6 + 1 gives.
    return nBytes / nFrameBytes + 1;
}

// For the other formats the answer is false, so serviceAudioClients stages nothing and each client
// decodes the transfer itself.
bool USBAudioFormat::inputEndsOnFrame(ULONG nWireFormat, ULONG nChannels, const tIsoTransfer& transfer) {
    return nWireFormat == eWireFormatKorva2 && inputEndsOnFrameKorva2(nChannels, transfer);
}

// Unlike a failed decode, a false result here does not stop serviceAudioClients: it calls
// fillSilence on the slot, counts an output error and carries on.
bool USBAudioFormat::encode(ULONG nWireFormat, ULONG nChannels, const tIsoTransfer& transfer,
                            AudioBuffer& ring) {
    switch (nWireFormat) {
        case eWireFormatKorva0:
            return encodeKorva0(nChannels, transfer, ring);
        case eWireFormatKorva2:
            return encodeKorva2(nChannels, transfer, ring);
        case eWireFormatKorva3:
            return encodeKorva3(nChannels, transfer, ring);
        case eWireFormatPCM24:
            return encodePCM24(nChannels, transfer, ring);
        default:
            return false;
    }
}

}  // namespace QV::DRV
