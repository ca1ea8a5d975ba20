// Messages of the device's control channel: command bytes, the features record and the streaming
// command (its rates: korva_samplerates.h). Plain data and pure functions; any IRQL.
#pragma once

#include "ntddk.h"

#include "korva_stream.h"

namespace QV::Korva {

// First byte of a message to the device; a reply carries the command byte it answers.
enum tCommand : UCHAR {
    eCommandReadFeatures = 0x01,
    eCommandMIDIOut = 0x07,
    eCommandConfigureStreaming = 0x09,
};

// A MIDI-out message: command, port, n, then n MIDI bytes; one bulk packet of at most 64 bytes.
inline constexpr ULONG kMIDIOutHeaderSize = 3;
inline constexpr ULONG kMaxMIDIOutBytes = 61;
inline constexpr ULONG kMaxMIDIOutMessage = kMIDIOutHeaderSize + kMaxMIDIOutBytes;

// The reply to eCommandReadFeatures, stored as received, code byte included.
inline constexpr ULONG kDeviceFeaturesSize = 15;
struct tDeviceFeatures {
    UCHAR m_arrBytes[kDeviceFeaturesSize];  // byte 0 echoes the command; 8 to 11 are passed on averaged

    UCHAR numMIDIOutPorts() const { return m_arrBytes[12]; }  // m_nNumMIDIOutPorts
    UCHAR numMIDIInPorts() const { return m_arrBytes[13]; }   // m_nNumMIDIInPorts
};
static_assert(sizeof(tDeviceFeatures) == kDeviceFeaturesSize);

// The streaming command is always 6 bytes; its reply is the command byte and a result.
inline constexpr ULONG kStreamingCommandSize = 6;
inline constexpr ULONG kStreamingReplySize = 2;
inline constexpr UCHAR kStreamingAccepted = 0x01;
// Rate code that switches the device's streaming off.
inline constexpr UCHAR kStreamingRateStop = 0xFF;
// Largest packet size the device accepts; a larger product is sent as this.
inline constexpr ULONG kMaxStreamingPacketSize = 512;

// Fills pMessage with the command that starts streaming in format. False, leaving pMessage
// untouched, when the sample rate has no rate code.
[[nodiscard]] bool buildStartStreamingCommand(const tStreamFormat& format,
                                              UCHAR (&pMessage)[kStreamingCommandSize]);
// The command that stops streaming.
void buildStopStreamingCommand(UCHAR (&pMessage)[kStreamingCommandSize]);

}  // namespace QV::Korva
