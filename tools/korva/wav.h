// WAV files for the korva commands, through libsndfile: 24-bit values in memory, any sound file
// libsndfile reads on input, 24-bit PCM on output (to pipes too). User mode, single thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

namespace korvatool {

class OutputFile;

struct Wav {
    unsigned channels = 0;
    unsigned rate = 0;
    std::vector<int32_t> samples;  // interleaved, 24-bit values sign-extended
    size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads a sound file ("-": standard input). Without convert anything but 24-bit PCM is
// refused; with it, other sample formats are converted to 24 bits and *converted names the
// file's format ("16-bit PCM", "32-bit float", ...), empty for 24-bit PCM. A file shorter than
// its header says is read as far as it goes, with a warning. Throws ToolError naming the file.
Wav readWav(const std::string& path, bool convert = false, std::string* converted = nullptr);
void writeWav24(OutputFile& out, const Wav& wav);

// Channels and rate of any sound file libsndfile reads; throws ToolError naming it.
struct SoundFileInfo {
    unsigned channels = 0;
    unsigned rate = 0;
    uint64_t frames = 0;  // as its header gives them
};
// The most samples the tool holds of one sound file (play, wire encode, a --source file).
constexpr size_t kMaxSoundSamples = size_t{1} << 28;
SoundFileInfo soundFileInfo(const std::string& path);

// A 24-bit WAV file written as a run goes, never held whole in memory. A file is begun as RF64,
// which libsndfile turns back into a plain WAV at close when the data stay below 4 GiB, so a
// long file never wraps the 32-bit size fields. Standard output, a pipe or a FIFO cannot seek
// back to the sizes: there a plain WAV header is written first with the size of
// expectedFrames (the most the run will write), as sox and arecord do.
class WavStream {
  public:
    WavStream(OutputFile& out, unsigned channels, unsigned rate, uint64_t expectedFrames = 0);
    ~WavStream();  // without finish(): closed, the output left uncommitted
    WavStream(const WavStream&) = delete;
    WavStream& operator=(const WavStream&) = delete;

    void write(const int32_t* interleaved, size_t frames);  // 24-bit values
    void finish();                                          // closes, checks and commits
    uint64_t frames() const { return m_frames; }

  private:
    void writeRaw(const void* bytes, size_t n);

    OutputFile& m_out;
    SNDFILE* m_file = nullptr;
    int m_fd = -1;  // the unseekable output, written by hand
    unsigned m_channels = 0;
    uint64_t m_frames = 0;
    std::vector<int> m_buffer;      // one write's samples, shifted to 32 bits
    std::vector<uint8_t> m_packed;  // one write's samples as 3-byte little-endian values
};

}  // namespace korvatool
