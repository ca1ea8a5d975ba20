// The korva commands that boot a simulated machine with the product driver: each run as a user
// would, its output checked against the device model and the files it writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "container/desctable.h"
#include "container/ihex.h"
#include "container/image.h"
#include "korva_firmware.h"
#include "runtool.h"

using namespace tooltest;

namespace {

// A run that must succeed, its standard output parsed as the one JSON object of --json.
nlohmann::json runJson(const std::string& args) {
    // Standard output goes to a file of its own, so messages on standard error cannot mix into the
    // JSON text; they stay in r.out for the failure message.
    TempDir out;
    const ToolRun r = runKorva(args + " --json 2>/dev/null", out.file("stdout"));
    EXPECT_EQ(r.status, 0) << args << "\n" << r.out;
    const std::vector<uint8_t> text = readBytes(out.file("stdout"));
    // The last argument turns parse exceptions off. Broken text gives a discarded value, for which
    // is_object() is false.
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

// The channel count stays 0 when the file could not be opened, so a caller's check of the channels
// also catches a missing file.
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
    // libsndfile scales integer samples to the full 32 bits, so a 24-bit value sits in the upper
    // three bytes: 0x400000 is read as 0x40000000. The shift brings it back and keeps the sign.
    for (int& s : a.samples) s >>= 8;
    return a;
}

// The counterpart of readWav: it takes interleaved 24-bit values, and their number should be a
// multiple of the channels because the division below drops an incomplete frame. The ASSERT leaves
// only this helper; the calling test goes on.
void writeWav(const std::string& path, int rate, int channels, const std::vector<int>& samples24) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int> shifted(samples24.size());
    // Multiplying by 256 moves a value to the upper 24 bits, where libsndfile expects it, and
    // works for negative samples as well. Values beyond 24 bits would overflow the int.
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
    // file_size throws when a listed file does not exist, so this also proves that each file was
    // written. The bound is there to rule out a file with little more than a header.
    for (const auto& f : j["files"]) EXPECT_GT(std::filesystem::file_size(f.get<std::string>()), 1000u) << f;
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

TEST(SystemTool, InfoShowsTheUploadAndTheIdentity) {
    TempDir dir;
    // The device starts at release 0100 and reports 0120 after the driver's upload. The next run
    // starts it at 0120 already, and then no upload takes place.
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
    // The tone is on device channel 1 and that channel alone is recorded, so a mix-up of channels
    // would leave the file silent.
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
        // Only upward crossings count, one for each cycle. Where the window cuts the first and
        // last cycle can change the count by one, hence the tolerance.
        if (a.samples[i - 1] < 0 && a.samples[i] >= 0) ++crossings;
    }
    EXPECT_NEAR(crossings, 500, 1);  // 1000 Hz for half a second
    // A level of 0.25 is a peak of about 2097152 in 24 bits, and one percent allows about 20972
    // either way. At 44.1 samples per cycle some samples fall close enough to the crest.
    EXPECT_NEAR(peak, 0.25 * 8388607, 0.25 * 8388607 * 0.01);
}

// What the application plays reaches the device's sink bit-exact, on the channels asked, after
// the silence the stream starts with; the other channels stay silent.
TEST(SystemTool, PlayPutsTheFileBitExactIntoTheDevicesSink) {
    TempDir dir;
    std::vector<int> file;
    for (int f = 0; f < 3000; ++f) {
        // The first channel jumps through -4194303 to 4194303, so a lost or repeated frame cannot
        // go unnoticed. Its first value, -4194303, is not zero, which the search for the start
        // relies on.
        file.push_back(((f * 7919) % 0x7FFFFF) - 0x400000 + 1);
        // The second channel runs from -1 to -3000, small values that any scaling or dither on the
        // way would change.
        file.push_back(-f - 1);
    }
    writeWav(dir.file("in.wav"), 44100, 2, file);
    // The order of --channels matters: the file's first channel goes to device channel 3 and its
    // second to channel 1.
    const ToolRun r = runKorva("play " + dir.file("in.wav") + " --channels 3 1 --sink " +
                               dir.file("sink.wav") + " --state " + dir.file("s"));
    ASSERT_EQ(r.status, 0) << r.out;
    const Audio sink = readWav(dir.file("sink.wav"));
    ASSERT_EQ(sink.channels, 4);
    // Counts frames up to the first sound on channel 3. If nothing arrived it ends at the frame
    // count, and the check that follows fails before the sink is indexed past its end.
    size_t start = 0;
    while (start < sink.samples.size() / 4 && sink.samples[start * 4 + 3] == 0) ++start;
    ASSERT_LT(start + 3000, sink.samples.size() / 4) << "the file did not reach the sink whole";
    for (size_t f = 0; f < 3000; ++f) {
        // ASSERT stops at the first wrong frame; EXPECT could print thousands of failures for one
        // shift.
        ASSERT_EQ(sink.samples[(start + f) * 4 + 3], file[f * 2]) << "frame " << f;
        ASSERT_EQ(sink.samples[(start + f) * 4 + 1], file[f * 2 + 1]) << "frame " << f;
        ASSERT_EQ(sink.samples[(start + f) * 4 + 0], 0);
        ASSERT_EQ(sink.samples[(start + f) * 4 + 2], 0);
    }
    // Channel 3 is silent here by the way start was found. Checking channel 1 as well shows that
    // both channels begin in the same frame.
    for (size_t f = 0; f < start; ++f) ASSERT_EQ(sink.samples[f * 4 + 1], 0) << "the start is silent";
}

