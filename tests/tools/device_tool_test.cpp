// korva device run: the device model with the built-in host, injected
// messages, a capture of its input, and refused options.
#include <gtest/gtest.h>

#include <sndfile.h>

#include "runtool.h"

using namespace tooltest;

namespace {

TEST(DeviceTool, StreamsInjectsAndCapturesCleanly) {
    TempDir dir;
    const ToolRun r = runKorva(
        "device run --rate 44100 --milliseconds 200 --drift-ppb -3000 --source 0=tone:440:0.25 "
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
    int peak0 = 0, peak2 = 0;
    for (size_t i = 0; i < s.size(); i += 4) {
        peak0 = std::max(peak0, std::abs(s[i] >> 8));
        peak2 = std::max(peak2, std::abs(s[i + 2] >> 8));
    }
    EXPECT_NEAR(peak0, 0.25 * 8388607, 2000);
    EXPECT_EQ(peak2, peak0);
}

TEST(DeviceTool, RefusesBadOptionsBeforeStarting) {
    struct Case {
        const char* args;
        const char* problem;
    };
    for (const Case c :
         {Case{"--rate 32000", "--rate: 32000 Hz"}, Case{"--source 4=silence", "--source 4=silence"},
          Case{"--source 0=tone:-5", "--source 0=tone:-5"}, Case{"--source 0=noise", "--source 0=noise"},
          Case{"--source 0=wav:/nonexistent.wav", "/nonexistent.wav"},
          Case{"--midi-in 1=90", "no input port 1"}, Case{"--midi-in 0=9", "odd number"},
          Case{"--event 6=01", "codes 2, 3 and 4"}, Case{"--event 2=zz", "not hex"},
          Case{"--milliseconds 0", "--milliseconds"}}) {
        const ToolRun r = runKorva(std::string("device run ") + c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("control-in"), std::string::npos) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
}

}  // namespace
