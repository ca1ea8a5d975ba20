// The device model's options: parsing and checks. User mode, single thread.
#include "korva/deviceoptions.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "korva/commands.h"
#include "korva/wav.h"
#include "wavfile/wavfile.h"

namespace korvatool {
namespace {

// Turns option text into checked values and hands input sources to the audio engine. parseSource
// cuts an assignment at its first '=' and the rest at each ':', reads the fields through
// parseUnsigned and parseNumber, and returns a ChannelSource; applySource then passes that to the
// engine, so bad text is refused before the engine is touched. A WAV source is only described and
// checked while parsing; its samples are loaded in applySource. The splitter keeps empty fields,
// so its result has at least one element even for empty text.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        at = next + 1;
    }
}

}  // namespace

int32_t driftPpb(double ppm) {
    // Written as a negated <= so that NaN, which fails every comparison, is refused as well. The
    // limit of 1000 ppm gives 1000000 ppb, well inside int32_t.
    if (!(std::fabs(ppm) <= kMaxDriftPpm))
        throw UsageError("--drift-ppm", "must be -1000 to 1000 (real converter clocks stay within 100)");
    // Rounds to the nearest ppb instead of cutting off: 12.3456 ppm is 12345.6 ppb and becomes
    // 12346.
    return static_cast<int32_t>(std::lround(ppm * 1000.0));
}

unsigned parseUnsigned(const std::string& text, unsigned max, const std::string& option) {
    char* end = nullptr;
    // Base 0 lets the prefix choose the base: 0x10 is 16, 010 is octal 8, 10 is ten.
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // Parsing stops at the first character it cannot use, so "12a" is refused for the letter left
    // over. Empty text needs its own test, because there the end pointer already stands on the
    // terminator.
    if (text.empty() || *end != '\0' || v > max)
        throw UsageError(option, "'" + text + "' is not a number from 0 to " + std::to_string(max));
    return static_cast<unsigned>(v);
}

std::vector<uint8_t> parseHex(const std::string& text, const std::string& option) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        // Separators are dropped before the digits are paired, so they need not fall between
        // bytes: "F0 1,2" becomes F012 and gives F0 and 12. Empty text gives no bytes and no
        // error.
        if (c == ' ' || c == ',') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw UsageError(option, "'" + text + "' is not hex bytes");
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw UsageError(option, "'" + text + "' has an odd number of hex digits");
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

double parseNumber(const std::string& text, const std::string& option) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan" and returns infinity for an overflow such as 1e999; isfinite
    // keeps them out. The range tests on a tone rely on this, since NaN would pass them.
    if (text.empty() || *end != '\0' || !std::isfinite(v))
        throw UsageError(option, "'" + text + "' is not a number");
    return v;
}

ChannelSource parseSource(const std::string& assignment, unsigned rate) {
    const std::string option = "--source " + assignment;
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) throw UsageError(option, "expected CHANNEL=SOURCE");
    ChannelSource setting;
    setting.channel = parseUnsigned(assignment.substr(0, eq), korvasim::kAudioChannels - 1, option);
    const std::vector<std::string> parts = split(assignment.substr(eq + 1), ':');
    const std::string& kind = parts[0];
    if (kind == "silence" && parts.size() == 1) {
        setting.source = korvasim::InputSource::silence();
        return setting;
    }
    if (kind == "tone" && (parts.size() == 2 || parts.size() == 3)) {
        const double frequency = parseNumber(parts[1], option);
        const double amplitude = parts.size() == 3 ? parseNumber(parts[2], option) : 0.5;
        if (frequency <= 0 || amplitude < 0 || amplitude > 1)
            throw UsageError(option, "a tone needs a frequency above 0 Hz and an amplitude of 0 to 1");
        // At or above half the rate the samples would show another, lower frequency.
        if (frequency >= rate / 2.0) {
            // At a rate of 48000 a tone of 24000 Hz is refused and one of 23999 Hz passes.
            throw UsageError(option, "a tone of " + parts[1] + " Hz aliases at " + std::to_string(rate) +
                                         " Hz; it must stay below " + std::to_string(rate / 2) + " Hz");
        }
        setting.source = korvasim::InputSource::tone(frequency, amplitude);
        return setting;
    }
    if (kind == "wav" && (parts.size() == 2 || parts.size() == 3)) {
        setting.wavPath = parts[1];
        // A source file loops, so it is read more than once: standard input cannot be.
        if (setting.wavPath == "-") throw UsageError(option, "a source file loops; standard input cannot");
        // 255 only bounds the parsing; the limit that counts is the file's own channel count,
        // tested below. A file with 2 channels accepts 0 and 1.
        setting.wavChannel = parts.size() == 3 ? parseUnsigned(parts[2], 255, option) : 0;
        const SoundFileInfo info = soundFileInfo(setting.wavPath);
        if (setting.wavChannel >= info.channels)
            throw ToolError(setting.wavPath, "has no channel " + std::to_string(setting.wavChannel) +
                                                 " (channels are numbered from 0)");
        // The device model holds the channel whole, as play holds a file.
        if (info.frames > kMaxSoundSamples)
            throw ToolError(setting.wavPath,
                            "has " + std::to_string(info.frames) + " frames, more than the " +
                                std::to_string(kMaxSoundSamples) + " the tool holds of a file");
        // The device plays the file's samples one per frame; it does not resample.
        if (info.rate != rate) {
            throw ToolError(setting.wavPath, "is at " + std::to_string(info.rate) + " Hz, the stream at " +
                                                 std::to_string(rate) + " Hz; resample it first");
        }
        // The source member stays at its default here. The non-empty wavPath is what makes
        // applySource load the file.
        return setting;
    }
    // Plain "loopback" brings back the output channel of the same number.
    if (kind == "loopback" && (parts.size() == 1 || parts.size() == 2)) {
        // "1=loopback" takes output 1, while "1=loopback:0" feeds output 0 into input 1.
        const unsigned output = parts.size() == 2
                                    ? parseUnsigned(parts[1], korvasim::kAudioChannels - 1, option)
                                    : setting.channel;
        setting.source = korvasim::InputSource::loopback(output);
        return setting;
    }
    throw UsageError(option, "not silence, tone:FREQ[:AMP], wav:FILE[:CH] or loopback[:OUTPUT]");
}

void applySource(korvasim::AudioEngine& audio, ChannelSource& setting) {
    std::string error;
    // The source is handed over as an rvalue, so a setting without a WAV path is meant to be
    // applied once.
    const bool ok = setting.wavPath.empty() ? audio.setSource(setting.channel, std::move(setting.source))
                                            : korvasim::loadWavSource(audio, setting.channel, setting.wavPath,
                                                                      setting.wavChannel, true, &error);
    // Only the WAV branch receives the error string, so a refusal by setSource falls back to the
    // plain "refused".
    if (!ok)
        throw ToolError(setting.wavPath.empty() ? "--source" : setting.wavPath,
                        error.empty() ? "refused" : error);
}

}  // namespace korvatool
