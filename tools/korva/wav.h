// 24-bit WAV files for the korva commands, through libsndfile. User mode,
// single thread.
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

// Throw ToolError naming the file; reading refuses anything but 24-bit PCM.
Wav readWav24(const std::string& path);
void writeWav24(OutputFile& out, const Wav& wav);

// Channels and rate of any sound file libsndfile reads; throws ToolError naming it.
struct SoundFileInfo {
    unsigned channels = 0;
    unsigned rate = 0;
};
SoundFileInfo soundFileInfo(const std::string& path);

// A 24-bit WAV file written as a run goes, never held whole in memory. It is
// begun as RF64, which libsndfile turns back into a plain WAV at close when the
// data stay below 4 GiB, so a long file never wraps the 32-bit size fields.
class WavStream {
  public:
    WavStream(OutputFile& out, unsigned channels, unsigned rate);
    ~WavStream();  // without finish(): closed, the output left uncommitted
    WavStream(const WavStream&) = delete;
    WavStream& operator=(const WavStream&) = delete;

    void write(const int32_t* interleaved, size_t frames);  // 24-bit values
    void finish();                                          // closes, checks and commits
    uint64_t frames() const { return m_frames; }

  private:
    OutputFile& m_out;
    SNDFILE* m_file = nullptr;
    unsigned m_channels = 0;
    uint64_t m_frames = 0;
    std::vector<int> m_buffer;  // one write's samples, shifted to 32 bits
};

}  // namespace korvatool
