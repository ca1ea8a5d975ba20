// WAV files for the korva commands, through libsndfile. User mode, single thread.
#include "korva/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korva/commands.h"
#include "korva/fileio.h"

namespace korvatool {

namespace {

// What play and wire encode hold in memory: 256 Mi samples (1 GiB), about 50 minutes of stereo at
// 44.1 kHz. Reading stops there instead of filling the memory from an endless pipe.
constexpr size_t kMaxSamples = kMaxSoundSamples;

SNDFILE* openForReading(const std::string& path, SF_INFO& info) {
    if (path != "-") requireInputFile(path);
    SNDFILE* f = path == "-" ? sf_open_fd(STDIN_FILENO, SFM_READ, &info, SF_FALSE)
                             : sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw ToolError(path == "-" ? "standard input" : path, sf_strerror(nullptr));
    return f;
}

std::string formatName(int subtype) {
    switch (subtype) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
            return "8-bit PCM";
        case SF_FORMAT_PCM_16:
            return "16-bit PCM";
        case SF_FORMAT_PCM_24:
            return "24-bit PCM";
        case SF_FORMAT_PCM_32:
            return "32-bit PCM";
        case SF_FORMAT_FLOAT:
            return "32-bit float";
        case SF_FORMAT_DOUBLE:
            return "64-bit float";
        default: {
            SF_FORMAT_INFO fi{};
            fi.format = subtype;
            if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &fi, sizeof fi) == 0 && fi.name) return fi.name;
            return "another encoding";
        }
    }
}

// libsndfile reads a truncated file as far as it goes and notes the difference in its log
// ("data : 12000 (should be 4956)").
void warnIfTruncated(SNDFILE* f, const std::string& path) {
    char log[8192] = {};
    sf_command(f, SFC_GET_LOG_INFO, log, sizeof log);
    const char* data = std::strstr(log, "\ndata : ");
    if (data == nullptr) return;
    unsigned long long said = 0, holds = 0;
    if (std::sscanf(data, "\ndata : %llu (should be %llu)", &said, &holds) == 2 && holds < said)
        std::fprintf(stderr,
                     "korva: warning: %s: truncated: its header gives %llu bytes of samples, the file holds "
                     "%llu\n",
                     path.c_str(), said, holds);
}

}  // namespace

Wav readWav(const std::string& path, bool convert, std::string* converted) {
    SF_INFO info{};
    SNDFILE* f = openForReading(path, info);
    const int subtype = info.format & SF_FORMAT_SUBMASK;
    if (subtype != SF_FORMAT_PCM_24 && !convert) {
        sf_close(f);
        throw ToolError(path, "not 24-bit PCM");
    }
    if (converted) *converted = subtype == SF_FORMAT_PCM_24 ? std::string() : formatName(subtype);
    warnIfTruncated(f, path);
    Wav wav;
    wav.channels = static_cast<unsigned>(info.channels);
    wav.rate = static_cast<unsigned>(info.samplerate);
    // Floating-point samples keep their level: full scale (1.0) is the 24-bit range, and what lies
    // beyond it is clipped, with a warning. (libsndfile's own float-to-int scaling would raise the
    // file's peak to full scale.)
    const bool floating = subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE;
    uint64_t clipped = 0;
    std::vector<int> buffer(static_cast<size_t>(info.channels) * 4096);
    std::vector<double> real(floating ? buffer.size() : 0);
    sf_count_t n;
    while ((n = floating ? sf_readf_double(f, real.data(), 4096) : sf_readf_int(f, buffer.data(), 4096)) >
           0) {
        // Held whole in memory: a stream without end (a pipe) is refused before it fills it.
        if (wav.samples.size() + static_cast<size_t>(n * info.channels) > kMaxSamples) {
            sf_close(f);
            throw ToolError(
                path, "more than " + std::to_string(kMaxSamples) + " samples, longer than the tool reads");
        }
        for (sf_count_t i = 0; i < n * info.channels; ++i) {
            if (!floating) {
                wav.samples.push_back(buffer[static_cast<size_t>(i)] >> 8);
                continue;
            }
            const double v = std::nearbyint(real[static_cast<size_t>(i)] * 8388608.0);
            const double kept = std::clamp(v, -8388608.0, 8388607.0);
            clipped += kept != v || std::isnan(v);
            wav.samples.push_back(std::isnan(v) ? 0 : static_cast<int32_t>(kept));
        }
    }
    const int error = sf_error(f);
    sf_close(f);
    if (error != SF_ERR_NO_ERROR) throw ToolError(path, "read error");
    if (clipped != 0)
        std::fprintf(stderr, "korva: warning: %s: %llu samples beyond full scale clipped\n",
                     path == "-" ? "standard input" : path.c_str(), static_cast<unsigned long long>(clipped));
    return wav;
}

