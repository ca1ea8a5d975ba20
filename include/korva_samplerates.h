// The sample rates the device runs, one row each with all the driver and applications need to know
// of it. The only list of rates: the driver's stream rules, its rate control and streaming command,
// and the tool read it here. Plain data and a constant lookup; any IRQL.
#pragma once

#include <cstdint>

struct tSampleRate {
    uint32_t m_nSampleRate;   // Hz
    uint8_t m_nDeviceCode;    // the device's code for the rate in the streaming command
    uint8_t m_nPacketFactor;  // k: the packet size is bytes per sample x output channels x k
    uint8_t m_nRateClass;     // the driver's presets and converter delay: 0, 1 or 2
    bool m_bRequestable;      // IOCTL_AUDIO_SET_SAMPLE_RATE takes it
};

// Ascending. The device also runs 192 kHz, but a client cannot ask for it.
inline constexpr tSampleRate kSampleRates[] = {
    {44100, 0, 7, 0, true},  {48000, 1, 7, 0, true},    {88200, 4, 13, 1, true},
    {96000, 2, 14, 1, true}, {192000, 3, 27, 2, false},
};
inline constexpr uint32_t kNumSampleRates = sizeof(kSampleRates) / sizeof(kSampleRates[0]);

// The row of nSampleRate, or null for a rate the device does not run.
constexpr const tSampleRate* findSampleRate(uint32_t nSampleRate) {
    for (const tSampleRate& rate : kSampleRates)
        if (rate.m_nSampleRate == nSampleRate) return &rate;
    return nullptr;
}
