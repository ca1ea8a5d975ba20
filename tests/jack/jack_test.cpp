// korva jack with real JACK software: a JACK server of the test's own on the dummy backend,
// jack_iodelay's round trip through playback_1 -> capture_1, jack_capture recording the device's
// tone, jack_lsp listing the ports and their latencies. Every program is a real child process.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <regex>

#include "livetest.h"
#include "runtool.h"

namespace {

using livetest::Child;
using tooltest::runCommand;
using tooltest::runKorva;
using tooltest::TempDir;

bool haveJackd() {
    return runCommand("command -v jackd >/dev/null 2>&1").status == 0;
}

// A JACK server of this test's own, under a name no other test uses, stopped by its pid.
class JackServer {
  public:
    JackServer(const TempDir& dir, unsigned period) {
        static std::atomic<unsigned> n{0};
        m_name = "korvatest-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
        livetest::start(m_jackd,
                        "env JACK_NO_AUDIO_RESERVATION=1 jackd --no-realtime -n " + m_name +
                            " -d dummy -r 48000 -p " + std::to_string(period),
                        dir.file(m_name + ".log"));
    }
    ~JackServer() {
        if (m_jackd.pid > 0) {
            ::kill(m_jackd.pid, SIGTERM);
            if (!m_jackd.wait(5)) ::kill(m_jackd.pid, SIGKILL);
        }
    }
    const std::string& name() const { return m_name; }
    std::string env() const { return "env JACK_DEFAULT_SERVER=" + m_name + " JACK_NO_AUDIO_RESERVATION=1 "; }
    // Runs until the port is listed, up to seconds.
    bool waitForPort(const std::string& port, double seconds) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (runCommand(env() + "jack_lsp 2>/dev/null").out.find(port) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string log() const { return m_jackd.output(); }

  private:
    std::string m_name;
    Child m_jackd;
};

nlohmann::json lastJson(const std::string& out) {
    const size_t at = out.rfind("\n{");
    return nlohmann::json::parse(out.substr(at == std::string::npos ? out.find('{') : at + 1), nullptr,
                                 false);
}

// JACK's dummy backend runs without real-time scheduling here: on a crowded machine it misses cycles
// (xruns) that say nothing of the bridge. A run with xruns is not judged; a test tries again, and
// when every attempt had them it is skipped with the figures.
constexpr int kAttempts = 3;
bool clean(const nlohmann::json& b) {
    return b.at("xruns").get<uint64_t>() == 0;
}

// No frame missing or dropped on either side of the bridge, no ring refilled.
bool ringsSteady(const nlohmann::json& b) {
    for (const char* counter : {"capture_short_frames", "playback_short_frames", "capture_dropped_frames",
                                "playback_dropped_frames", "reprimes"})
        if (b.at(counter).get<uint64_t>() != 0) return false;
    return true;
}

// JACK's cycles or the client's blocks were once further apart than the rings' slack.
bool stalledPastSlack(const nlohmann::json& b) {
    const double slackUs =
        (b.at("period").get<double>() + b.at("block").get<double>()) * 1e6 / b.at("rate").get<double>();
    return b.at("longest_cycle_gap_us").get<double>() > slackUs ||
           b.at("longest_block_gap_us").get<double>() > slackUs;
}

struct RoundTrip {
    unsigned period;
    unsigned bufferSize;
};

class JackBridge : public ::testing::TestWithParam<RoundTrip> {
  protected:
    void SetUp() override {
        if (!haveJackd()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    }
};

// jack_iodelay's round trip through playback_1 -> capture_1 is korva loopback's measured round trip
// plus the bridge's stated buffering (its two rings and the period the graph's loop takes), to the
// frame; jack_lsp -l lists the eight ports with the latencies the bridge set.
TEST_P(JackBridge, IodelayRoundTripIsLoopbackPlusTheBridgesBuffering) {
    const RoundTrip p = GetParam();
    std::string lastFigures;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        TempDir dir;
        JackServer server(dir, p.period);
        ASSERT_TRUE(server.waitForPort("system:capture_1", 10)) << server.log();
        Child bridge;
        livetest::start(bridge,
                        std::string(KORVA_EXE) + " jack --json --server " + server.name() + " --state " +
                            dir.file("state") + " --source 0=loopback -d 6 --buffer-size " +
                            std::to_string(p.bufferSize),
                        dir.file("bridge.log"));
        ASSERT_TRUE(server.waitForPort("korva:playback_4", 10)) << bridge.output();

        Child iodelay;
        livetest::start(iodelay, server.env() + "stdbuf -o0 jack_iodelay", dir.file("iodelay.log"));
        ASSERT_TRUE(server.waitForPort("jack_delay:in", 10)) << iodelay.output();
        ASSERT_EQ(runCommand(server.env() + "jack_connect jack_delay:out korva:playback_1").status, 0);
        ASSERT_EQ(runCommand(server.env() + "jack_connect korva:capture_1 jack_delay:in").status, 0);
        const std::string ports = runCommand(server.env() + "jack_lsp -l").out;
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        ::kill(iodelay.pid, SIGTERM);
        ASSERT_TRUE(iodelay.wait(5));
        ASSERT_TRUE(bridge.wait(20));
        ASSERT_EQ(bridge.status, 0) << bridge.output();
        const nlohmann::json b = lastJson(bridge.output());
        ASSERT_TRUE(b.is_object()) << bridge.output();
        lastFigures = b.dump();
        if (!clean(b)) continue;

        std::string text = iodelay.output();
        std::replace(text.begin(), text.end(), '\r', '\n');
        double measured = -1;
        const std::regex figure(R"(([\d.]+) frames\s+[\d.]+ ms total roundtrip)");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), figure); it != std::sregex_iterator();
             ++it)
            measured = std::stod((*it)[1]);  // the last figure, once the loop settled
        ASSERT_GE(measured, 0) << text;

