// 24-bit WAV files for the korva commands, through libsndfile. User mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvatool {

struct Wav {
    unsigned channels = 0;
    unsigned rate = 0;
    std::vector<int32_t> samples;  // interleaved, 24-bit values sign-extended
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Both throw ToolError naming the file; reading refuses anything but 24-bit PCM.
Wav readWav24(const std::string& path);
void writeWav24(const std::string& path, const Wav& wav);

}  // namespace korvatool