void writeWav24(OutputFile& out, const Wav& wav) {
    WavStream stream(out, wav.channels, wav.rate, wav.frames());
    stream.write(wav.samples.data(), wav.frames());
    stream.finish();
}

SoundFileInfo soundFileInfo(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = openForReading(path, info);
    sf_close(f);
    return {static_cast<unsigned>(info.channels), static_cast<unsigned>(info.samplerate),
            info.frames > 0 ? static_cast<uint64_t>(info.frames) : 0};
}

WavStream::WavStream(OutputFile& out, unsigned channels, unsigned rate, uint64_t expectedFrames)
    : m_out(out), m_channels(channels) {
    int seekable = -1;  // an output written in place that seeks: libsndfile writes it as a file
    if (out.inPlace()) {
        m_fd = out.openForWriting();
        // Standard output redirected to a file after other output ("{ ...; } >") or for
        // appending (">>") is written from where it stands, as a stream; libsndfile writes
        // from the start and seeks back to the sizes.
        if (lseek(m_fd, 0, SEEK_CUR) == 0 && (fcntl(m_fd, F_GETFL) & O_APPEND) == 0)
            std::swap(seekable, m_fd);
    }
    if (m_fd >= 0) {
        // RIFF header of a PCM WAV whose sizes are those of expectedFrames (capped to the format).
        const uint64_t block = 3ull * channels;
        // Every caller passes at least one channel (the analyser cannot follow them here).
        // NOLINTNEXTLINE(clang-analyzer-core.DivideZero)
        const uint64_t cap = (0xFFFFFFFFull - 36) / block * block;
        const uint64_t data = std::min<uint64_t>(expectedFrames * block, cap);
        uint8_t h[44];
        auto put = [&h](size_t at, uint32_t v, unsigned bytes) {
            for (unsigned i = 0; i < bytes; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        std::memcpy(h, "RIFF", 4);
        put(4, static_cast<uint32_t>(36 + data), 4);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        put(16, 16, 4);
        put(20, 1, 2);  // PCM
        put(22, channels, 2);
        put(24, rate, 4);
        put(28, static_cast<uint32_t>(rate * block), 4);
        put(32, static_cast<uint32_t>(block), 2);
        put(34, 24, 2);
        std::memcpy(h + 36, "data", 4);
        put(40, static_cast<uint32_t>(data), 4);
        writeRaw(h, sizeof h);
        return;
    }
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = static_cast<int>(rate);
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_24;
    m_file = seekable >= 0 ? sf_open_fd(seekable, SFM_WRITE, &info, SF_TRUE)
                           : sf_open(out.writePath().c_str(), SFM_WRITE, &info);
    if (!m_file) throw ToolError(out.path(), sf_strerror(nullptr));  // libsndfile closed seekable
    sf_command(m_file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
}

WavStream::~WavStream() {
    if (m_file) sf_close(m_file);
    if (m_fd >= 0) close(m_fd);
}

void WavStream::writeRaw(const void* bytes, size_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        const ssize_t w = ::write(m_fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw ToolError(m_out.path(), std::string("write error: ") + std::strerror(errno));
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void WavStream::write(const int32_t* interleaved, size_t frames) {
    if (m_fd >= 0) {
        m_packed.clear();
        for (size_t i = 0; i < frames * m_channels; ++i) {
            const auto v = static_cast<uint32_t>(interleaved[i]);
            m_packed.insert(m_packed.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
        }
        writeRaw(m_packed.data(), m_packed.size());
        m_frames += frames;
        return;
    }
    m_buffer.clear();
    for (size_t i = 0; i < frames * m_channels; ++i)
        m_buffer.push_back(static_cast<int>(static_cast<uint32_t>(interleaved[i]) << 8));
    const sf_count_t n = static_cast<sf_count_t>(frames);
    if (sf_writef_int(m_file, m_buffer.data(), n) != n)
        throw ToolError(m_out.path(), std::string("write error: ") + sf_strerror(m_file));
    m_frames += frames;
}

void WavStream::finish() {
    if (m_fd >= 0) {
        const int fd = m_fd;
        m_fd = -1;
        if (close(fd) != 0)
            throw ToolError(m_out.path(), std::string("write error: ") + std::strerror(errno));
        m_out.commit();
        return;
    }
    const int error = sf_close(m_file);
    m_file = nullptr;
    if (error != 0) throw ToolError(m_out.path(), std::string("write error: ") + sf_error_number(error));
    m_out.commit();
}

}  // namespace korvatool
