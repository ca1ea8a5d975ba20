// korva record, play and loopback: audio through an application client of the driver, with the
// device model's sources, sink and loopback on the other side. User mode, the machine's thread.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "korva/commands.h"
#include "korva/fileio.h"
#include "korva/interrupt.h"
#include "korva/loopback.h"
#include "korva/session.h"
#include "korva/wav.h"

namespace korvatool {
namespace {

// Channels as --channels gives them (numbered from 0), or all four.
std::vector<unsigned> channelList(const std::vector<unsigned>& given, size_t most) {
    std::vector<unsigned> list = given;
    if (list.empty())
        for (unsigned c = 0; c < most; ++c) list.push_back(c);
    for (unsigned c : list)
        if (c >= korvasim::kAudioChannels) throw ToolError("--channels", "channels are 0 to 3");
    for (size_t i = 0; i < list.size(); ++i)
        if (std::count(list.begin(), list.end(), list[i]) > 1)
            throw ToolError("--channels", "channel " + std::to_string(list[i]) + " is given twice");
    return list;
}

uint32_t maskOf(const std::vector<unsigned>& channels) {
    uint32_t mask = 0;
    for (unsigned c : channels) mask |= 1u << c;
    return mask;
}

struct RecordOptions {
    SessionOptions session;
    std::string output;
    double seconds = 1;
    std::vector<unsigned> channels;
};

void runRecord(const RecordOptions& o) {
    if (!(o.seconds > 0) || o.seconds > 36000)
        throw ToolError("--seconds", "must be above 0 and at most 36000");
    const std::vector<unsigned> channels = channelList(o.channels, korvasim::kAudioChannels);
    OutputFile file(o.output, sourceFiles(o.session));
    Session s(o.session);
    const uint32_t rate = s.settings().latency.m_nSampleRate;
    s.applySources(rate);
    s.model().audio().setKeepOutput(false);
    korvaclient::AudioClient client(s.device());
    Session::check(client.registerClient(), "registering the client");
    Session::check(client.attach(maskOf(channels), 0), "attaching the client");
    WavStream wav(file, static_cast<unsigned>(channels.size()), rate);
    const uint64_t total = static_cast<uint64_t>(o.seconds * rate + 0.5);
    std::vector<int32_t> frames;
    auto onBlock = [&](const korvaclient::Block& b) {
        const uint64_t n = std::min<uint64_t>(b.m_nFrames, total - wav.frames());
        frames.assign(n * channels.size(), 0);
        for (uint64_t f = 0; f < n; ++f)
            for (size_t c = 0; c < channels.size(); ++c)
                frames[f * channels.size() + c] = b.input(channels[c])[f];
        wav.write(frames.data(), n);
    };
    const uint64_t blocks = (total + client.framesPerBlock() - 1) / client.framesPerBlock();
    const bool complete = s.runClient(client, onBlock, blocks, true);
    Session::check(client.detach(), "detaching the client");
    Session::check(client.unregisterClient(), "unregistering the client");
    wav.finish();
    if (o.session.common.json)
        printJson({{"output", o.output}, {"rate", rate}, {"frames", wav.frames()}, {"channels", channels}});
    else
        std::printf("%s: %llu frames at %u Hz, %zu channels\n", o.output.c_str(),
                    static_cast<unsigned long long>(wav.frames()), rate, channels.size());
    s.close();
    if (!complete)
        throw Interrupted(interruptRequested(), "interrupted; " + o.output + " keeps the " +
                                                    std::to_string(wav.frames()) + " frames recorded");
}

struct PlayOptions {
    SessionOptions session;
    std::string input;
    std::string sink;
    std::vector<unsigned> channels;
};

void runPlay(const PlayOptions& o) {
    const Wav in = readWav24(o.input);
    const std::vector<unsigned> channels =
        channelList(o.channels, std::min<size_t>(in.channels, korvasim::kAudioChannels));
    if (channels.size() > in.channels)
        throw ToolError("--channels", "the file has " + std::to_string(in.channels) + " channels");
    if (channels.size() < in.channels)
        std::fprintf(stderr, "korva: warning: %s: file channels %zu to %u are not played\n", o.input.c_str(),
                     channels.size(), in.channels - 1);
    std::unique_ptr<OutputFile> sink;
    if (!o.sink.empty()) sink = std::make_unique<OutputFile>(o.sink, std::vector<std::string>{o.input});
    Session s(o.session);
    const StreamSettings st = s.settings();
    const uint32_t rate = st.latency.m_nSampleRate;
    // The device plays one sample per frame; a file at another rate would play at the wrong pitch.
    if (in.rate != rate)
        throw ToolError(o.input, "is at " + std::to_string(in.rate) + " Hz, the stream at " +
                                     std::to_string(rate) +
                                     " Hz; resample it or change the rate with korva settings --rate");
    s.applySources(rate);
    korvaclient::AudioClient client(s.device());
    Session::check(client.registerClient(), "registering the client");
    Session::check(client.attach(0, maskOf(channels)), "attaching the client");
    uint64_t played = 0;
    auto onBlock = [&](const korvaclient::Block& b) {
        for (uint32_t f = 0; f < b.m_nFrames; ++f, ++played)
            for (size_t c = 0; c < channels.size(); ++c)
                b.output(channels[c])[f] = played < in.frames() ? in.samples[played * in.channels + c] : 0;
    };
    // The file, then long enough for its last frames to reach the device's sink.
    const uint64_t b = client.framesPerBlock();
    const uint64_t tail = st.latency.m_nOutputLatency + 4 * b + rate / 50;
    const bool complete = s.runClient(client, onBlock, (in.frames() + tail + b - 1) / b, true);
    Session::check(client.detach(), "detaching the client");
    Session::check(client.unregisterClient(), "unregistering the client");
    const std::vector<korvasim::AudioFrame>& out = s.model().audio().outputFrames();
    if (sink) {
        Wav w;
        w.channels = korvasim::kAudioChannels;
        w.rate = rate;
        w.samples.reserve(out.size() * w.channels);
        for (const korvasim::AudioFrame& f : out) w.samples.insert(w.samples.end(), f.begin(), f.end());
        writeWav24(*sink, w);
    }
    if (o.session.common.json)
        printJson({{"input", o.input},
                   {"rate", rate},
                   {"frames", in.frames()},
                   {"sink", o.sink},
                   {"sink_frames", out.size()}});
    else
        std::printf("%s: %zu frames played at %u Hz%s\n", o.input.c_str(), in.frames(), rate,
                    sink ? ("; the device's output is in " + o.sink).c_str() : "");
    s.close();
    if (!complete) throw Interrupted(interruptRequested(), "interrupted");
}

struct LoopbackOptions {
    SessionOptions session;
    std::vector<unsigned> rates;
    std::vector<unsigned> bufferSizes;
    std::vector<unsigned> transferMs;
};

void runLoopback(const LoopbackOptions& o) {
    for (unsigned u : o.transferMs)
        if (u < 1 || u > 4) throw ToolError("--transfer-ms", "must be 1 to 4");
    for (unsigned b : o.bufferSizes)
        if (b < 32 || b > 65535) throw ToolError("--buffer-size", "must be 32 to 65535 frames");
    Session s(o.session);
    s.model().audio().setKeepOutput(false);
    const StreamSettings initial = s.settings();
    const std::vector<unsigned> rates =
        o.rates.empty() ? std::vector<unsigned>{initial.latency.m_nSampleRate} : o.rates;
    const std::vector<unsigned> sizes = o.bufferSizes.empty() ? std::vector<unsigned>{0} : o.bufferSizes;
    const std::vector<unsigned> lengths = o.transferMs.empty() ? std::vector<unsigned>{0} : o.transferMs;
    std::vector<LoopbackRow> rows;
    if (!o.session.common.json)
        std::printf("%8s %7s %5s %9s %9s %9s %6s\n", "rate", "buffer", "ms", "measured", "reported",
                    "(in+out)", "diff");
    for (unsigned rate : rates) {
        applyStreamSettings(s, rate, 0, -2, 0);
        std::vector<std::string> loop;
        for (unsigned c = 0; c < korvasim::kAudioChannels; ++c)
            loop.push_back(std::to_string(c) + "=loopback");
        s.applySources(rate, loop);
        for (unsigned size : sizes) {
            for (unsigned ms : lengths) {
                applyStreamSettings(s, 0, size, -2, ms);
                LoopbackRow r = measureLoopback(s);
                rows.push_back(r);
                if (!o.session.common.json) {
                    const int64_t reported = int64_t(r.reportedInput) + r.reportedOutput;
                    std::printf("%8u %7u %5u %9lld %4u+%-4u %9lld %+6lld%s\n", r.rate, r.bufferSize,
                                r.transferMs, static_cast<long long>(r.measuredFrames), r.reportedInput,
                                r.reportedOutput, static_cast<long long>(reported),
                                static_cast<long long>(r.measuredFrames - reported),
                                r.steady && r.lostBlocks == 0 ? "" : "  (not steady)");
                }
            }
        }
    }
    // A sweep is a measurement, not a change of settings: the ones in effect before it persist.
    Session::check(s.device().setSampleRate(initial.latency.m_nSampleRate), "restoring the rate");
    Session::check(s.device().setBufferSize(initial.preset), "restoring the buffer size");
    if (o.session.common.json) {
        nlohmann::json j = nlohmann::json::array();
        for (const LoopbackRow& r : rows)
            j.push_back(
                {{"rate", r.rate},
                 {"buffer_size", r.bufferSize},
                 {"transfer_ms", r.transferMs},
                 {"measured_frames", r.measuredFrames},
                 {"reported_input", r.reportedInput},
                 {"reported_output", r.reportedOutput},
                 {"difference", r.measuredFrames - int64_t(r.reportedInput) - int64_t(r.reportedOutput)},
                 {"steady", r.steady && r.lostBlocks == 0},
                 {"impulses", r.impulses},
                 {"lost_blocks", r.lostBlocks}});
        printJson({{"rows", j}});
    }
    s.close();
    for (const LoopbackRow& r : rows)
        if (r.measuredFrames < 0 || !r.steady || r.lostBlocks != 0)
            throw ToolError("loopback", "the impulses did not come back steadily at " +
                                            std::to_string(r.rate) + " Hz, " + std::to_string(r.bufferSize) +
                                            " frames, " + std::to_string(r.transferMs) + " ms");
}

}  // namespace

void addAudioCommands(CLI::App& app) {
    {
        auto o = std::make_shared<RecordOptions>();
        CLI::App* c = app.add_subcommand("record", "Record the device's input through an application client");
        c->add_option("OUT", o->output, "WAV file to write (24-bit)")->required();
        c->add_option("--seconds", o->seconds, "How long to record, virtual seconds");
        c->add_option("--channels", o->channels, "Input channels to record, numbered from 0")
            ->default_str("0 1 2 3");
        addSessionOptions(c, o->session);
        c->callback([o] { runRecord(*o); });
    }
    {
        auto o = std::make_shared<PlayOptions>();
        CLI::App* c = app.add_subcommand("play", "Play a WAV file through an application client");
        c->add_option("IN", o->input, "24-bit WAV file at the stream's rate")->required();
        c->add_option("--sink", o->sink, "WAV file of everything the device model received (4 channels)");
        c->add_option("--channels", o->channels,
                      "Output channels (from 0) that play the file's channels 0, 1, ... in turn")
            ->default_str("0 1 2 3, as many as the file has");
        addSessionOptions(c, o->session);
        c->callback([o] { runPlay(*o); });
    }
    {
        auto o = std::make_shared<LoopbackOptions>();
        CLI::App* c = app.add_subcommand(
            "loopback",
            "Measure the round trip through the device's loopback against the driver's reported latency");
        c->add_option("--rate", o->rates, "Sample rates to measure (repeatable)")
            ->default_str("the current one");
        c->add_option("--buffer-size", o->bufferSizes, "Buffer sizes in frames (repeatable)")
            ->default_str("the current one");
        c->add_option("--transfer-ms", o->transferMs, "Transfer lengths, 1 to 4 ms (repeatable)")
            ->default_str("the current one");
        addSessionOptions(c, o->session);
        c->callback([o] { runLoopback(*o); });
    }
}

}  // namespace korvatool