TEST(SystemTool, SettingsPersistAcrossCommands) {
    TempDir dir;
    const std::string state = " --state " + dir.file("state");
    const nlohmann::json set = runJson("settings --rate 48000 --buffer-size 1000 --transfer-ms 2" + state);
    EXPECT_EQ(set["rate"], 48000);
    EXPECT_EQ(set["buffer_size"], 1000);
    // A buffer size given as a number belongs to no preset, which is shown as -1.
    EXPECT_EQ(set["preset"], -1);
    EXPECT_EQ(set["transfer_ms"], 2);
    const nlohmann::json again = runJson("settings" + state);
    EXPECT_EQ(again, set);
    // Choosing a preset replaces the buffer size but leaves the transfer length of the earlier
    // command.
    const nlohmann::json preset = runJson("settings --preset 3" + state);
    EXPECT_EQ(preset["preset"], 3);
    EXPECT_EQ(preset["transfer_ms"], 2);
    // Another command of a new machine streams with them.
    const nlohmann::json loop = runJson("loopback" + state);
    EXPECT_EQ(loop["rows"][0]["rate"], 48000);
    EXPECT_EQ(loop["rows"][0]["buffer_size"], preset["buffer_size"]);
    // A sweep measures at other settings and leaves the ones in effect.
    runJson("loopback --rate 96000 --buffer-size 512 --transfer-ms 4" + state);
    // Comparing the whole object with the one from before the sweep covers each reported setting,
    // not just the three the sweep varied.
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
    // The table has the four rates the driver takes, and at() throws for another one. For 44100
    // Hz, 256 frames and 2 ms the sum is 512 + 44 + 44 + 322 = 922 frames. The transfer length
    // must be at least 1, because u - 1 is unsigned and would wrap.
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
        // As jack_iodelay shows it: the difference in ms too, and the driver flagged as under-reporting.
        EXPECT_DOUBLE_EQ(row["difference_ms"], row["difference"].get<double>() * 1000.0 / r);
        EXPECT_TRUE(row["under_reported"]);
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
    // The same run is made twice, so the debug level is the one thing that can bring the driver's
    // text into the output.
    EXPECT_EQ(runKorva(worse).out.find("QV::DRV::"), std::string::npos);
    const ToolRun verbose = runKorva(worse + " --debug-level 1");
    EXPECT_EQ(verbose.status, 1);
    EXPECT_NE(verbose.out.find("QV::DRV::USBAudioFormat::encodeKorva2: output buffer underrun!"),
              std::string::npos)
        << verbose.out.substr(0, 2000);
}

// Near that limit (96 kHz, 160-frame blocks, 3 ms transfers) the client misses no block, and the
// impulses that come back all come back on time, but some are played unwritten and never come
// back: a row with missing impulses is not steady either.
TEST(SystemTool, LoopbackFailsWhenSomeImpulsesDoNotComeBack) {
    TempDir dir;
    const std::string args =
        "loopback --rate 96000 --buffer-size 160 --transfer-ms 3 --state " + dir.file("s");
    TempDir out;
    const ToolRun r = runKorva(args + " --json 2>/dev/null", out.file("stdout"));
    EXPECT_EQ(r.status, 1);
    const std::vector<uint8_t> text = readBytes(out.file("stdout"));
    const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    ASSERT_EQ(j["rows"].size(), 1u) << r.out;
    const nlohmann::json& row = j["rows"][0];
    EXPECT_EQ(row["lost_blocks"], 0);
    EXPECT_GT(row["impulses"], 0);
    EXPECT_LT(row["impulses"], 4);
    EXPECT_EQ(row["measured_frames"], expectedRoundTrip(96000, 160, 3));
    EXPECT_FALSE(row["steady"]);
    EXPECT_NE(runKorva(args).out.find("korva: loopback: the impulses did not come back steadily at 96000 Hz, "
                                      "160 frames, 3 ms"),
              std::string::npos);
}

