// Stream parameters, buffer-size setting and latency record shared with applications and the audio
// driver. Plain data only; no functions.
#pragma once

#include <cstdint>

// The audio device's stream parameters. m_nWireFormat holds a wire-format id: 0 Korva0, 2 Korva2,
// 3 Korva3, 129 PCM24, 255 none chosen yet.
struct tStreamFormat {
    uint32_t m_nSampleRate;         // Hz
    uint32_t m_nWireFormat;         // wire-format id
    uint32_t m_nNumInputChannels;   // channels
    uint32_t m_nNumOutputChannels;  // channels
};
static_assert(sizeof(tStreamFormat) == 16);

// The buffer-size setting; 12 bytes on the wire (IOCTL_AUDIO_GET/SET_BUFFER_SIZE).
struct tBufferSizePreset {
    int32_t m_nPresetIndex;   // preset index within the rate class, or kCustomBufferSize
    uint32_t m_nBufferSize;   // frames per client buffer; equals the preset's entry unless custom
    uint32_t m_nUSBBufferMS;  // milliseconds per isochronous transfer, 1 to 4
};
static_assert(sizeof(tBufferSizePreset) == 12);

// m_nPresetIndex of a buffer size that was set directly instead of through a preset.
constexpr int32_t kCustomBufferSize = -1;

// Latencies reported to clients; 16 bytes on the wire (IOCTL_AUDIO_GET_LATENCY).
struct tLatencyInfo {
    uint32_t m_nSampleRate;     // Hz
    uint32_t m_nBufferSize;     // frames
    uint32_t m_nInputLatency;   // frames
    uint32_t m_nOutputLatency;  // frames
};
static_assert(sizeof(tLatencyInfo) == 16);
