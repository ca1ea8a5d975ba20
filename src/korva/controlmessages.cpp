// Messages of the device's control channel: the rate table and the streaming command. Pure
// functions; any IRQL.
#include "korva/controlmessages.h"

namespace QV::Korva {

namespace {

struct tRateCode {
    ULONG m_nSampleRate;  // Hz
    UCHAR m_nCode;        // the device's code for the rate
    ULONG m_nFactor;      // k: the packet size is bytes per sample x output channels x k
};

constexpr tRateCode kRateCodes[] = {
    {44100, 0, 7}, {48000, 1, 7}, {88200, 4, 13}, {96000, 2, 14}, {192000, 3, 27},
};

// Wire format 0 (Korva0) packs a sample into 3 bytes; every other format uses 4.
constexpr ULONG kWireFormatKorva0 = 0;

// Second byte after the rate code; the device takes no other value.
constexpr UCHAR kStreamingFormatByte = 0x02;
constexpr UCHAR kStreamingLastByte = 0x01;

}  // namespace

bool buildStartStreamingCommand(const tStreamFormat& format, UCHAR (&pMessage)[kStreamingCommandSize]) {
    const tRateCode* pRate = nullptr;
    for (const tRateCode& rate : kRateCodes)
        if (rate.m_nSampleRate == format.m_nSampleRate) pRate = &rate;
    if (pRate == nullptr) return false;

    ULONG nBytesPerSample = format.m_nWireFormat == kWireFormatKorva0 ? 3 : 4;
    ULONG nPacketSize = nBytesPerSample * format.m_nNumOutputChannels * pRate->m_nFactor;
    if (nPacketSize > kMaxStreamingPacketSize) nPacketSize = kMaxStreamingPacketSize;

    pMessage[0] = eCommandConfigureStreaming;
    pMessage[1] = pRate->m_nCode;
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
