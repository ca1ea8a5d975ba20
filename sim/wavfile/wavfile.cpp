// WAV files as the device model's sources and sinks of samples, through libsndfile: a file's
// channel as an input source, the played-back output as a file. Machine thread only.
#include "wavfile/wavfile.h"

#include <sndfile.h>

#include <vector>

namespace korvasim {

// The channel is checked before the file is opened, and the samples are gathered in full before
// setSource is called, so a failure up to that point leaves the engine's current source in place.
bool loadWavSource(AudioEngine& audio, unsigned channel, const std::string& path, unsigned fileChannel,
                   bool loop, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = path + ": " + why;
        return false;
    };
    if (channel >= kAudioChannels) return fail("no such input channel");
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    // No handle exists after a failed open, so the null argument asks libsndfile for the error of
    // that open.
    if (!f) return fail(sf_strerror(nullptr));
    if (fileChannel >= static_cast<unsigned>(info.channels)) {
        sf_close(f);
        return fail("the file has no channel " + std::to_string(fileChannel));
    }
    // Holds one interleaved frame. libsndfile scales integer PCM to the full 32-bit range, so the
    // shift by 8 leaves a sign-extended 24-bit sample: 16-bit 0x1234 is read as 0x12340000 and
    // kept as 0x123400.
    std::vector<int> frame(static_cast<size_t>(info.channels));
    std::vector<int32_t> samples;
    while (sf_readf_int(f, frame.data(), 1) == 1) samples.push_back(frame[fileChannel] >> 8);
    sf_close(f);
    InputSource source = InputSource::fromSamples(std::move(samples), loop);
    source.sampleRate = static_cast<uint32_t>(info.samplerate);
    return audio.setSource(channel, std::move(source));
}

bool saveOutputWav(const AudioEngine& audio, const std::string& path, std::string* error) {
    SF_INFO info{};
    info.samplerate = audio.sampleRate() ? static_cast<int>(audio.sampleRate()) : 48000;
    info.channels = kAudioChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        if (error) *error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    std::vector<int> buffer;
    buffer.reserve(audio.outputFrames().size() * kAudioChannels);
    for (const AudioFrame& fr : audio.outputFrames()) {
        // Reverses the loader's shift, as libsndfile takes a PCM_24 sample from the top 24 bits:
        // -1 becomes 0xFFFFFF00.
        for (int32_t s : fr) buffer.push_back(static_cast<int>(static_cast<uint32_t>(s) << 8));
    }
    // Counts frames, not single samples, hence the comparison with outputFrames().size().
    const sf_count_t written =
        sf_writef_int(f, buffer.data(), static_cast<sf_count_t>(audio.outputFrames().size()));
    sf_close(f);
    if (written != static_cast<sf_count_t>(audio.outputFrames().size())) {
        if (error) *error = path + ": short write";
        return false;
    }
    return true;
}

}  // namespace korvasim
