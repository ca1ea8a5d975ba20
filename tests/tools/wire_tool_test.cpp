// korva wire encode and decode: WAV files through every wire format in both
// directions, and the refusals of bad input.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <random>

#include "runtool.h"

using namespace tooltest;

namespace {

// Writes a WAV of the given subtype; samples interleaved, 24-bit values.
void writeWav(const std::string& path, unsigned channels, const std::vector<int32_t>& samples,
              int subtype = SF_FORMAT_PCM_24) {
    SF_INFO info{};
    info.channels = static_cast<int>(channels);
    info.samplerate = 48000;
    info.format = SF_FORMAT_WAV | subtype;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion in a helper leaves only the helper: the calling test runs on and fails
    // later on the missing file.
    ASSERT_NE(f, nullptr);
    std::vector<int> b;
    // libsndfile's int samples are full-scale 32-bit, so a 24-bit value sits in the top three
    // bytes: -1 becomes 0xFFFFFF00 and -8388608 becomes 0x80000000. The shift is done on the
    // unsigned type because the value may be negative. With a PCM_16 subtype the low byte of the
    // sample is lost in the file.
    for (int32_t s : samples) b.push_back(static_cast<int>(static_cast<uint32_t>(s) << 8));
    // The count is in frames, not samples, so the vector should hold whole frames; samples of an
    // incomplete last frame would not be written.
    sf_writef_int(f, b.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(f);
}

// Reads a whole file back into the values writeWav was given. If the file cannot be opened the
// result is empty and channels keeps its old value, so callers start it at 0 when they want to
// check it.
std::vector<int32_t> readWav(const std::string& path, unsigned& channels) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return {};
    channels = static_cast<unsigned>(info.channels);
    std::vector<int> b(static_cast<size_t>(info.frames * info.channels));
    sf_readf_int(f, b.data(), info.frames);
    sf_close(f);
    std::vector<int32_t> out;
    // Undoes the shift of writeWav; the right shift keeps the sign, so 0xFFFFFF00 comes back as
    // -1.
    for (int s : b) out.push_back(s >> 8);
    return out;
}

// The seed is fixed, so the same arguments give the same signal each time. Tests rely on this:
// they call it again to get the expected samples instead of keeping the first vector.
std::vector<int32_t> testSignal(unsigned channels, size_t frames) {
    std::mt19937 rng(7);
    // Both bounds are included, which makes this the full signed 24-bit range.
    std::uniform_int_distribution<int32_t> dist(-8388608, 8388607);
    std::vector<int32_t> s(channels * frames);
    for (int32_t& v : s) v = dist(rng);
    // The extremes and the values whose bytes are all ones or all zeros.
    const int32_t edges[] = {-8388608, 8388607, -1, 0, 1, 0x00FF00, -0x10000};
    // The edge values replace the start of the random signal. Samples are interleaved, so with 4
    // channels the seven values fill frame 0 and three channels of frame 1. The second condition
    // covers a signal shorter than the list.
    for (size_t i = 0; i < std::size(edges) && i < s.size(); ++i) s[i] = edges[i];
    return s;
}

class WireTool : public ::testing::Test {
  protected:
    // The test framework builds a new fixture object for each test, so tests can use the same file
    // names without meeting each other's files.
    TempDir dir;
};

// Encodes a known signal, decodes the result with the same options and compares sample by sample,
// so an error that only one of the two directions makes shows up as a difference.
TEST_F(WireTool, EveryFormatAndDirectionRoundTripsAWavFile) {
    struct Case {
        const char* format;
        unsigned channels;
        const char* geometry;     // packet size and packets per transfer
        bool wholeFrames = true;  // every transfer holds whole frames
    };
    // A korva2 frame of 4 channels is 16 bytes. Packets of 100 bytes split frames, but 8 of them
    // make 800 bytes, exactly 50 frames, while 7 make 700 bytes, 43 frames and 12 bytes over. That
    // is why only the last case is expected to fail.
    const std::vector<Case> cases = {
        {"korva0", 4, "--packet-size 72 --packets 8"},         {"korva2", 4, "--packet-size 96 --packets 8"},
        {"korva3", 4, "--packet-size 96 --packets 4"},         {"pcm24", 4, "--packet-size 112 --packets 2"},
        {"korva2", 8, "--packet-size 448 --packets 3"},        {"pcm24", 5, "--packet-size 100 --packets 8"},
        {"korva2", 4, "--packet-size 100 --packets 8"},         // frames run across packets
        {"korva2", 4, "--packet-size 100 --packets 7", false},  // a transfer ending inside a frame
    };
    const size_t frames = 1000;
    for (const Case& c : cases) {
        for (const char* direction : {"out", "in"}) {
            // One string serves the encode, the decode and the failure trace, so both commands are
            // sure to get the same packet size, packet count, format, direction and channel count.
            const std::string geometry = std::string(c.geometry) + " --format " + c.format + " --direction " +
                                         direction + " --channels " + std::to_string(c.channels);
            SCOPED_TRACE(geometry);
            const std::vector<int32_t> signal = testSignal(c.channels, frames);
            // The file names repeat on each pass, so the tool also has to replace the s.raw and
            // out.wav of the pass before.
            writeWav(dir.file("in.wav"), c.channels, signal);
            const ToolRun e =
                runKorva("wire encode " + dir.file("in.wav") + " " + dir.file("s.raw") + " " + geometry);
            if (!c.wholeFrames) {
                EXPECT_NE(e.status, 0) << e.out;  // the format restarts its phase at every transfer
                continue;
            }
            ASSERT_EQ(e.status, 0) << e.out;
            // The decode is told the frame count because 1000 frames need not fill whole
            // transfers: at 48 frames each, 20 transfers hold 960 and 21 hold 1008. The size check
            // below expects exactly the samples that went in.
            const ToolRun d = runKorva("wire decode " + dir.file("s.raw") + " " + dir.file("out.wav") + " " +
                                       geometry + " --rate 48000 --frames " + std::to_string(frames));
            ASSERT_EQ(d.status, 0) << d.out;
            // Starts at 0 so that a file readWav cannot open fails the channel check.
            unsigned channels = 0;
            const std::vector<int32_t> back = readWav(dir.file("out.wav"), channels);
            ASSERT_EQ(channels, c.channels);
            // Must stay ahead of the loop, which indexes both vectors with one counter.
            ASSERT_EQ(back.size(), signal.size());
            for (size_t i = 0; i < back.size(); ++i) {
                ASSERT_EQ(back[i], signal[i]) << "sample " << i;
            }
        }
    }
}

// Runs a table of commands that must each fail with the right exit status and a single line naming
// the culprit and the problem, then checks that the inputs survived and no output was left.
TEST_F(WireTool, BadInputIsRefusedWithTheFileNamed) {
    writeWav(dir.file("k4.wav"), 4, testSignal(4, 100));
    writeWav(dir.file("s16.wav"), 4, testSignal(4, 100), SF_FORMAT_PCM_16);
    ASSERT_EQ(
        runKorva("wire encode " + dir.file("k4.wav") + " " + dir.file("k2.raw") + " --format korva2").status,
        0);
    // A stream with a spoiled marker byte; bytes 4, 5 are the marker row that ends the first frame, 20, 21
    // the next.
    std::vector<uint8_t> spoiled = readBytes(dir.file("k2.raw"));
    // Flipping one bit is sure to change the byte, whatever the encoder wrote. Offset 20 is 16 +
    // 4, the marker row of the second frame.
    spoiled[20] ^= 0x40;
    writeBytes(dir.file("bad.raw"), spoiled);
    // 100 bytes are six 16-byte frames and 4 bytes over, so the length alone is enough to refuse
    // the file.
    writeBytes(dir.file("short.raw"), std::vector<uint8_t>(100, 0));
    std::filesystem::create_directory(dir.file("folder"));
    // Kept from before the cases run, because one of them names k2.raw as both input and output.
    const std::vector<uint8_t> k2 = readBytes(dir.file("k2.raw"));
    // The refused commands share this output name, so one check after the loop covers them
    // together.
    const std::string o = " " + dir.file("o.out") + " --format korva2";

    writeWav(dir.file("k3.wav"), 3, testSignal(3, 100));
    writeBytes(dir.file("empty.raw"), {});
    const std::string d = " --channels 4 --rate 48000";  // what a decode must be told

    // A value out of its range is a usage error (2), a file that does not fit a failure (1).
    struct Case {
        std::string args;
        // Text the message must contain: a file or folder name, or for usage errors the option at
        // fault.
        std::string file;
        std::string problem;
        int status = 1;
    };
    // pcm24 refuses 20-byte packets because a 4-channel frame takes 16 and 20 leaves 4 over;
    // korva2 has no such rule, as its 100-byte packets in the round trip show.
    const std::vector<Case> cases = {
        {"wire encode " + dir.file("s16.wav") + o, "s16.wav", "not 24-bit PCM"},
        {"wire encode " + dir.file("none.wav") + o, "none.wav", ""},
        {"wire encode " + dir.file("folder") + o, "folder", "is a folder"},
        {"wire encode " + dir.file("k4.wav") + o + " --channels 6", "k4.wav",
         "has 4 channels, not 6: channels 4 to 5 (from 0) would be silent"},
        // A 3-channel file into a 4-channel stream: the channel left over is named, not silenced.
        {"wire encode " + dir.file("k3.wav") + o + " --channels 4", "k3.wav",
         "has 3 channels, not 4: channel 3 (from 0) would be silent"},
        {"wire encode " + dir.file("k4.wav") + o + " --channels 2", "k4.wav",
         "has 4 channels, not 2: channels 2 to 3 (from 0) would be lost"},
        // A Korva format carries channels in pairs: the third would come back silent.
        {"wire encode " + dir.file("k3.wav") + o, "k3.wav", "channel 2 (from 0) would be lost"},
        {"wire encode " + dir.file("k4.wav") + " " + dir.file("k4.wav") + " --format korva2", "k4.wav",
         "is also an input"},
        {"wire encode " + dir.file("k4.wav") + " " + dir.file("folder") + " --format korva2", "folder",
         "is a folder"},
        {"wire encode " + dir.file("k4.wav") + " " + dir.file("nowhere/o.raw") + " --format korva2",
         "nowhere", "does not exist"},
        {"wire encode " + dir.file("k4.wav") + " " + dir.file("o.out") + " --format pcm24 --packet-size 20",
         "--packet-size 20", "multiple of the 16-byte frame", 2},
        {"wire encode " + dir.file("k4.wav") + o + " --packet-size 2000", "--packet-size",
         "not in range 1 to 1024", 2},
        {"wire encode " + dir.file("k4.wav") + o + " --packet-size 0", "--packet-size",
         "not in range 1 to 1024", 2},
        {"wire decode " + dir.file("short.raw") + o + d, "short.raw", "whole number"},
        {"wire decode " + dir.file("bad.raw") + o + d, "bad.raw", "marker errors"},
        {"wire decode " + dir.file("folder") + o + d, "folder", "is a folder"},
        {"wire decode " + dir.file("empty.raw") + o + d, "empty.raw", "is empty"},
        {"wire decode " + dir.file("k2.raw") + o + d + " --frames 0", "--frames", "1 or more", 2},
        {"wire decode " + dir.file("k2.raw") + " " + dir.file("k2.raw") + " --format korva2" + d, "k2.raw",
         "is also an input"},
        // The stream carries neither its channel count nor its rate: both must be given, the rate
        // one the device runs.
        {"wire decode " + dir.file("k2.raw") + o + " --rate 48000", "--channels", "required", 2},
        {"wire decode " + dir.file("k2.raw") + o + " --channels 3 --rate 48000", "--channels", "in pairs", 2},
        {"wire decode " + dir.file("k2.raw") + o + " --channels 4", "--rate", "required", 2},
        {"wire decode " + dir.file("k2.raw") + o + " --channels 4 --rate 4294967295", "--rate", "not in", 2},
        {"wire decode " + dir.file("k2.raw") + o + " --channels 4 --rate 32000", "--rate", "not in", 2},
    };
    for (const Case& c : cases) {
        const ToolRun r = runKorva(c.args);
        // Expectations instead of assertions, so one wrong message does not hide the cases after
        // it.
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.file), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
        // Exactly one line break: the refusal is one line, with no usage text or second message
        // after it.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("o.out")));
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
    // The cases with the same file as input and output must be refused before anything is written
    // to it.
    EXPECT_EQ(readBytes(dir.file("k2.raw")), k2);
    unsigned channels = 0;
    EXPECT_EQ(readWav(dir.file("k4.wav"), channels), testSignal(4, 100));
}

// "-" is standard output, a pipe that cannot seek: the stream and the WAV file come through whole.
TEST_F(WireTool, StandardOutputTakesTheStreamAndTheWavFile) {
    writeWav(dir.file("in.wav"), 4, testSignal(4, 500));
    const std::string k = std::string(KORVA_EXE);
    // A pipeline reports the status of its last command, here cat, so the proof that the encode
    // worked is the byte comparison with f.raw further down.
    ASSERT_EQ(runCommand(k + " wire encode " + dir.file("in.wav") + " - --format korva2 | cat >" +
                         dir.file("s.raw"))
                  .status,
              0);
    const ToolRun file =
        runKorva("wire encode " + dir.file("in.wav") + " " + dir.file("f.raw") + " --format korva2");
    ASSERT_EQ(file.status, 0);
    // The size is taken from the file itself, so the message is checked against what was really
    // written.
    const size_t bytes = readBytes(dir.file("f.raw")).size();
    EXPECT_EQ(file.out, dir.file("f.raw") + ": 500 frames, 4 channels, " + std::to_string(bytes) +
                            " bytes in " + std::to_string(bytes / 768) +
                            " transfers\n");  // 8 packets of six 16-byte frames
    EXPECT_EQ(readBytes(dir.file("s.raw")), readBytes(dir.file("f.raw")));
    // Standard input too: encode as a filter, decode from a pipe.
    ASSERT_EQ(runCommand("cat " + dir.file("in.wav") + " | " + k +
                         " wire encode - - --format korva2 2>/dev/null | cat >" + dir.file("p.raw"))
                  .status,
              0);
    EXPECT_EQ(readBytes(dir.file("p.raw")), readBytes(dir.file("f.raw")));
    // Here the decode is the last command, so its own status is seen. Joining standard error to
    // standard output puts its message into the compared text wherever it is printed.
    const ToolRun piped =
        runCommand("cat " + dir.file("s.raw") + " | " + k + " wire decode - " + dir.file("in2.wav") +
                   " --format korva2 --channels 4 --rate 48000 --frames 500 2>&1");
    ASSERT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(piped.out, dir.file("in2.wav") + ": 500 frames at 48000 Hz, 4 channels\n");
    unsigned pipedChannels = 0;
    EXPECT_EQ(readWav(dir.file("in2.wav"), pipedChannels), testSignal(4, 500));
    // A WAV header gives the data size ahead of the data, and a pipe cannot be rewound to fill it
    // in afterwards. Reading back exactly the 500 frames shows the file is usable all the same.
    ASSERT_EQ(
        runCommand(k + " wire decode " + dir.file("s.raw") +
                   " - --format korva2 --channels 4 --rate 48000 --frames 500 | cat >" + dir.file("out.wav"))
            .status,
        0);
    unsigned channels = 0;
    EXPECT_EQ(readWav(dir.file("out.wav"), channels), testSignal(4, 500));
    EXPECT_EQ(channels, 4u);
}

}  // namespace
