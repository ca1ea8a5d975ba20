// 24-bit WAV files for the korva commands, through libsndfile. User mode.
#include "korva/wav.h"

#include <sndfile.h>

#include "korva/commands.h"

namespace korvatool {

Wav readWav24(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw ToolError(path, sf_strerror(nullptr));
    if ((info.format & SF_FORMAT_SUBMASK) != SF_FORMAT_PCM_24) {
        sf_close(f);
        throw ToolError(path, "not 24-bit PCM");
    }
    Wav wav;
    wav.channels = static_cast<unsigned>(info.channels);
    wav.rate = static_cast<unsigned>(info.samplerate);
    std::vector<int> buffer(static_cast<size_t>(info.channels) * 4096);
    sf_count_t n;
    while ((n = sf_readf_int(f, buffer.data(), 4096)) > 0) {
        for (sf_count_t i = 0; i < n * info.channels; ++i)
            wav.samples.push_back(buffer[static_cast<size_t>(i)] >> 8);
    }
    const int error = sf_error(f);
    sf_close(f);
    if (error != SF_ERR_NO_ERROR) throw ToolError(path, "read error");
    return wav;
}

void writeWav24(const std::string& path, const Wav& wav) {
    SF_INFO info{};
    info.channels = static_cast<int>(wav.channels);
    info.samplerate = static_cast<int>(wav.rate);
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw ToolError(path, sf_strerror(nullptr));
    std::vector<int> buffer;
    buffer.reserve(wav.samples.size());
    for (int32_t s : wav.samples) buffer.push_back(static_cast<int>(static_cast<uint32_t>(s) << 8));
    const sf_count_t written = sf_writef_int(f, buffer.data(), static_cast<sf_count_t>(wav.frames()));
    sf_close(f);
    if (written != static_cast<sf_count_t>(wav.frames())) throw ToolError(path, "write error");
}

}  // namespace korvatool