        const tooltest::ToolRun lb =
            runKorva("loopback --json --state " + dir.file("state2") +
                     " --rate 48000 --source 0=loopback --buffer-size " + std::to_string(p.bufferSize));
        ASSERT_EQ(lb.status, 0) << lb.out;
        const nlohmann::json row = lastJson(lb.out).at("rows").at(0);
        const int64_t loopback = row.at("measured_frames").get<int64_t>();
        const int64_t buffering = b.at("capture_buffering").get<int64_t>() +
                                  b.at("playback_buffering").get<int64_t>() + b.at("period").get<int64_t>();
        const int64_t reported =
            row.at("reported_input").get<int64_t>() + row.at("reported_output").get<int64_t>();
        std::printf(
            "period %u, buffer size %u: driver's reported latency %lld frames, korva loopback %lld, "
            "jack_iodelay %.0f (bridge %lld)\n",
            p.period, p.bufferSize, static_cast<long long>(reported), static_cast<long long>(loopback),
            measured, static_cast<long long>(buffering));
        EXPECT_NEAR(measured, double(loopback + buffering), 1.0) << text;
        EXPECT_EQ(b.at("block").get<unsigned>(), p.bufferSize);
        EXPECT_EQ(b.at("period").get<unsigned>(), p.period);

        for (int c = 1; c <= 4; ++c) {
            const std::string cap = "korva:capture_" + std::to_string(c) +
                                    "\n\tport playback latency = [ 0 0 ] frames\n"
                                    "\tport capture latency = [ " +
                                    std::to_string(b.at("capture_latency").get<unsigned>()) + " ";
            const std::string play = "korva:playback_" + std::to_string(c) +
                                     "\n\tport playback latency = [ " +
                                     std::to_string(b.at("playback_latency").get<unsigned>()) + " ";
            EXPECT_NE(ports.find(cap), std::string::npos) << ports;
            EXPECT_NE(ports.find(play), std::string::npos) << ports;
        }
        EXPECT_EQ(b.at("capture_latency").get<int64_t>(),
                  row.at("reported_input").get<int64_t>() + b.at("capture_buffering").get<int64_t>());
        EXPECT_EQ(b.at("playback_latency").get<int64_t>(),
                  row.at("reported_output").get<int64_t>() + b.at("playback_buffering").get<int64_t>());
        return;
    }
    GTEST_SKIP() << "a ring ran dry in every attempt (a crowded machine): " << lastFigures;
}

INSTANTIATE_TEST_SUITE_P(TwoSizes, JackBridge, ::testing::Values(RoundTrip{256, 256}, RoundTrip{128, 512}),
                         [](const auto& i) {
                             return "Period" + std::to_string(i.param.period) + "Buffer" +
                                    std::to_string(i.param.bufferSize);
                         });

struct Channel {
    double peakDbfs = -999;
    double frequency = 0;
};

