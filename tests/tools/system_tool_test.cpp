// The korva commands that boot a simulated machine with the product driver: each run as a user
// would, its output checked against the device model and the files it writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "runtool.h"

using namespace tooltest;

namespace {

// A run that must succeed, its standard output parsed as the one JSON object of --json.
nlohmann::json runJson(const std::string& args) {
    TempDir out;
    const ToolRun r = runKorva(args + " --json 2>/dev/null", out.file("stdout"));
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
    const std::vector<uint8_t> text = readBytes(out.file("stdout"));
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

struct Audio {
    int channels = 0;
    int rate = 0;
    std::vector<int> samples;  // interleaved, 24-bit values
};

Audio readWav(const std::string& path) {
    Audio a;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return a;
    a.channels = info.channels;
    a.rate = info.samplerate;
    a.samples.resize(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_int(f, a.samples.data(), info.frames);
    sf_close(f);
    for (int& s : a.samples) s >>= 8;
    return a;
}

void writeWav(const std::string& path, int rate, int channels, const std::vector<int>& samples24) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int> shifted(samples24.size());
    for (size_t i = 0; i < samples24.size(); ++i) shifted[i] = samples24[i] * 256;
    sf_writef_int(f, shifted.data(), static_cast<sf_count_t>(samples24.size() / channels));
    sf_close(f);
}

TEST(SystemTool, DemoEndsWithAStatusTableWithoutErrorsAndItsFiles) {
    TempDir dir;
    const nlohmann::json j =
        runJson("demo --seconds 1 --out " + dir.file("demo") + " --state " + dir.file("state"));
    ASSERT_TRUE(j.is_object());
    EXPECT_TRUE(j["ok"]) << j.dump(1);
    for (const char* counter : {"input_errors", "output_errors", "input_data_errors", "client_underruns"})
        EXPECT_EQ(j[counter], 0) << counter;
    for (const auto& [what, row] : j["table"].items()) EXPECT_TRUE(row["ok"]) << what << ": " << row["value"];
    for (const auto& f : j["files"]) EXPECT_GT(std::filesystem::file_size(f.get<std::string>()), 1000u) << f;
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

TEST(SystemTool, InfoShowsTheUploadAndTheIdentity) {
    TempDir dir;
    const nlohmann::json j = runJson("info --serial KV-TEST-7 --state " + dir.file("s"));
    EXPECT_EQ(j["serial"], "KV-TEST-7");
    EXPECT_EQ(j["release_before"], "0100");
    EXPECT_EQ(j["release"], "0120");
    EXPECT_TRUE(j["uploaded"]);
    EXPECT_EQ(j["child_device"], "QVUSB_ENUM\\QVSTRL_AVS\\0");
    const nlohmann::json current = runJson("info --release 0120 --state " + dir.file("s"));
    EXPECT_FALSE(current["uploaded"]);
    EXPECT_EQ(current["release"], "0120");
}

// The tone's frequency from its zero crossings and its level from the peak, past the silent start.
TEST(SystemTool, RecordOfAToneGivesThatTone) {
    TempDir dir;
    const std::string wav = dir.file("tone.wav");
    const ToolRun r = runKorva(
        "record " + wav + " --seconds 1 --channels 1 --source 1=tone:1000:0.25 --state " + dir.file("s"));
    ASSERT_EQ(r.status, 0) << r.out;
    const Audio a = readWav(wav);
    ASSERT_EQ(a.channels, 1);
    ASSERT_EQ(a.rate, 44100);
    ASSERT_EQ(a.samples.size(), 44100u);
    const size_t from = 22050;  // the second half: long past the stream's start
    int peak = 0, crossings = 0;
    for (size_t i = from; i < a.samples.size(); ++i) {
        peak = std::max(peak, std::abs(a.samples[i]));
        if (a.samples[i - 1] < 0 && a.samples[i] >= 0) ++crossings;
    }
    EXPECT_NEAR(crossings, 500, 1);  // 1000 Hz for half a second
    EXPECT_NEAR(peak, 0.25 * 8388607, 0.25 * 8388607 * 0.01);
}

// What the application plays reaches the device's sink bit-exact, on the channels asked, after
// the silence the stream starts with; the other channels stay silent.
TEST(SystemTool, PlayPutsTheFileBitExactIntoTheDevicesSink) {
    TempDir dir;
    std::vector<int> file;
    for (int f = 0; f < 3000; ++f) {
        file.push_back(((f * 7919) % 0x7FFFFF) - 0x400000 + 1);
        file.push_back(-f - 1);
    }
    writeWav(dir.file("in.wav"), 44100, 2, file);
    const ToolRun r = runKorva("play " + dir.file("in.wav") + " --channels 3 1 --sink " +
                               dir.file("sink.wav") + " --state " + dir.file("s"));
    ASSERT_EQ(r.status, 0) << r.out;
    const Audio sink = readWav(dir.file("sink.wav"));
    ASSERT_EQ(sink.channels, 4);
    size_t start = 0;
    while (start < sink.samples.size() / 4 && sink.samples[start * 4 + 3] == 0) ++start;
    ASSERT_LT(start + 3000, sink.samples.size() / 4) << "the file did not reach the sink whole";
    for (size_t f = 0; f < 3000; ++f) {
        ASSERT_EQ(sink.samples[(start + f) * 4 + 3], file[f * 2]) << "frame " << f;
        ASSERT_EQ(sink.samples[(start + f) * 4 + 1], file[f * 2 + 1]) << "frame " << f;
        ASSERT_EQ(sink.samples[(start + f) * 4 + 0], 0);
        ASSERT_EQ(sink.samples[(start + f) * 4 + 2], 0);
    }
    for (size_t f = 0; f < start; ++f) ASSERT_EQ(sink.samples[f * 4 + 1], 0) << "the start is silent";
}

TEST(SystemTool, SettingsPersistAcrossCommands) {
    TempDir dir;
    const std::string state = " --state " + dir.file("state");
    const nlohmann::json set = runJson("settings --rate 48000 --buffer-size 1000 --transfer-ms 2" + state);
    EXPECT_EQ(set["rate"], 48000);
    EXPECT_EQ(set["buffer_size"], 1000);
    EXPECT_EQ(set["preset"], -1);
    EXPECT_EQ(set["transfer_ms"], 2);
    const nlohmann::json again = runJson("settings" + state);
    EXPECT_EQ(again, set);
    const nlohmann::json preset = runJson("settings --preset 3" + state);
    EXPECT_EQ(preset["preset"], 3);
    EXPECT_EQ(preset["transfer_ms"], 2);
    // Another command of a new machine streams with them.
    const nlohmann::json loop = runJson("loopback" + state);
    EXPECT_EQ(loop["rows"][0]["rate"], 48000);
    EXPECT_EQ(loop["rows"][0]["buffer_size"], preset["buffer_size"]);
    // A sweep measures at other settings and leaves the ones in effect.
    runJson("loopback --rate 96000 --buffer-size 512 --transfer-ms 4" + state);
    EXPECT_EQ(runJson("settings" + state), preset);
    // A fresh state folder starts from the driver's defaults.
    EXPECT_EQ(runJson("settings --state " + dir.file("fresh"))["rate"], 44100);
}

// Round trip through the device model's loopback, in frames, for rate R, buffer size B and
// transfer length U (docs/korva-tool.md, "Measured and reported latency"):
//   2 B + 44 + (U - 1) x floor(R / 1000) + K(R),
// with K(R) = the engine's start offset c(R) + 3 ms of scheduling + the DAC FIFO's 2 ms and one
// microframe.
int64_t expectedRoundTrip(unsigned rate, unsigned b, unsigned u) {
    const std::map<unsigned, int64_t> k = {{44100, 322}, {48000, 352}, {88200, 648}, {96000, 706}};
    return 2 * int64_t(b) + 44 + int64_t(u - 1) * (rate / 1000) + k.at(rate);
}

TEST(SystemTool, LoopbackIsDeterministicAndFollowsTheRoundTripRelation) {
    TempDir dir;
    const std::string args =
        "loopback --rate 44100 --rate 48000 --rate 88200 --rate 96000 --buffer-size 256 --buffer-size 1000 "
        "--buffer-size 2048 --transfer-ms 1 --transfer-ms 2 --transfer-ms 3 --transfer-ms 4 --state " +
        dir.file("s");
    const nlohmann::json first = runJson(args);
    ASSERT_EQ(first["rows"].size(), 4u * 3u * 4u);
    EXPECT_EQ(runJson(args), first) << "a second run measures the same";
    for (const nlohmann::json& row : first["rows"]) {
        const unsigned r = row["rate"], b = row["buffer_size"], u = row["transfer_ms"];
        SCOPED_TRACE(std::to_string(r) + " Hz, " + std::to_string(b) + " frames, " + std::to_string(u) +
                     " ms");
        EXPECT_TRUE(row["steady"]);
        EXPECT_EQ(row["measured_frames"], expectedRoundTrip(r, b, u));
        // What the driver reports leaves out one buffer and counts the transfer in both directions.
        const int64_t reported = row["reported_input"].get<int64_t>() + row["reported_output"].get<int64_t>();
        EXPECT_EQ(row["difference"], row["measured_frames"].get<int64_t>() - reported);
        EXPECT_GT(row["difference"], 0);
    }
}

// A transfer that carries more than two of the client's blocks at once (96 kHz x 3 ms = 288
// frames > 2 x 128) leaves an application client no time to answer: the engine plays its blocks
// unwritten, counting underruns, and the round trip is not steady. The command says so and fails.
TEST(SystemTool, LoopbackFailsWhereTheClientCannotKeepUp) {
    TempDir dir;
    const ToolRun r =
        runKorva("loopback --rate 96000 --buffer-size 128 --transfer-ms 3 --state " + dir.file("s"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("korva: loopback: the impulses did not come back steadily at 96000 Hz, 128 frames, 3 ms"),
        std::string::npos)
        << r.out;
    // Further past the limit the driver's encoder runs out of output; its reports reach standard
    // error only with a debug level.
    const std::string worse =
        "loopback --rate 96000 --buffer-size 64 --transfer-ms 4 --state " + dir.file("s");
    EXPECT_EQ(runKorva(worse).out.find("QV::DRV::"), std::string::npos);
    const ToolRun verbose = runKorva(worse + " --debug-level 1");
    EXPECT_EQ(verbose.status, 1);
    EXPECT_NE(verbose.out.find("QV::DRV::USBAudioFormat::encodeKorva2: output buffer underrun!"),
              std::string::npos)
        << verbose.out.substr(0, 2000);
}

TEST(SystemTool, TraceOpensInTsharkWithEveryTransfer) {
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    TempDir dir;
    const std::string pcap = dir.file("s.pcap");
    ASSERT_EQ(runKorva("record " + dir.file("r.wav") + " --seconds 0.05 --trace " + pcap + " --state " +
                       dir.file("s"))
                  .status,
              0);
    const ToolRun t = runCommand("tshark -r " + pcap + " -T fields -e usb.urb_type -e usb.endpoint_address");
    ASSERT_EQ(t.status, 0) << t.out.substr(0, 2000);
    std::map<std::string, int> count;
    size_t at = 0;
    while (at < t.out.size()) {
        const size_t end = t.out.find('\n', at);
        const std::string line = t.out.substr(at, end - at);
        at = end == std::string::npos ? t.out.size() : end + 1;
        if (line.size() > 2) ++count[line];
    }
    int submissions = 0, completions = 0;
    for (const auto& [line, n] : count) {
        if (line.find("'S'") != std::string::npos) submissions += n;
        if (line.find("'C'") != std::string::npos) completions += n;
    }
    EXPECT_GT(submissions, 100) << t.out.substr(0, 2000);
    // Every transfer submitted completed; the reader's last submission completes at removal.
    EXPECT_EQ(submissions, completions) << t.out.substr(0, 2000);
    for (const char* ep : {"0x00", "0x01", "0x81", "0x82", "0x06"})
        EXPECT_NE(t.out.find(std::string("\t") + ep), std::string::npos) << ep;
}

// Requests on each pipe, several of them in flight on the isochronous pipes, each on a track of
// its own: no two complete events of one track overlap, so Perfetto draws every one.
TEST(SystemTool, TimelineIsTraceEventJsonWithEventsOnEachPipe) {
    TempDir dir;
    const std::string file = dir.file("t.json");
    ASSERT_EQ(runKorva("record " + dir.file("r.wav") + " --seconds 0.05 --timeline " + file + " --state " +
                       dir.file("s"))
                  .status,
              0);
    const std::vector<uint8_t> text = readBytes(file);
    const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    ASSERT_TRUE(j.is_object() && j["traceEvents"].is_array());
    std::map<int, std::string> tracks;
    std::map<std::string, int> slices;
    std::map<std::string, std::vector<std::pair<double, double>>> spans;  // complete events by track
    for (const nlohmann::json& e : j["traceEvents"]) {
        ASSERT_TRUE(e.contains("ph") && e.contains("pid")) << e;
        if (e["ph"] == "M" && e["name"] == "thread_name") tracks[e["tid"]] = e["args"]["name"];
    }
    for (const nlohmann::json& e : j["traceEvents"]) {
        if (e["ph"] == "M") continue;
        ASSERT_TRUE(e["ts"].is_number()) << e;
        const std::string& track = tracks[e["tid"]];
        if (e["ph"] == "X") {
            EXPECT_GE(e["dur"].get<double>(), 0) << e;
            spans[track].emplace_back(e["ts"].get<double>(), e["ts"].get<double>() + e["dur"].get<double>());
        }
        // Every pipe track is the pipe's name and its number: "pipe 0x82 isochronous IN #3".
        const size_t hash = track.rfind(" #");
        ++slices[track.rfind("pipe ", 0) == 0 && hash != std::string::npos ? track.substr(0, hash) : track];
    }
    for (const char* pipe :
         {"pipe 0x01 bulk OUT", "pipe 0x81 bulk IN", "pipe 0x82 isochronous IN", "pipe 0x06 isochronous OUT"})
        EXPECT_GT(slices[pipe], 0) << pipe;
    EXPECT_GT(slices["application client"], 0);
    EXPECT_GT(slices["DISPATCH_LEVEL: completion routines, DPCs, timers"], 0);
    // The engine keeps several input requests in flight: the pipe needs that many tracks.
    size_t isoInTracks = 0;
    for (const auto& [tid, name] : tracks) isoInTracks += name.rfind("pipe 0x82 isochronous IN #", 0) == 0;
    EXPECT_GE(isoInTracks, 7u);
    for (auto& [track, list] : spans) {
        std::sort(list.begin(), list.end());
        for (size_t i = 1; i < list.size(); ++i)
            ASSERT_LE(list[i - 1].second, list[i].first)
                << track << ": a slice at " << list[i].first << " starts before the one at "
                << list[i - 1].first << " ends";
    }
    // The pcap it was made from stays hidden and goes.
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

TEST(SystemTool, MidiAndEventsFlowBothWays) {
    TempDir dir;
    const std::string state = " --state " + dir.file("s");
    const nlohmann::json sent = runJson("midi send 0 90 3C 64" + state);
    EXPECT_EQ(sent["arrived"], "90 3C 64");
    const nlohmann::json midi =
        runJson("midi monitor --seconds 0.1 --midi-in 0=903C64 --event 2=0340" + state);
    ASSERT_EQ(midi["midi"].size(), 1u);
    EXPECT_EQ(midi["midi"][0]["bytes"], "00 03 90 3C 64");
    const nlohmann::json events = runJson("events --seconds 0.1 --event 2=0340 --event 4=01" + state);
    ASSERT_EQ(events["events"].size(), 2u);
    EXPECT_EQ(events["events"][0]["code"], 2);
    EXPECT_EQ(events["events"][1]["bytes"], "01");
    EXPECT_LT(events["events"][0]["time_ms"], events["events"][1]["time_ms"]);
}

// The monitor measures the time between its timer's runs against the granted 1 ms period, so an
// injected delay shows rounded down to whole timer ticks.
TEST(SystemTool, DpcMeasuresTheInjectedLatencyInTimerTicks) {
    TempDir dir;
    const std::vector<std::pair<unsigned, int>> cases = {{0, 0}, {1500, 1000}, {2000, 2000}, {5000, 5000}};
    for (const auto& [injected, measured] : cases) {
        const nlohmann::json j =
            runJson("dpc --seconds 2 --inject-us " + std::to_string(injected) + " --state " + dir.file("s"));
        EXPECT_EQ(j["injected_us"], injected);
        EXPECT_EQ(j["max_latency_us"], measured) << injected;
    }
}

TEST(SystemTool, StatusGivesTheCounters) {
    TempDir dir;
    const nlohmann::json j = runJson("status --state " + dir.file("s"));
    EXPECT_EQ(j["state"], "stopped");
    for (const char* counter : {"input_errors", "output_errors", "input_data_errors", "client_underruns"})
        EXPECT_EQ(j[counter], 0) << counter;
}

TEST(SystemTool, FirmwareBuiltinWritesTheDriversImage) {
    TempDir dir;
    ASSERT_EQ(runKorva("firmware builtin -o " + dir.file("fw.bin")).status, 0);
    EXPECT_EQ(readBytes(dir.file("fw.bin")), readBytes(KORVA_BUILTIN_IMAGE));
    EXPECT_EQ(runKorva("firmware inspect " + dir.file("fw.bin")).status, 0);
}

// One simulated second takes at least a second of wall-clock time: the pace never runs ahead.
TEST(SystemTool, RealtimeFollowsTheWallClock) {
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(
        runKorva("record " + dir.file("r.wav") + " --seconds 0.5 --realtime --state " + dir.file("s")).status,
        0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// Ctrl-C during a long recording: the file keeps what the client received, whole and named.
TEST(SystemTool, InterruptedRecordingKeepsWhatWasRecorded) {
    TempDir dir;
    const std::string wav = dir.file("long.wav"), state = dir.file("s");
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(err[0]);
        execl(KORVA_EXE, KORVA_EXE, "record", wav.c_str(), "--seconds", "3600", "--state", state.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err[1]);
    std::string seen;
    char buf[256];
    auto waitFor = [&](const std::string& text) {
        while (seen.find(text) == std::string::npos) {
            const ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0) return false;
            seen.append(buf, static_cast<size_t>(n));
        }
        return true;
    };
    const bool progressed = waitFor("korva: streamed 10 s of 3600 s\n");
    kill(pid, SIGINT);
    waitFor("frames recorded\n");
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(progressed) << seen;
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 130) << seen;
    const Audio a = readWav(wav);
    EXPECT_EQ(a.channels, 4);
    EXPECT_GE(a.samples.size() / 4, 10u * 44100);
    EXPECT_NE(seen.find(wav + " keeps the " + std::to_string(a.samples.size() / 4) + " frames recorded"),
              std::string::npos)
        << seen;
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

TEST(SystemTool, RefusesBadInputWithOneLineAndLeavesNothingBehind) {
    TempDir dir;
    writeWav(dir.file("at48.wav"), 48000, 1, std::vector<int>(100, 1));
    std::filesystem::create_directory(dir.file("folder"));
    writeText(dir.file("state-file"), "x");
    const std::string s = " --state " + dir.file("s");
    struct Case {
        std::string args;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"settings --rate 192000" + s,
         "--rate 192000: the driver's rate control takes 44100, 48000, 88200 or 96000 Hz"},
        {"settings --rate 32000" + s, "--rate 32000"},
        {"settings --transfer-ms 5" + s, "--transfer-ms: must be 1 to 4"},
        {"settings --buffer-size 16" + s, "--buffer-size: must be 32 to 65535 frames"},
        {"settings --buffer-size 64 --preset 2" + s, "give --buffer-size or --preset, not both"},
        {"info --drift-ppm 5000" + s, "--drift-ppm: must be -1000 to 1000"},
        {"info --release 12345" + s, "--release 12345"},
        {"info --serial 0123456789012345678901234567890" + s, "--serial: at most 30 characters"},
        {"info --state " + dir.file("state-file"), "state-file"},
        {"record " + dir.file("folder") + s, "folder: is a folder"},
        {"record " + dir.file("r.wav") + " --channels 4" + s, "--channels: channels are 0 to 3"},
        {"record " + dir.file("r.wav") + " --source 0=tone:30000" + s, "aliases at 44100 Hz"},
        {"record " + dir.file("r.wav") + " --source 0=wav:" + dir.file("at48.wav") + s,
         "at48.wav: is at 48000 Hz, the stream at 44100 Hz"},
        {"record " + dir.file("at48.wav") + " --source 0=wav:" + dir.file("at48.wav") + s,
         "is also an input"},
        {"play " + dir.file("at48.wav") + s, "at48.wav: is at 48000 Hz, the stream at 44100 Hz"},
        {"play " + dir.file("missing.wav") + s, "missing.wav"},
        {"play " + dir.file("at48.wav") + " --sink " + dir.file("at48.wav") + s, "is also an input"},
        {"info --trace " + dir.file("nowhere/t.pcap") + s, "does not exist"},
        {"midi send 0 9" + s, "odd number"},
        {"midi send 3 90 40 7F" + s, "failed with 0x"},
        {"events --seconds 0" + s, "--seconds"},
        {"events --event 9=01" + s, "codes 2, 3 and 4"},
        {"loopback --transfer-ms 0" + s, "--transfer-ms: must be 1 to 4"},
        {"dpc --inject-us 1000000" + s, "--inject-us"},
        {"demo --seconds 0.5 --out " + dir.file("demo") + s, "--seconds: must be 1 to 3600"},
    };
    for (const Case& c : cases) {
        const ToolRun r = runKorva(c.args);
        EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << "\n" << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.wav")));
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

}  // namespace
