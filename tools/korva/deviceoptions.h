// The device model's options as the korva commands take them: clock drift,
// input sources and hex bytes, each checked before a device starts, a refusal
// naming the option. User mode, single thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "device/audioengine.h"

namespace korvatool {

// Converter clocks are within about 100 ppm of nominal; 1000 ppm leaves room for a
// badly trimmed one and keeps the stream's arithmetic far from its limits.
constexpr double kMaxDriftPpm = 1000.0;
// Drift in ppm as the device model takes it (ppb); throws ToolError naming
// --drift-ppm beyond kMaxDriftPpm or not a number.
int32_t driftPpb(double ppm);

// One --source CH=silence|tone:FREQ[:AMP]|wav:FILE[:FILECH]|loopback[:OUTCH], checked
// against the stream's rate: a tone below half the rate, a WAV file at the rate.
struct ChannelSource {
    unsigned channel = 0;  // from 0
    korvasim::InputSource source;
    std::string wavPath;  // a WAV source, loaded by applySource
    unsigned wavChannel = 0;
};
ChannelSource parseSource(const std::string& assignment, unsigned rate);
// Sets the source on the device; throws ToolError when the device refuses it.
void applySource(korvasim::AudioEngine& audio, ChannelSource& setting);

// A number up to max (decimal, or hex with 0x), or throws ToolError naming the option.
unsigned parseUnsigned(const std::string& text, unsigned max, const std::string& option);
// A finite number written whole, or throws ToolError naming the option.
double parseNumber(const std::string& text, const std::string& option);
// Hex bytes; spaces and commas between them are allowed.
std::vector<uint8_t> parseHex(const std::string& text, const std::string& option);

}  // namespace korvatool