TEST(SystemTool, TraceOpensInTsharkWithEveryTransfer) {
    // tshark is an outside program, so its absence skips the test instead of failing it.
    if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
    TempDir dir;
    const std::string pcap = dir.file("s.pcap");
    ASSERT_EQ(runKorva("record " + dir.file("r.wav") + " --seconds 0.05 --trace " + pcap + " --state " +
                       dir.file("s"))
                  .status,
              0);
    // Prints one line per packet with the URB type and the endpoint address, separated by a tab.
    // The endpoint checks at the end rely on that tab.
    const ToolRun t = runCommand("tshark -r " + pcap + " -T fields -e usb.urb_type -e usb.endpoint_address");
    ASSERT_EQ(t.status, 0) << t.out.substr(0, 2000);
    std::map<std::string, int> count;
    size_t at = 0;
    while (at < t.out.size()) {
        // The last line may lack a newline. Then end is npos, substr takes the rest of the text,
        // and at moves to the end so that the loop stops.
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
    // Without a lower bound, a trace with no packets would pass the comparison of the two counts
    // as 0 = 0.
    EXPECT_GT(submissions, 100) << t.out.substr(0, 2000);
    // Every transfer submitted completed; the reader's last submission completes at removal.
    EXPECT_EQ(submissions, completions) << t.out.substr(0, 2000);
    // The control pipe, both bulk directions and both isochronous directions must each appear, so
    // a capture that misses one kind of pipe fails.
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
    EXPECT_EQ(midi["midi"][0]["port"], 0);
    EXPECT_EQ(midi["midi"][0]["midi"], "90 3C 64");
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
    // S seconds show S windows: one second is one window, not none.
    std::vector<int64_t> windows(20, 0);
    windows.back() = 2000;
    EXPECT_EQ(runJson("dpc --seconds 1 --inject-us 2000 --state " + dir.file("s"))["window_max_us"],
              nlohmann::json(windows));
}

// --seed drives the one random source, the DPC jitter: the same seed gives the same figures.
TEST(SystemTool, SeedDrivesTheDpcJitter) {
    TempDir dir;
    auto maxWith = [&](int seed) {
        return runJson("dpc --seconds 2 --jitter-us 1500 --seed " + std::to_string(seed) + " --state " +
                       dir.file("s"))["max_latency_us"]
            .get<int64_t>();
    };
    const int64_t first = maxWith(1);
    EXPECT_GT(first, 0);
    EXPECT_EQ(maxWith(1), first);
    EXPECT_TRUE(maxWith(2) != first || maxWith(3) != first);
}

TEST(SystemTool, StatusGivesTheCounters) {
    TempDir dir;
    const nlohmann::json j = runJson("status --state " + dir.file("s"));
    // A plain status starts no stream, so the state is "stopped" and the error counters are still
    // zero.
    EXPECT_EQ(j["state"], "stopped");
    for (const char* counter : {"input_errors", "output_errors", "input_data_errors", "client_underruns"})
        EXPECT_EQ(j[counter], 0) << counter;
}

TEST(SystemTool, FirmwareBuiltinWritesTheDriversImage) {
    TempDir dir;
    ASSERT_EQ(runKorva("firmware builtin -o " + dir.file("fw.bin")).status, 0);
    // The comparison covers each byte of the image, and inspect then confirms that the written
    // file is a valid container.
    EXPECT_EQ(readBytes(dir.file("fw.bin")), readBytes(KORVA_BUILTIN_IMAGE));
    EXPECT_EQ(runKorva("firmware inspect " + dir.file("fw.bin")).status, 0);
}

// One simulated second takes at least a second of wall-clock time: the pace never runs ahead.
TEST(SystemTool, RealtimeFollowsTheWallClock) {
    TempDir dir;
    // The steady clock cannot be set back during the run. Only a lower bound is checked, since
    // starting the program and a busy machine add time of their own.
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
              "--progress", static_cast<char*>(nullptr));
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

// Runs korva in a child whose standard error is a pipe, sends SIGINT once `text` appeared there
// (empty: after 150 ms), and returns the exit status and what it said.
ToolRun interruptAfter(const std::vector<std::string>& args, const std::string& text) {
    ToolRun r;
    int err[2];
    if (pipe(err) != 0) return r;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], STDERR_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(err[0]);
        std::vector<char*> argv = {const_cast<char*>(KORVA_EXE)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KORVA_EXE, argv.data());
        _exit(127);
    }
    close(err[1]);
    char buf[256];
    bool signalled = false;
    if (text.empty()) {
        usleep(150000);
        signalled = kill(pid, SIGINT) == 0;
    }
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) {
        r.out.append(buf, static_cast<size_t>(n));
        if (!signalled && r.out.find(text) != std::string::npos) signalled = kill(pid, SIGINT) == 0;
    }
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Settings belong to the device: kept across the upload's re-enumeration, apart per serial number.
TEST(SystemTool, SettingsPersistPerDevice) {
    TempDir dir;
    const std::string state = " --state " + dir.file("s");
    EXPECT_EQ(runJson("settings --rate 48000" + state)["rate"], 48000);    // booted 0100, uploaded
    EXPECT_EQ(runJson("settings --release 0120" + state)["rate"], 48000);  // no upload
    EXPECT_EQ(runJson("settings --serial KV-OTHER-2" + state)["rate"], 44100);
    EXPECT_EQ(runJson("settings --serial KV-OTHER-2 --rate 96000" + state)["rate"], 96000);
    EXPECT_EQ(runJson("settings" + state)["rate"], 48000);
    // The longest serial the firmware's field holds comes back whole after the upload.
    EXPECT_EQ(runJson("info --serial 0123456789ABCDEF" + state)["serial"], "0123456789ABCDEF");
}

// arecord's and aplay's habit: -r, -d, -c and the other settings for one run, kept only with --save.
TEST(SystemTool, RecordAndPlayTakeSettingsForOneRun) {
    TempDir dir;
    const std::string state = " --state " + dir.file("s");
    const nlohmann::json r =
        runJson("record " + dir.file("r.wav") + " -r 48000 -d 0.1 -c 2 --transfer-ms 2" + state);
    EXPECT_EQ(r["rate"], 48000);
    EXPECT_EQ(r["frames"], 4800);
    EXPECT_EQ(r["channels"], nlohmann::json::array({2}));
    const nlohmann::json after = runJson("settings" + state);
    EXPECT_EQ(after["rate"], 44100);
    EXPECT_EQ(after["transfer_ms"], 1);
    const ToolRun human = runKorva("record " + dir.file("r.wav") + " -r 96000 -d 0.1 -c 0 --save" + state);
    EXPECT_EQ(human.out, dir.file("r.wav") + ": 9600 frames at 96000 Hz, 1 channel\n");
    EXPECT_EQ(runJson("settings" + state)["rate"], 96000);
    // play takes the file at its own rate with -r.
    writeWav(dir.file("at48.wav"), 48000, 1, std::vector<int>(480, 5));
    EXPECT_EQ(runJson("play " + dir.file("at48.wav") + " -r 48000" + state)["rate"], 48000);
    // The file's channels that no output channel plays are named.
    writeWav(dir.file("four.wav"), 96000, 4, std::vector<int>(400, 5));
    for (const auto& [channels, warning] : {std::pair{"0 1 2", "file channel 3 is not played\n"},
                                            std::pair{"0", "file channels 1 to 3 are not played\n"}}) {
        const ToolRun r = runKorva("play " + dir.file("four.wav") + " -c " + channels + state);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("korva: warning: " + dir.file("four.wav") + ": " + warning), std::string::npos)
            << r.out;
    }
    EXPECT_EQ(runJson("settings" + state)["rate"], 96000);
}

