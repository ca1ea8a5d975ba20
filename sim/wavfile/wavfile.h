// WAV files as the device model's sources and sinks of samples, outside the model's core (which
// knows samples, not files). Machine thread only.
#pragma once

#include <string>

#include "device/audioengine.h"

namespace korvasim {

// Loads one channel of a 24-bit (or any PCM) WAV file as the channel's source. The device plays one
// sample per frame and does not resample: while the stream runs at another rate than the file's,
// the channel is silent. False with the reason in error (path first) when it cannot.
[[nodiscard]] bool loadWavSource(AudioEngine& audio, unsigned channel, const std::string& path,
                                 unsigned fileChannel, bool loop, std::string* error);
// Writes every frame the device played back (outputFrames) as a 24-bit WAV file at the stream's
// rate (48 kHz when none runs).
[[nodiscard]] bool saveOutputWav(const AudioEngine& audio, const std::string& path, std::string* error);

}  // namespace korvasim
