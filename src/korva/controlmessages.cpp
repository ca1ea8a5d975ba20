// Messages of the device's control channel: the commands that start and stop streaming. Pure
// functions; any IRQL.
#include "korva/controlmessages.h"

#include "korva_samplerates.h"

#include "audio/usbaudioformat.h"

namespace QV::Korva {

namespace {

// Second byte after the rate code; the device takes no other value.
constexpr UCHAR kStreamingFormatByte = 0x02;
constexpr UCHAR kStreamingLastByte = 0x01;

}  // namespace

bool buildStartStreamingCommand(const tStreamFormat& format, UCHAR (&pMessage)[kStreamingCommandSize]) {
    const tSampleRate* pRate = findSampleRate(format.m_nSampleRate);
    if (pRate == nullptr) return false;

    // Korva0 packs a sample into 3 bytes; every other format uses 4.
    ULONG nBytesPerSample = format.m_nWireFormat == QV::DRV::eWireFormatKorva0 ? 3 : 4;
    ULONG nPacketSize = nBytesPerSample * format.m_nNumOutputChannels * pRate->m_nPacketFactor;
    if (nPacketSize > kMaxStreamingPacketSize) nPacketSize = kMaxStreamingPacketSize;

    pMessage[0] = eCommandConfigureStreaming;
    pMessage[1] = pRate->m_nDeviceCode;
    pMessage[2] = kStreamingFormatByte;
    pMessage[3] = static_cast<UCHAR>(nPacketSize & 0xFF);
    pMessage[4] = static_cast<UCHAR>((nPacketSize >> 8) & 0xFF);
    pMessage[5] = kStreamingLastByte;
    return true;
}

void buildStopStreamingCommand(UCHAR (&pMessage)[kStreamingCommandSize]) {
    pMessage[0] = eCommandConfigureStreaming;
    pMessage[1] = kStreamingRateStop;
    pMessage[2] = 0x00;
    pMessage[3] = 0x00;
    pMessage[4] = 0x00;
    pMessage[5] = kStreamingLastByte;
}

}  // namespace QV::Korva