// A sweep that fails, or is stopped by a signal, leaves the settings as they were; a failing
// sweep names every row that did not come back steadily.
TEST(SystemTool, ASweepChangesNoSettingWhateverWayItEnds) {
    TempDir dir;
    const std::string state = " --state " + dir.file("s");
    const nlohmann::json before = runJson("settings --rate 48000 --buffer-size 1000 --transfer-ms 2" + state);
    const ToolRun failed = runKorva(
        "loopback --rate 96000 --buffer-size 64 --buffer-size 128 --transfer-ms 3 "
        "--transfer-ms 4" +
        state);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.out.find("did not come back steadily at 96000 Hz, 64 frames, 3 ms; 96000 Hz, 64 frames, "
                              "4 ms; 96000 Hz, 128 frames, 3 ms; 96000 Hz, 128 frames, 4 ms\n"),
              std::string::npos)
        << failed.out;
    EXPECT_EQ(runJson("settings" + state), before);
    std::vector<std::string> args = {"loopback", "--state", dir.file("s")};
    for (const char* rate : {"44100", "88200", "96000", "44100", "88200", "96000"})
        args.insert(args.end(), {"--rate", rate});
    for (const char* size : {"256", "1024", "2048"}) args.insert(args.end(), {"--buffer-size", size});
    // Stopped halfway through the sweep.
    const ToolRun stopped = interruptAfter(args, "");
    EXPECT_NE(stopped.status, 0) << stopped.out;
    EXPECT_EQ(runJson("settings" + state), before);
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

// Eight commands changing one state folder at once: each waits for the one before, all succeed,
// and the registry stays whole.
TEST(SystemTool, ParallelCommandsOnOneStateFolderTakeTurns) {
    TempDir dir;
    std::string script;
    for (const char* rate : {"44100", "48000", "88200", "96000", "44100", "48000", "88200", "96000"})
        script += "(" + std::string(KORVA_EXE) + " settings --rate " + rate + " --state " + dir.file("s") +
                  " >/dev/null 2>&1; echo $?) & ";
    const ToolRun r = runCommand(script + "wait");
    EXPECT_EQ(r.out, "0\n0\n0\n0\n0\n0\n0\n0\n");
    const nlohmann::json j = runJson("settings --state " + dir.file("s"));
    EXPECT_TRUE(j["rate"].is_number());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("s")))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"lock", "registry"}));
}

// Standard output as "-" and pipes for WAV and raw outputs, standard input for play.
TEST(SystemTool, PipesCarryWavFilesBothWays) {
    TempDir dir;
    const std::string state = " --state " + dir.file("s");
    const ToolRun rec = runCommand(std::string(KORVA_EXE) + " record - -d 0.1 -c 0 1 --source 0=tone:1000" +
                                   state + " 2>" + dir.file("err") + " | cat >" + dir.file("piped.wav"));
    ASSERT_EQ(rec.status, 0) << rec.out;
    const Audio a = readWav(dir.file("piped.wav"));
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.samples.size(), 2u * 4410);
    const std::vector<uint8_t> err = readBytes(dir.file("err"));
    EXPECT_EQ(std::string(err.begin(), err.end()), "standard output: 4410 frames at 44100 Hz, 2 channels\n");
    const ToolRun play =
        runCommand("cat " + dir.file("piped.wav") + " | " + KORVA_EXE + " play - --json" + state + " 2>&1");
    ASSERT_EQ(play.status, 0) << play.out;
    const nlohmann::json j = nlohmann::json::parse(play.out);
    EXPECT_EQ(j["frames"], 4410);
    EXPECT_TRUE(j["sink"].is_null());  // none was asked for
    // A FIFO is written in place, read as it is written.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const ToolRun fifo =
        runCommand("cat " + dir.file("fifo") + " >" + dir.file("fromfifo.wav") + " & " + KORVA_EXE +
                   " record " + dir.file("fifo") + " -d 0.05 -c 3" + state + " >/dev/null; wait");
    ASSERT_EQ(fifo.status, 0) << fifo.out;
    const Audio f = readWav(dir.file("fromfifo.wav"));
    EXPECT_EQ(f.channels, 1);
    EXPECT_EQ(f.samples.size(), 2205u);
}

