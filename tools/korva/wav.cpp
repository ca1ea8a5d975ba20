// 24-bit WAV files for the korva commands, through libsndfile. User mode,
// single thread.
#include "korva/wav.h"

#include "korva/commands.h"
#include "korva/fileio.h"

namespace korvatool {

// Moves sample data between WAV files and memory, keeping 24-bit values in the low bits of an
// int32_t while libsndfile's int calls keep them in the top bits. Reading loads the whole file
// into a Wav; writing goes through WavStream, where samples may come in many write() calls and
// finish() must end the run. Each failure is thrown as a ToolError with the file's path.
Wav readWav24(const std::string& path) {
    requireInputFile(path);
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
        // The arithmetic shift restores the sign: 0xFFFFFF00 becomes -1.
        for (sf_count_t i = 0; i < n * info.channels; ++i)
            wav.samples.push_back(buffer[static_cast<size_t>(i)] >> 8);
    }
    // A read count of zero means end of file or failure alike, so the error is fetched here, while
    // the handle is still open.
    const int error = sf_error(f);
    sf_close(f);
    if (error != SF_ERR_NO_ERROR) throw ToolError(path, "read error");
    return wav;
}

void writeWav24(OutputFile& out, const Wav& wav) {
    WavStream stream(out, wav.channels, wav.rate);
    stream.write(wav.samples.data(), wav.frames());
    stream.finish();
}

SoundFileInfo soundFileInfo(const std::string& path) {
    requireInputFile(path);
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw ToolError(path, sf_strerror(nullptr));
    sf_close(f);
    return {static_cast<unsigned>(info.channels), static_cast<unsigned>(info.samplerate)};
}

WavStream::WavStream(OutputFile& out, unsigned channels, unsigned rate) : m_out(out), m_channels(channels) {
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(rate);
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_24;
    m_file = sf_open(out.writePath().c_str(), SFM_WRITE, &info);
    if (!m_file) throw ToolError(out.path(), sf_strerror(nullptr));
    sf_command(m_file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

WavStream::~WavStream() {
    if (m_file) sf_close(m_file);
}

void WavStream::write(const int32_t* interleaved, size_t frames) {
    m_buffer.clear();
    // Shifting as unsigned keeps negative samples well defined: -1 becomes 0xFFFFFF00.
    for (size_t i = 0; i < frames * m_channels; ++i)
        m_buffer.push_back(static_cast<int>(static_cast<uint32_t>(interleaved[i]) << 8));
    const sf_count_t n = static_cast<sf_count_t>(frames);
    if (sf_writef_int(m_file, m_buffer.data(), n) != n)
        throw ToolError(m_out.path(), std::string("write error: ") + sf_strerror(m_file));
    m_frames += frames;
}

void WavStream::finish() {
    const int error = sf_close(m_file);
    // Cleared before the throw, so the destructor does not close the handle a second time. The
    // commit is reached only after a clean close.
    m_file = nullptr;
    if (error != 0) throw ToolError(m_out.path(), std::string("write error: ") + sf_error_number(error));
    m_out.commit();
}

}  // namespace korvatool
