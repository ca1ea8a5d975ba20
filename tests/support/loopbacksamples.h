// Sample patterns for streams that come back through the device model's loopback, shared by the
// streaming tests of the stand-in audio driver and the whole product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "korvaclient.h"

namespace testsupport {

// Nonzero 24-bit samples that never repeat within a test: a wrong, lost or repeated frame shows.
inline int32_t standinSample(uint32_t i) {
    return int32_t(i % 0x7FFFFE) + 1;
}
inline int32_t applicationSample(uint32_t i) {
    return -(int32_t((i * 3) % 0x7FFFFE) + 1);
}

// nFrames interleaved frames of nChannels: standinSample on channel 0, its negation on channel 1,
// the other channels silent.
inline std::vector<int32_t> standinPlayback(uint32_t nFrames, unsigned nChannels) {
    std::vector<int32_t> play(size_t(nFrames) * nChannels, 0);
    for (uint32_t i = 0; i < nFrames; ++i) {
        play[size_t(i) * nChannels + 0] = standinSample(i);
        play[size_t(i) * nChannels + 1] = -standinSample(i);
    }
    return play;
}

// Index of the first nonzero sample, if any.
inline std::optional<size_t> firstNonzero(const std::vector<int32_t>& samples) {
    for (size_t i = 0; i < samples.size(); ++i)
        if (samples[i] != 0) return i;
    return std::nullopt;
}

// An application's block function on one channel: keeps what comes in on it in input and plays
// applicationSample on it, nPlayed counting the samples played so far.
inline auto applicationLoopback(uint32_t nChannel, std::vector<int32_t>& input, uint32_t& nPlayed) {
    return [nChannel, &input, &nPlayed](const korvaclient::Block& block) {
        const int32_t* in = block.input(nChannel);
        input.insert(input.end(), in, in + block.m_nFrames);
        int32_t* out = block.output(nChannel);
        for (uint32_t f = 0; f < block.m_nFrames; ++f) out[f] = applicationSample(nPlayed++);
    };
}

}  // namespace testsupport