// A trace or a timeline on standard output or a FIFO carries that file alone; the command's
// report goes to standard error, and the timeline still reads the pipes' requests.
TEST(SystemTool, TraceAndTimelineTakeStandardOutputAndFifos) {
    TempDir dir;
    const std::string state = " --state " + dir.file("s");
    const std::string korva = std::string(KORVA_EXE) + " ";
    auto fileText = [](const std::string& path) {
        const std::vector<uint8_t> b = readBytes(path);
        return std::string(b.begin(), b.end());
    };
    auto requests = [](const nlohmann::json& timeline) {
        size_t n = 0;
        for (const nlohmann::json& e : timeline["traceEvents"]) n += e.value("name", "") == "IN request";
        return n;
    };
    ASSERT_EQ(runCommand(korva + "info --trace - --timeline " + dir.file("tl.json") + state + " 2>" +
                         dir.file("err") + " | cat >" + dir.file("trace.pcap"))
                  .status,
              0);
    const std::vector<uint8_t> pcap = readBytes(dir.file("trace.pcap"));
    ASSERT_GT(pcap.size(), 1000u);
    EXPECT_EQ(std::vector<uint8_t>(pcap.begin(), pcap.begin() + 4),
              (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_NE(fileText(dir.file("err")).find("serial: KV2600000001\n"), std::string::npos);
    const nlohmann::json first = nlohmann::json::parse(fileText(dir.file("tl.json")));
    EXPECT_GT(requests(first), 0u);

    ASSERT_EQ(
        runCommand(korva + "info --timeline /dev/stdout" + state + " 2>/dev/null >" + dir.file("tl2.json"))
            .status,
        0);
    EXPECT_EQ(requests(nlohmann::json::parse(fileText(dir.file("tl2.json")))), requests(first));

    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(runCommand("cat " + dir.file("fifo") + " >" + dir.file("fromfifo.pcap") + " & " + korva +
                         "info --trace " + dir.file("fifo") + " --timeline " + dir.file("tl3.json") + state +
                         " >/dev/null; wait")
                  .status,
              0);
    EXPECT_EQ(readBytes(dir.file("fromfifo.pcap")), pcap);  // the same session, byte for byte
    EXPECT_EQ(requests(nlohmann::json::parse(fileText(dir.file("tl3.json")))), requests(first));

    // The demo tells its steps on standard error when its trace takes standard output.
    const ToolRun demo = runCommand(korva + "demo --seconds 1 --trace - --out " + dir.file("d") + state +
                                    " 2>" + dir.file("err") + " | cat >" + dir.file("demo.pcap"));
    ASSERT_EQ(demo.status, 0);
    const std::vector<uint8_t> demoPcap = readBytes(dir.file("demo.pcap"));
    ASSERT_GT(demoPcap.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(demoPcap.begin(), demoPcap.begin() + 4),
              (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));
    EXPECT_NE(fileText(dir.file("err")).find("booting a simulated machine"), std::string::npos);
    EXPECT_NE(fileText(dir.file("err")).find("korva demo: status"), std::string::npos);

    // arecord's way to a pipe by name.
    ASSERT_EQ(runCommand(korva + "record /dev/stdout -d 0.01 -c 1" + state + " 2>/dev/null | cat >" +
                         dir.file("r.wav"))
                  .status,
              0);
    const Audio a = readWav(dir.file("r.wav"));
    EXPECT_EQ(a.channels, 1);
    EXPECT_EQ(a.samples.size(), 441u);
    // Standard output redirected to a file: written and finished as a file; appended to, as a
    // stream from where the file ends.
    ASSERT_EQ(
        runCommand(korva + "record - -d 0.01 -c 1" + state + " 2>/dev/null >" + dir.file("to.wav")).status,
        0);
    EXPECT_EQ(readWav(dir.file("to.wav")).samples, a.samples);
    ASSERT_EQ(
        runCommand(korva + "record - -d 0.01 -c 1" + state + " 2>/dev/null >>" + dir.file("app.wav")).status,
        0);
    EXPECT_EQ(readWav(dir.file("app.wav")).samples, a.samples);
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

// aplay's habit: a 16-bit file plays converted, bit-exact at its 16 bits, and the tool says so.
// A replaced sink keeps its permissions; a truncated input plays with a warning.
TEST(SystemTool, PlayConvertsOtherSampleFormatsAndWarnsOfATruncatedFile) {
    TempDir dir;
    const std::string state = " --state " + dir.file("s");
    {
        SF_INFO info{};
        info.channels = 1;
        info.samplerate = 44100;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(dir.file("s16.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<short> samples;
        for (int i = 0; i < 2000; ++i) samples.push_back(static_cast<short>(i * 13 - 9000));
        sf_writef_short(f, samples.data(), 2000);
        sf_close(f);
    }
    writeText(dir.file("sink.wav"), "old");
    std::filesystem::permissions(dir.file("sink.wav"),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const ToolRun r = runKorva("play " + dir.file("s16.wav") + " --sink " + dir.file("sink.wav") + state);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("s16.wav: 16-bit PCM, converted to the stream's 24-bit PCM\n"), std::string::npos)
        << r.out;
    const Audio sink = readWav(dir.file("sink.wav"));
    size_t start = 0;
    while (start < sink.samples.size() / 4 && sink.samples[start * 4] == 0) ++start;
    ASSERT_LT(start + 2000, sink.samples.size() / 4);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(sink.samples[(start + i) * 4], (i * 13 - 9000) * 256) << i;
    EXPECT_EQ(std::filesystem::status(dir.file("sink.wav")).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A float file keeps its level: full scale is the 24-bit range, so 0.5 plays as 0x400000;
    // beyond full scale it clips, with a warning.
    {
        SF_INFO info{};
        info.channels = 1;
        info.samplerate = 44100;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(dir.file("float.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<float> half(500, 0.5f);
        half[100] = 1.5f;
        half[200] = -2.0f;
        sf_writef_float(f, half.data(), 500);
        sf_close(f);
    }
    const ToolRun fl = runKorva("play " + dir.file("float.wav") + " --sink " + dir.file("fsink.wav") + state);
    ASSERT_EQ(fl.status, 0) << fl.out;
    EXPECT_NE(fl.out.find("float.wav: 32-bit float, converted to the stream's 24-bit PCM\n"),
              std::string::npos)
        << fl.out;
    EXPECT_NE(
        fl.out.find("korva: warning: " + dir.file("float.wav") + ": 2 samples beyond full scale clipped\n"),
        std::string::npos)
        << fl.out;
    const Audio fsink = readWav(dir.file("fsink.wav"));
    EXPECT_EQ(std::count(fsink.samples.begin(), fsink.samples.end(), 0x400000), 498);
    EXPECT_EQ(std::count(fsink.samples.begin(), fsink.samples.end(), 0x7FFFFF), 1);
    EXPECT_EQ(std::count(fsink.samples.begin(), fsink.samples.end(), -0x800000), 1);

    writeWav(dir.file("whole.wav"), 44100, 2, std::vector<int>(4000, 3));
    std::vector<uint8_t> bytes = readBytes(dir.file("whole.wav"));
    bytes.resize(bytes.size() / 2);
    writeBytes(dir.file("cut.wav"), bytes);
    const ToolRun cut = runKorva("play " + dir.file("cut.wav") + state);
    EXPECT_EQ(cut.status, 0) << cut.out;
    EXPECT_NE(cut.out.find("korva: warning: " + dir.file("cut.wav") + ": truncated: its header gives"),
              std::string::npos)
        << cut.out;
}

// Ctrl-C during play: the frames played so far, not the file's length.
TEST(SystemTool, InterruptedPlayReportsWhatWasPlayed) {
    TempDir dir;
    writeWav(dir.file("long.wav"), 44100, 1, std::vector<int>(44100 * 30, 7));
    const ToolRun r = interruptAfter({"play", dir.file("long.wav"), "--progress", "--state", dir.file("s")},
                                     "korva: streamed 10 s of");
    EXPECT_EQ(r.status, 130) << r.out;
    const size_t at = r.out.find("korva: interrupted after ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const unsigned long played = std::stoul(r.out.substr(at + 25));
    EXPECT_GE(played, 10u * 44100);
    EXPECT_LT(played, 30u * 44100);
    EXPECT_NE(r.out.find(" of 1323000 frames\n"), std::string::npos) << r.out;
}

// Progress on a terminal only, unless asked for.
TEST(SystemTool, ProgressOnlyOnATerminalOrWhenAsked) {
    TempDir dir;
    const std::string args = "record " + dir.file("r.wav") + " -d 11 -c 0 --state " + dir.file("s");
    EXPECT_EQ(runKorva(args).out.find("streamed"), std::string::npos);
    EXPECT_NE(runKorva(args + " --progress").out.find("korva: streamed 10 s of 11 s\n"), std::string::npos);
}

// The demo keeps --trace where it is given, its legend follows --source, and the round trip row
// flags the driver's under-reported latency without failing the demo.
TEST(SystemTool, DemoFollowsItsOptionsAndFlagsTheUnderReport) {
    TempDir dir;
    const ToolRun r = runKorva("demo --seconds 1 --source 0=tone:100 --trace " + dir.file("mine.pcap") +
                               " --out " + dir.file("d") + " --state " + dir.file("s"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("inputs 0: 100 Hz, 1: 1000 Hz"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("WARN round trip"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the driver under-reports its latency"), std::string::npos) << r.out;
    EXPECT_GT(std::filesystem::file_size(dir.file("mine.pcap")), 1000u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("d/korva-demo.pcap")));
}

// A user's firmware as an Intel HEX file: a little code and, unless release is 0, a descriptor
// table at 0x3C00 with the serial placeholder the driver patches.
std::string userFirmwareHex(uint16_t vendor, uint16_t product, uint16_t release) {
    std::vector<korvafw::Segment> segments = {{0x0000, {0x02, 0x00, 0x80, 0x00}}};
    if (release != 0) {
        const korvafw::TableSource table{
            vendor, product, release, "Korva", "Korva USB Audio (own build)", kFirmwareSerialPlaceholder};
        segments.push_back({korvafw::kDescTableAddress, korvafw::buildDescTable(table).value()});
    }
    return korvafw::writeIntelHex(segments);
}

// fxload's habit: a container the user built is uploaded and runs; the device comes back with
// the identity of its descriptor table, or keeps the one it has when the container has none.
TEST(SystemTool, InfoUploadsAUsersFirmwareContainer) {
    TempDir dir;
    const std::string state = " --state " + dir.file("s");
    writeText(dir.file("own.hex"), userFirmwareHex(0x2F5A, 0x0201, 0x0130));
    const ToolRun built =
        runKorva("firmware build " + dir.file("own.hex") + " --version 130 -o " + dir.file("own.bin"));
    ASSERT_EQ(built.status, 0) << built.out;
    EXPECT_EQ(built.out, dir.file("own.bin") + ": 175 bytes, 2 load segments, release 0130 for 2F5A:0201\n");
    const nlohmann::json j = runJson("info --firmware " + dir.file("own.bin") + state);
    EXPECT_EQ(j["firmware_file"], dir.file("own.bin"));
    EXPECT_TRUE(j["uploaded"]);
    EXPECT_EQ(j["release_before"], "0100");
    EXPECT_EQ(j["release"], "0130");
    EXPECT_EQ(j["product"], "Korva USB Audio (own build)");
    EXPECT_EQ(j["serial"], "KV2600000001");  // patched in as the driver patches it

    // The driver's own container, loaded as a binary at 0, has no table at 0x3C00: the device
    // boots the table its RAM holds from the driver's upload.
    ASSERT_EQ(runKorva("firmware builtin -o " + dir.file("fw.bin")).status, 0);
    ASSERT_EQ(runKorva("firmware build " + dir.file("fw.bin") + " --address 0 --version 0130 -o " +
                       dir.file("notable.bin") + " 2>/dev/null")
                  .status,
              0);
    const ToolRun human = runKorva("info --firmware " + dir.file("notable.bin") + state);
    ASSERT_EQ(human.status, 0) << human.out;
    EXPECT_EQ(human.out.rfind("device: Korva USB Audio, VID 2F5A PID 0201\n", 0), 0u) << human.out;
    EXPECT_NE(human.out.find("release: 0100 at plug-in, 0120 now (uploaded from " + dir.file("notable.bin") +
                             ")\n"),
              std::string::npos)
        << human.out;
}

// Usage: common options before the command, --version, --help without CLI11's noise.
TEST(SystemTool, CommonOptionsComeBeforeOrAfterTheCommand) {
    TempDir dir;
    const nlohmann::json j = runJson("--state " + dir.file("s") + " settings --rate 48000");
    EXPECT_EQ(j["rate"], 48000);
    const ToolRun v = runKorva("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("korva 2.3 (driver 2.3, built-in firmware release 0120)", 0), 0u) << v.out;
    const ToolRun help = runKorva("midi send --help");
    EXPECT_NE(help.out.find("PORT UINT (required)"), std::string::npos) << help.out;
    EXPECT_NE(runKorva("--help").out.find("Where the limits come from"), std::string::npos);
}

TEST(SystemTool, RefusesBadInputWithOneLineAndLeavesNothingBehind) {
    TempDir dir;
    writeWav(dir.file("at48.wav"), 48000, 1, std::vector<int>(100, 1));
    writeWav(dir.file("in.wav"), 44100, 2, std::vector<int>(200, 1));
    const std::vector<uint8_t> inWav = readBytes(dir.file("in.wav"));
    std::filesystem::create_directory(dir.file("folder"));
    writeText(dir.file("state-file"), "x");
    std::filesystem::create_directory(dir.file("bad-state"));
    writeText(dir.file("bad-state/registry"), "garbage\n");
    std::filesystem::create_directory(dir.file("zero-state"));
    std::filesystem::create_symlink("/dev/zero", dir.file("zero-state/registry"));
    writeBytes(dir.file("zero.bin"), std::vector<uint8_t>(40, 0));
    ASSERT_EQ(runKorva("firmware builtin -o " + dir.file("fw.bin")).status, 0);
    ASSERT_EQ(runKorva("firmware build " + dir.file("fw.bin") + " --address 0 --vendor-id 0x1234 -o " +
                       dir.file("other.bin") + " 2>/dev/null")
                  .status,
              0);
    ASSERT_EQ(runKorva("firmware build " + dir.file("fw.bin") + " --address 0 --version 0x0100 -o " +
                       dir.file("old.bin") + " 2>/dev/null")
                  .status,
              0);
    for (const auto& [name, vendor, product, release] : {std::tuple{"table-other", 0x1234, 0x5678, 0x0130},
                                                         std::tuple{"table-old", 0x2F5A, 0x0201, 0x0110}}) {
        writeText(dir.file(std::string(name) + ".hex"),
                  userFirmwareHex(static_cast<uint16_t>(vendor), static_cast<uint16_t>(product),
                                  static_cast<uint16_t>(release)));
        ASSERT_EQ(runKorva("firmware build " + dir.file(std::string(name) + ".hex") + " -o " +
                           dir.file(std::string(name) + ".bin"))
                      .status,
                  0);
    }
    {
        std::string error;
        writeBytes(dir.file("above-ram.bin"),
                   korvafw::buildImage({0x2F5A, 0x0201, 0x0120}, {{0x4000, {1, 2, 3}}}, error));
    }
    const std::string s = " --state " + dir.file("s");
    // A value out of its range is a usage error (2) naming the option and the range; a file or
    // the driver refusing is a failure (1).
    struct Case {
        std::string args;
        std::string problem;
        int status = 2;
    };
    const std::vector<Case> cases = {
        {"settings --rate 192000" + s,
         "--rate 192000: the driver's rate control takes 44100, 48000, 88200 or 96000 Hz"},
        {"settings --rate 32000" + s, "--rate 32000"},
        {"settings --transfer-ms 5" + s, "--transfer-ms 5: must be 1 to 4"},
        {"settings --buffer-size 16" + s, "--buffer-size 16: must be 32 to 65535 frames"},
        {"settings --buffer-size 64 --preset 2" + s, "give --buffer-size or --preset, not both"},
        // Zero and negative values are values, not "unchanged".
        {"settings --transfer-ms 0" + s, "--transfer-ms 0: must be 1 to 4"},
        {"settings --rate 0" + s, "--rate 0: the driver's rate control takes"},
        {"settings --buffer-size 0" + s, "--buffer-size 0: must be 32 to 65535"},
        {"settings --preset -2" + s, "--preset -2: must be 0 to 10"},
        {"settings --preset 0 --buffer-size 100" + s, "not both"},
        // The driver's buffer-size control takes presets 0 to 10.
        {"settings --preset 11" + s, "--preset 11: must be 0 to 10"},
        {"info --drift-ppm 5000" + s, "--drift-ppm: must be -1000 to 1000"},
        {"info --release 12345" + s, "--release 12345"},
        // The firmware's serial field holds 16 characters.
        {"info --serial 01234567890123456" + s, "--serial: at most 16 characters"},
        {"info --state " + dir.file("state-file"), "state-file", 1},
        {"info --state ''", "--state: an empty folder name"},
        // What stands for the driver's settings is checked before it is read.
        {"settings --state " + dir.file("bad-state"), "bad-state/registry: line 1: malformed registry line",
         1},
        {"settings --state " + dir.file("zero-state"), "zero-state/registry: is not a regular file", 1},
        {"info --state " + dir.file("none/s"), "folder " + dir.file("none") + " does not exist", 1},
        {"record " + dir.file("folder") + s, "folder: is a folder", 1},
        {"record " + dir.file("r.wav") + " --channels 4" + s, "--channels 4: channels are 0 to 3"},
        {"record " + dir.file("r.wav") + " --seconds 0" + s, "--seconds: must be above 0"},
        {"record " + dir.file("r.wav") + " --seconds 0.00001" + s,
         "--seconds: shorter than one frame at 44100 Hz"},
        // A value CLI11 cannot read names the option and what its help says it takes.
        {"settings --rate -1" + s,
         "--rate -1: not a whole number of 0 or more (Sample rate in Hz: 44100, 48000, 88200 or 96000)"},
        {"record " + dir.file("r.wav") + " -c 0,1" + s, "--channels 0,1: not a whole number of 0 or more"},
        {"dpc --seconds 1s" + s, "--seconds 1s: not a number"},
        {"record " + dir.file("r.wav") + " -r 192000" + s, "--rate 192000"},
        {"record " + dir.file("r.wav") + " --seconds 1 --seconds 2" + s,
         "--seconds: given 2 times; give it once"},
        {"record " + dir.file("r.wav") + " --source 0=tone:30000" + s, "aliases at 44100 Hz"},
        {"record " + dir.file("r.wav") + " --source 0=wav:" + dir.file("at48.wav") + s,
         "at48.wav: is at 48000 Hz, the stream at 44100 Hz", 1},
        {"record " + dir.file("at48.wav") + " --source 0=wav:" + dir.file("at48.wav") + s, "is also an input",
         1},
        // Every output is checked against every input and every other output.
        {"record " + dir.file("r.wav") + " --trace " + dir.file("r.wav") + s, "is also another output", 1},
        {"play " + dir.file("in.wav") + " --trace " + dir.file("in.wav") + s, "is also an input", 1},
        // Inputs known only once the output is made: the container, the state folder's files.
        {"record " + dir.file("fw.bin") + " --firmware " + dir.file("fw.bin") + s,
         "fw.bin: is also an input of this command", 1},
        {"record " + dir.file("bad-state/registry") + " --state " + dir.file("bad-state"),
         "bad-state/registry: is also an input of this command", 1},
        {"info --trace " + dir.file("s/lock") + s, "s/lock: is also an input of this command", 1},
        {"play " + dir.file("in.wav") + " --timeline " + dir.file("in.wav") + s, "is also an input", 1},
        {"info --trace " + dir.file("t") + " --timeline " + dir.file("t") + s, "is also another output", 1},
        // Standard output is one output, whatever name it is given.
        {"record - --trace /dev/stdout" + s, "/dev/stdout: is also another output of this command (-", 1},
        {"info --trace /dev/fd/1 --timeline -" + s, "-: is also another output", 1},
        {"play " + dir.file("in.wav") + " --sink " + dir.file("t") + " --trace " + dir.file("t") + s,
         "is also another output", 1},
        {"record " + dir.file("r.wav") + " --source 0=wav:" + dir.file("at48.wav") + " --trace " +
             dir.file("at48.wav") + s,
         "is also an input", 1},
        {"play " + dir.file("at48.wav") + s,
         "at48.wav: is at 48000 Hz, the stream at 44100 Hz; play it at its rate with -r 48000", 1},
        {"play " + dir.file("missing.wav") + s, "missing.wav", 1},
        {"play " + dir.file("at48.wav") + " --sink " + dir.file("at48.wav") + s, "is also an input", 1},
        {"play " + dir.file("in.wav") + " --channels 0 1 2" + s, "--channels: the file has 2 channels"},
        {"info --trace " + dir.file("nowhere/t.pcap") + s, "does not exist", 1},
        {"midi send 0 9" + s, "odd number"},
        // The device has one MIDI output port.
        {"midi send 1 90 40 7F" + s, "PORT 1: the device has one MIDI output port, 0"},
        {"events --seconds 0" + s, "--seconds"},
        {"events --event 9=01" + s, "codes 2, 3 and 4"},
        {"loopback --transfer-ms 0" + s, "--transfer-ms 0: must be 1 to 4"},
        // Every setting of a sweep is checked before the first run.
        {"loopback --rate 44100 --rate 192000" + s, "--rate 192000"},
        {"dpc --inject-us 1000000" + s, "--inject-us"},
        {"demo --seconds 0.5 --out " + dir.file("demo") + s, "--seconds: must be 1 to 3600"},
        {"demo --out ''" + s, "--out: an empty folder name"},
        // Folders the tool makes need their parent, as outputs need their folder.
        {"demo --out " + dir.file("a/b/c") + s, "folder " + dir.file("a/b") + " does not exist", 1},
        // A container the driver would refuse, or replace at once, is refused with its reason.
        {"info --firmware " + dir.file("other.bin") + s, "is for 1234:0201", 1},
        {"info --firmware " + dir.file("old.bin") + s,
         "release 0100 is older than the driver's built-in 0120", 1},
        {"info --firmware " + dir.file("zero.bin") + s, "zero.bin: malformed container at offset", 1},
        {"info --firmware /dev/zero" + s, "/dev/zero: larger than 1048576 bytes", 1},
        // The device would come back as another product, or with a release the driver replaces.
        {"info --firmware " + dir.file("table-other.bin") + s,
         "its descriptor table names 1234:5678: the device would come back as another product", 1},
        {"info --firmware " + dir.file("table-old.bin") + s,
         "its descriptor table gives release 0110, older than the driver's built-in 0120", 1},
        {"info --firmware " + dir.file("above-ram.bin") + s,
         "record at 0x4000 lies outside the device's RAM (0000-3FFF)", 1},
        {"firmware build " + dir.file("fw.bin") + " --address 0 --vendor-id 2F5Q -o " + dir.file("x.bin"),
         "--vendor-id 2F5Q: expected 1 to 4 hex digits"},
        // Usage: a misspelt command is named with the nearest one.
        {"recrod " + dir.file("r.wav"), "'recrod' is not a command of korva; did you mean 'record'?"},
        {"midi sned 0 90", "'sned' is not a command of korva midi; did you mean 'send'?"},
        {"info --seconds 1" + s, "--seconds 1: not an option or argument of this command"},
        {"midi --json", "midi: a command is required: send, monitor"},
    };
    for (const Case& c : cases) {
        const ToolRun r = runKorva(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << c.args << "\n" << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.args << "\n" << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.wav")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("t")));
    EXPECT_EQ(readBytes(dir.file("in.wav")), inWav);
    EXPECT_EQ(readBytes(dir.file("fw.bin")).size(), std::filesystem::file_size(KORVA_BUILTIN_IMAGE));
    EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});
}

}  // namespace
