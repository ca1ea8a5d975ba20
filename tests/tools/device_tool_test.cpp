// korva device run: the device model with the built-in host, injected
// messages, a capture of its input, and refused options.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtool.h"

using namespace tooltest;

namespace {

// The 24-bit peaks of channels 0 (a tone) and 2 (looped back) of a 4-channel capture.
std::pair<int, int> tonePeaks(const std::vector<int>& s) {
    int peak0 = 0, peak2 = 0;
    for (size_t i = 0; i + 2 < s.size(); i += 4) {
        peak0 = std::max(peak0, std::abs(s[i] >> 8));
        peak2 = std::max(peak2, std::abs(s[i + 2] >> 8));
    }
    return {peak0, peak2};
}

TEST(DeviceTool, StreamsInjectsAndCapturesCleanly) {
    TempDir dir;
    const ToolRun r = runKorva(
        "device run --rate 44100 --milliseconds 200 --drift-ppm -3 --source 0=tone:440:0.25 "
        "--source 2=loopback:0 --midi-in '0=90 40 7F' --event 3=0501 --capture " +
        dir.file("cap.wav"));
    ASSERT_EQ(r.status, 0) << r.out;
    for (const char* line :
         {"control-in: 09 01\n", "control-in: 06 00 03 90 40 7F\n", "control-in: 03 05 01\n",
          "input frames: 8819 lost: 0\n", "marker errors: 0 missing: 0 overrun: 0\n", "clean: yes\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(dir.file("cap.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.frames, 8819);  // 0.2 s x 44100 Hz x (1 - 3 ppm), floored
    // The looped-back channel carries the tone that went out again, so it is not silent.
    std::vector<int> s(static_cast<size_t>(info.frames) * 4);
    sf_readf_int(f, s.data(), info.frames);
    sf_close(f);
    const auto [peak0, peak2] = tonePeaks(s);
    EXPECT_NEAR(peak0, 0.25 * 8388607, 2000);
    EXPECT_EQ(peak2, peak0);
}

// A capture to a pipe: a WAV header for the whole run first, then the same samples as a file.
TEST(DeviceTool, CaptureToAPipeIsTheSameAsToAFile) {
    TempDir dir;
    const std::string args = "device run --rate 44100 --milliseconds 200 --source 0=tone:440:0.25 --capture ";
    ASSERT_EQ(runKorva(args + dir.file("file.wav")).status, 0);
    ASSERT_EQ(runCommand(std::string(KORVA_EXE) + " " + args + "- 2>/dev/null | cat >" + dir.file("pipe.wav"))
                  .status,
              0);
    auto samples = [](const std::string& path) {
        SF_INFO info{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
        if (f == nullptr) return std::vector<int>{};
        std::vector<int> s(static_cast<size_t>(info.frames) * info.channels);
        sf_readf_int(f, s.data(), info.frames);
        sf_close(f);
        return s;
    };
    const std::vector<int> fromFile = samples(dir.file("file.wav"));
    EXPECT_EQ(fromFile.size(), 8820u * 4);
    EXPECT_EQ(samples(dir.file("pipe.wav")), fromFile);
}

// Every wire format streams clean, the tone at its level and the looped-back channel the same.
TEST(DeviceTool, EveryWireFormatStreamsClean) {
    for (const char* format : {"korva0", "korva2", "korva3", "pcm24"}) {
        SCOPED_TRACE(format);
        TempDir dir;
        const ToolRun r = runKorva(std::string("device run --format ") + format +
                                   " --rate 96000 --milliseconds 100 --source 0=tone:440:0.25 "
                                   "--source 2=loopback:0 --capture " +
                                   dir.file("cap.wav"));
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("input frames: 9600 lost: 0\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("clean: yes\n"), std::string::npos) << r.out;
        SF_INFO info{};
        SNDFILE* f = sf_open(dir.file("cap.wav").c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        std::vector<int> s(static_cast<size_t>(info.frames) * 4);
        sf_readf_int(f, s.data(), info.frames);
        sf_close(f);
        const auto [peak0, peak2] = tonePeaks(s);
        EXPECT_NEAR(peak0, 0.25 * 8388607, 20);
        EXPECT_EQ(peak2, peak0);
    }
}

// A 24-bit WAV file of silence at the given rate.
void writeSilentWav(const std::string& path, int rate) {
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int> zeros(200, 0);
    sf_writef_int(f, zeros.data(), 100);
    sf_close(f);
}

TEST(DeviceTool, RefusesBadOptionsBeforeStarting) {
    TempDir dir;
    writeSilentWav(dir.file("at44.wav"), 44100);
    writeSilentWav(dir.file("at48.wav"), 48000);
    std::filesystem::create_directory(dir.file("folder"));
    // A value out of its range is a usage error (2), a file that does not fit a failure (1).
    struct Case {
        std::string args;
        std::string problem;
        int status = 2;
    };
    const std::vector<Case> cases = {
        {"--rate 32000", "--rate 32000: the device runs 44100, 48000, 88200, 96000 or 192000 Hz"},
        {"--source 4=silence", "--source 4=silence"},
        {"--source 0=tone:-5", "--source 0=tone:-5"},
        {"--source 0=tone:1k", "'1k' is not a number"},
        {"--source 0=noise", "--source 0=noise"},
        {"--source 0=wav:/nonexistent.wav", "/nonexistent.wav", 1},
        {"--midi-in 1=90", "the device has one MIDI input port, 0"},
        {"--midi-in 0=9", "odd number"},
        {"--event 6=01", "codes 2, 3 and 4"},
        {"--event 2=zz", "not hex"},
        {"--milliseconds 0", "--milliseconds: must be 1 to 3600000"},
        {"--format korva1", "--format: korva1"},
        {"--source 0=wav:-", "--source 0=wav:-: a source file loops; standard input cannot"},
        // Clock drift only within what real clocks do; -1e9 once streamed nothing, below it hung.
        {"--drift-ppm -1e6", "--drift-ppm: must be -1000 to 1000"},
        {"--drift-ppm 1000.5", "--drift-ppm: must be -1000 to 1000"},
        {"--drift-ppm nan", "--drift-ppm: must be -1000 to 1000"},
        // A tone at or above half the rate would alias; a WAV file at another rate would play
        // unresampled.
        {"--rate 44100 --source 0=tone:22050", "aliases at 44100 Hz"},
        {"--rate 96000 --source 0=tone:30000 --source 1=tone:48000", "tone:48000"},
        {"--source 0=wav:" + dir.file("at44.wav"), "at44.wav: is at 44100 Hz, the stream at 48000 Hz", 1},
        {"--source 0=wav:" + dir.file("at48.wav") + ":2", "has no channel 2 (channels are numbered from 0)",
         1},
        {"--source 0=wav:" + dir.file("folder"), "folder: is a folder", 1},
        // The capture's path is checked before the run, not after it.
        {"--capture " + dir.file("nowhere/cap.wav"), "does not exist", 1},
        {"--capture " + dir.file("folder"), "folder: is a folder", 1},
        {"--source 1=wav:" + dir.file("at48.wav") + " --capture " + dir.file("at48.wav"), "is also an input",
         1},
    };
    for (const Case& c : cases) {
        const ToolRun r = runKorva("device run " + c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(r.out.find("control-in"), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

TEST(DeviceTool, ARunThatIsNotCleanFails) {
    // In one millisecond the host has sent no output yet: nothing went out, so not clean.
    const ToolRun r = runKorva("device run --milliseconds 1");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("clean: no\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("korva: device run: not clean: no output reached the device\n"), std::string::npos)
        << r.out;
}

TEST(DeviceTool, JsonGivesTheFiguresAsOneObject) {
    const ToolRun r = runKorva("device run --json --milliseconds 100 --event 2=01", "");
    ASSERT_EQ(r.status, 0) << r.out;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.at("rate"), 48000);
    EXPECT_EQ(j.at("input_frames"), 4800);
    EXPECT_EQ(j.at("clean"), true);
    EXPECT_EQ(j.at("control_in"), nlohmann::json::array({"09 01", "02 01"}));
}

// Reads a child's standard error until the text appears or the child closes it.
bool waitForText(int fd, const std::string& text, std::string& seen) {
    char buf[256];
    while (seen.find(text) == std::string::npos) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<size_t>(n));
    }
    return true;
}

TEST(DeviceTool, InterruptedCaptureKeepsWhatWasStreamed) {
    TempDir dir;
    const std::string capture = dir.file("long.wav");
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(err[0]);
        execl(KORVA_EXE, KORVA_EXE, "device", "run", "--milliseconds", "3600000", "--source", "0=tone:1000",
              "--capture", capture.c_str(), "--progress", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    // A long run reports progress (asked for: standard error is a pipe); once ten seconds are
    // streamed, Ctrl-C.
    std::string seen;
    const bool progressed = waitForText(err[0], "korva: streamed 10 s of 3600 s\n", seen);
    kill(pid, SIGINT);
    waitForText(err[0], "\n\n", seen);  // to the end of its output
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(progressed) << seen;
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 130) << seen;
    EXPECT_NE(seen.find("korva: interrupted after "), std::string::npos) << seen;
    EXPECT_NE(seen.find(capture + " keeps the "), std::string::npos) << seen;

    // A whole WAV file with at least the ten seconds, its header matching its data.
    SF_INFO info{};
    SNDFILE* f = sf_open(capture.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    sf_close(f);
    EXPECT_EQ(info.channels, 4);
    EXPECT_GE(info.frames, 10 * 48000);
    EXPECT_NE(seen.find(" keeps the " + std::to_string(info.frames) + " frames streamed"), std::string::npos)
        << seen;
    // Below 4 GiB it is a plain RIFF file whose size field covers the whole file.
    const std::vector<uint8_t> head = readBytes(capture);
    ASSERT_GE(head.size(), 12u);
    EXPECT_EQ(std::string(head.begin(), head.begin() + 4), "RIFF");
    const uint32_t riffSize = head[4] | head[5] << 8 | head[6] << 16 | static_cast<uint32_t>(head[7]) << 24;
    EXPECT_EQ(riffSize + 8u, head.size());
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

}  // namespace