// Level and zero-crossing frequency of each channel of a sound file, past its first 0.2 s.
std::vector<Channel> analyse(const std::string& path, int* rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    std::vector<double> samples(size_t(info.frames) * info.channels);
    sf_readf_double(f, samples.data(), info.frames);
    sf_close(f);
    *rate = info.samplerate;
    std::vector<Channel> out(info.channels);
    const size_t skip = size_t(info.samplerate / 5);
    for (int c = 0; c < info.channels; ++c) {
        double peak = 0;
        uint64_t crossings = 0, n = 0;
        double previous = 0;
        for (size_t i = skip; i < size_t(info.frames); ++i, ++n) {
            const double v = samples[i * info.channels + c];
            peak = std::max(peak, std::fabs(v));
            if ((previous < 0) != (v < 0) && i > skip) ++crossings;
            previous = v;
        }
        out[c].peakDbfs = peak > 0 ? 20 * std::log10(peak) : -999;
        out[c].frequency = n != 0 ? double(crossings) * info.samplerate / 2.0 / double(n) : 0;
    }
    return out;
}

// jack_capture records capture_1 and capture_2 while the device model plays two tones into its
// inputs: the file holds each tone at its frequency and level.
TEST(JackCapture, RecordsTheTonesTheDevicePlaysIntoItsInputs) {
    if (!haveJackd()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    if (runCommand("command -v jack_capture >/dev/null 2>&1").status != 0)
        GTEST_SKIP() << "jack_capture is not installed (scripts/install-deps.sh installs jack-capture)";
    TempDir dir;
    JackServer server(dir, 256);
    ASSERT_TRUE(server.waitForPort("system:capture_1", 10)) << server.log();
    Child bridge;
    livetest::start(bridge,
                    std::string(KORVA_EXE) + " jack --json --server " + server.name() + " --state " +
                        dir.file("state") + " --source 0=tone:1000:0.5 --source 1=tone:440:0.25 -d 5",
                    dir.file("bridge.log"));
    ASSERT_TRUE(server.waitForPort("korva:capture_2", 10)) << bridge.output();
    const tooltest::ToolRun capture = runCommand(
        server.env() + "jack_capture -dc -s -d 2 -f wav -b 24 -p korva:capture_1 -p korva:capture_2 " +
        dir.file("capture.wav") + " 2>&1");
    ASSERT_EQ(capture.status, 0) << capture.out;
    ASSERT_TRUE(bridge.wait(20));
    EXPECT_EQ(bridge.status, 0) << bridge.output();
    int rate = 0;
    const std::vector<Channel> ch = analyse(dir.file("capture.wav"), &rate);
    ASSERT_EQ(ch.size(), 2u) << capture.out;
    EXPECT_EQ(rate, 48000);
    EXPECT_NEAR(ch[0].frequency, 1000.0, 2.0);
    EXPECT_NEAR(ch[0].peakDbfs, -6.02, 0.1);
    EXPECT_NEAR(ch[1].frequency, 440.0, 2.0);
    EXPECT_NEAR(ch[1].peakDbfs, -12.04, 0.1);
}

// A rate the driver refuses is refused in one line, before any port appears.
TEST(JackRate, ARateTheDriverRefusesIsRefusedInOneLine) {
    if (!haveJackd()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    TempDir dir;
    static std::atomic<unsigned> n{0};
    const std::string name = "korvatest-rate-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    Child jackd;
    livetest::start(
        jackd, "env JACK_NO_AUDIO_RESERVATION=1 jackd --no-realtime -n " + name + " -d dummy -r 32000 -p 256",
        dir.file("jackd.log"));
    const std::string env = "env JACK_DEFAULT_SERVER=" + name + " ";
    for (int i = 0;
         i < 100 && runCommand(env + "jack_lsp 2>/dev/null").out.find("system:") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const tooltest::ToolRun r = runKorva("jack --server " + name + " --state " + dir.file("state") + " -d 1");
    ::kill(jackd.pid, SIGTERM);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("korva: jack: the driver refuses the JACK server's rate of 32000 Hz"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    jackd.wait(5);
}

// korva jack keeps up at 48 kHz with 256-frame periods and the verifier on, for
// $KORVA_JACK_SECONDS (30 s; make stress runs 10 minutes): no xrun reported by JACK, no client
// underrun in the driver, no frame missing on either side of the bridge.
TEST(JackSteadiness, KeepsUpWithNoXrunAndNoUnderrun) {
    if (!haveJackd()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    const char* env = std::getenv("KORVA_JACK_SECONDS");
    const double seconds = env != nullptr ? std::atof(env) : 30;
    // The long form (make stress) is judged on its one run.
    const int attempts = env != nullptr ? 1 : kAttempts;
    std::string lastFigures;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        TempDir dir;
        JackServer server(dir, 256);
        ASSERT_TRUE(server.waitForPort("system:capture_1", 10)) << server.log();
        const tooltest::ToolRun r =
            runKorva("jack --json --server " + server.name() + " --state " + dir.file("state") +
                     " --source 0=tone:1000:0.5 -d " + std::to_string(seconds));
        ASSERT_EQ(r.status, 0) << r.out;
        const nlohmann::json b = lastJson(r.out);
        ASSERT_TRUE(b.is_object()) << r.out;
        std::printf("korva jack for %.0f s: %s\n", seconds, b.dump().c_str());
        lastFigures = b.dump();
        // The driver's side is judged in every run: a stalled JACK server excuses no underrun and
        // no lost block of the client.
        EXPECT_EQ(b.at("client_underruns").get<uint64_t>(), 0u) << r.out;
        EXPECT_EQ(b.at("lost_blocks").get<uint64_t>(), 0u) << r.out;
        // A run in which JACK reported xruns tells nothing of the bridge's rings (each xrun is a
        // stall of JACK's cycles: longest_cycle_gap_us shows it), nor one whose rings were upset
        // while a side stalled for longer than their slack (a period and a block): the simulated
        // machine, paced by the wall clock without real-time priority, then handed its blocks
        // late. Such a run is run again; a ring upset without such a stall is the bridge's fault.
        if (attempts > 1 && (!clean(b) || (!ringsSteady(b) && stalledPastSlack(b)))) continue;
        EXPECT_EQ(b.at("rate").get<unsigned>(), 48000u);
        EXPECT_GE(b.at("blocks").get<double>(), seconds * 48000 / b.at("block").get<double>() - 1);
        EXPECT_EQ(b.at("xruns").get<uint64_t>(), 0u) << r.out;
        EXPECT_TRUE(ringsSteady(b)) << r.out;
        return;
    }
    GTEST_SKIP() << "JACK reported xruns or a side stalled past the rings' slack in every attempt (a "
                    "crowded machine): "
                 << lastFigures;
}

// With the device's clock 300 ppm fast against JACK's, the resamplers' ratios settle on the clocks'
// ratio within 20 s and keep both rings near their start fill: no frame missing or dropped, no ring
// refilled.
TEST(JackDrift, TheResamplersKeepTheRingsCentred) {
    if (!haveJackd()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh installs jackd2)";
    std::string lastFigures;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        TempDir dir;
        JackServer server(dir, 256);
        ASSERT_TRUE(server.waitForPort("system:capture_1", 10)) << server.log();
        const tooltest::ToolRun r = runKorva("jack --json --server " + server.name() + " --state " +
                                             dir.file("state") + " --drift-ppm 300 -d 20");
        ASSERT_EQ(r.status, 0) << r.out;
        const nlohmann::json b = lastJson(r.out);
        ASSERT_TRUE(b.is_object()) << r.out;
        lastFigures = b.dump();
        std::printf("korva jack --drift-ppm 300 for 20 s: %s\n", lastFigures.c_str());
        if (!clean(b)) continue;
        EXPECT_TRUE(b.at("resampling").get<bool>());
        // The playback resampler's filter takes its first frames before the ring has them: at most
        // a block's worth, once.
        EXPECT_LE(b.at("playback_short_frames").get<uint64_t>(), b.at("block").get<uint64_t>()) << r.out;
        for (const char* counter :
             {"capture_short_frames", "capture_dropped_frames", "playback_dropped_frames", "reprimes"})
            EXPECT_EQ(b.at(counter).get<uint64_t>(), 0u) << counter << "\n" << r.out;
        const double slack = b.at("period").get<double>() + b.at("block").get<double>();
        EXPECT_NEAR(b.at("capture_fill").get<double>(), b.at("capture_buffering").get<double>(), slack)
            << r.out;
        EXPECT_NEAR(b.at("playback_fill").get<double>(), b.at("playback_buffering").get<double>(), slack)
            << r.out;
        // The loops settled on the clocks' ratio: capture makes 1 / 1.0003 frames of each the
        // device gives, playback 1.0003 for each JACK gives. The settled figure (the loops'
        // integral terms) within 50 ppm (JACK's dummy backend keeps time by sleeping, a few ppm
        // off the wall clock), the applied one within 100 ppm (a loaded machine's late blocks move
        // it); the loop on its own is held to a few ppm in test_jack_loop.
        const double fast = 1 + 300e-6;
        EXPECT_NEAR(b.at("capture_settled_ratio").get<double>(), 1 / fast, 50e-6) << r.out;
        EXPECT_NEAR(b.at("playback_settled_ratio").get<double>(), fast, 50e-6) << r.out;
        EXPECT_NEAR(b.at("capture_ratio").get<double>(), 1 / fast, 100e-6) << r.out;
        EXPECT_NEAR(b.at("playback_ratio").get<double>(), fast, 100e-6) << r.out;
        return;
    }
    GTEST_SKIP() << "JACK reported xruns in every attempt (a crowded machine): " << lastFigures;
}

}  // namespace
