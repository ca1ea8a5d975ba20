// korva record, play and loopback: audio through an application client of the driver, with the
// device model's sources, sink and loopback on the other side. User mode, the machine's thread.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "korva/commands.h"
#include "korva/fileio.h"
#include "korva/interrupt.h"
#include "korva/loopback.h"
#include "korva/session.h"
#include "korva/wav.h"
#include "korva_samplerates.h"

namespace korvatool {
namespace {

// Channels as --channels gives them (numbered from 0), or all four.
std::vector<unsigned> channelList(const std::vector<unsigned>& given, size_t most) {
    // An empty list stands for channels 0 to most - 1, so a caller can cap the default: with most
    // = 2 it becomes 0, 1. The order given is kept, because callers use a channel's place in the
    // list as its place in the file.
    std::vector<unsigned> list = given;
    if (list.empty())
        for (unsigned c = 0; c < most; ++c) list.push_back(c);
    // The range check keeps the shift in maskOf and the per-channel block buffers within bounds.
    for (unsigned c : list)
        if (c >= korvasim::kAudioChannels)
            throw UsageError("--channels " + std::to_string(c), "channels are 0 to 3 (the device's four)");
    // A mask cannot hold a channel twice: 1, 1 would attach one channel while the list asks for
    // two. After this check the list has as many entries as maskOf sets bits.
    for (size_t i = 0; i < list.size(); ++i)
        if (std::count(list.begin(), list.end(), list[i]) > 1)
            throw UsageError("--channels", "channel " + std::to_string(list[i]) + " is given twice");
    return list;
}

// Sets one bit per channel: 0 and 2 give 1 | 4 = 5. The mask loses the order of the list, so
// callers keep the list for placing samples.
uint32_t maskOf(const std::vector<unsigned>& channels) {
    uint32_t mask = 0;
    for (unsigned c : channels) mask |= 1u << c;
    return mask;
}

// Settings for one run (arecord's and aplay's -r and friends): the persisted ones unless --save.
void addRunSettings(CLI::App* c, StreamRequest& r, SessionOptions& session) {
    // The parser writes through references to r and session after this function has returned, so
    // both must outlive the parse.
    addStreamOptions(c, r, true);
    c->add_flag("--save", session.keepSettings,
                "Keep the stream settings of this run for later commands (as korva settings does)")
        ->group("Stream settings");
}

// An empty channels list means all of the device's inputs; otherwise its order is the order of the
// channels in the WAV file.
struct RecordOptions {
    SessionOptions session;
    StreamRequest request;
    std::string output;
    double seconds = 1;
    std::vector<unsigned> channels;
};

// Records whole blocks through the client but writes exactly the number of frames asked for. An
// interrupted run still goes through detaching, finishing the file, the report and closing the
// session before it ends in an exception.
void runRecord(const RecordOptions& o) {
    // Written as a negated comparison so that NaN is refused too. The upper limit also keeps the
    // later conversion to a frame count within 64 bits.
    if (!(o.seconds > 0) || o.seconds > 36000)
        throw UsageError("--seconds", "must be above 0 and at most 36000 (ten hours)");
    o.request.validate();
    const std::vector<unsigned> channels = channelList(o.channels, korvasim::kAudioChannels);
    OutputFile file(o.output, sourceFiles(o.session));
    Session s(o.session);
    applyStreamSettings(s, o.request);
    // Read back after the request has been applied, so this is the rate in effect; the sources,
    // the frame count and the WAV file all use it.
    const uint32_t rate = s.settings().latency.m_nSampleRate;
    s.applySources(rate);
    korvaclient::AudioClient client(s.device());
    Session::check(client.registerClient(), "registering the client");
    // The first mask selects inputs, the second outputs; recording attaches no outputs.
    Session::check(client.attach(maskOf(channels), 0), "attaching the client");
    // Rounds to the nearest frame: at 48000 Hz, 0.0001 s is 4.8 frames and gives 5, while 0.00001
    // s is 0.48 frames and gives 0, which is refused next.
    const uint64_t total = static_cast<uint64_t>(o.seconds * rate + 0.5);
    if (total == 0)
        throw UsageError("--seconds", "shorter than one frame at " + std::to_string(rate) +
                                          " Hz; an empty recording is no recording");
    WavStream wav(file, static_cast<unsigned>(channels.size()), rate, total);
    std::vector<int32_t> frames;
    auto onBlock = [&](const korvaclient::Block& b) {
        // The last block gives only what is still missing: with 1000 frames wanted and blocks of
        // 256, the fourth adds 1000 - 768 = 232. As n is capped this way, the written count cannot
        // pass total and the subtraction cannot wrap.
        const uint64_t n = std::min<uint64_t>(b.m_nFrames, total - wav.frames());
        frames.assign(n * channels.size(), 0);
        // Turns one buffer per channel into interleaved frames in list order: for channels 2, 0,
        // frame f puts input 2 at index 2f and input 0 at 2f + 1.
        for (uint64_t f = 0; f < n; ++f)
            for (size_t c = 0; c < channels.size(); ++c)
                frames[f * channels.size() + c] = b.input(channels[c])[f];
        wav.write(frames.data(), n);
    };
    // Rounds up to whole blocks: 1000 frames in blocks of 256 need (1000 + 255) / 256 = 4.
    const uint64_t blocks = (total + client.framesPerBlock() - 1) / client.framesPerBlock();
    const bool complete = s.runClient(client, onBlock, blocks, true);
    Session::check(client.detach(), "detaching the client");
    Session::check(client.unregisterClient(), "unregistering the client");
    // Runs for an interrupted recording as well, which is what lets the message at the end promise
    // the frames recorded so far.
    wav.finish();
    FILE* report = reportStream(o.output);
    if (o.session.common.json)
        printJson(report,
                  {{"output", o.output}, {"rate", rate}, {"frames", wav.frames()}, {"channels", channels}});
    else
        std::fprintf(report, "%s: %llu frames at %u Hz, %s\n", outputName(o.output).c_str(),
                     static_cast<unsigned long long>(wav.frames()), rate,
                     channelsText(channels.size()).c_str());
    s.close();
    if (!complete)
        throw Interrupted(interruptRequested(), "interrupted; " + outputName(o.output) + " keeps the " +
                                                    std::to_string(wav.frames()) + " frames recorded");
}

// Entry i of channels is the device output that plays file channel i. An empty sink means that the
// device's output is not written to a file.
struct PlayOptions {
    SessionOptions session;
    StreamRequest request;
    std::string input;
    std::string sink;
    std::vector<unsigned> channels;
};

// Checks the file and the channel choice before opening a session, then plays the file followed by
// silence, so that its end gets through the device before the client detaches.
void runPlay(const PlayOptions& o) {
    o.request.validate();
    declareInput(o.input);
    std::string converted;
    const Wav in = readWav(o.input, true, &converted);
    const std::string name = o.input == "-" ? "standard input" : o.input;
    if (in.frames() == 0) throw ToolError(name, "holds no frames");
    // Without --channels a stereo file plays on outputs 0 and 1, and a six-channel file on 0 to 3.
    const std::vector<unsigned> channels =
        channelList(o.channels, std::min<size_t>(in.channels, korvasim::kAudioChannels));
    // An explicit list can still be longer than the file is wide. Playing a mono file on two
    // outputs would take the second sample from the next frame, and at the last frame from past
    // the end.
    if (channels.size() > in.channels)
        throw UsageError("--channels", "the file has " + channelsText(in.channels) + ", so at most " +
                                           std::to_string(in.channels) + " output channels");
    // File channels are taken from 0 upwards whatever outputs are chosen, so those left over are
    // at the end: six channels on four outputs leave out 4 to 5.
    if (channels.size() + 1 == in.channels)
        std::fprintf(stderr, "korva: warning: %s: file channel %u is not played\n", name.c_str(),
                     in.channels - 1);
    else if (channels.size() < in.channels)
        std::fprintf(stderr, "korva: warning: %s: file channels %zu to %u are not played\n", name.c_str(),
                     channels.size(), in.channels - 1);
    if (!converted.empty())
        std::fprintf(stderr, "korva: %s: %s, converted to the stream's 24-bit PCM\n", name.c_str(),
                     converted.c_str());
    std::unique_ptr<OutputFile> sink;
    if (!o.sink.empty()) sink = std::make_unique<OutputFile>(o.sink);
    SessionOptions options = o.session;
    options.keepDeviceOutput = sink != nullptr;
    Session s(options);
    // Whether the session is attached is known only once it is open, so this option is checked
    // later than the others.
    if (sink && s.attached())
        throw UsageError("--sink", "the device's output is the running session's: korva down first");
    applyStreamSettings(s, o.request);
    const StreamSettings st = s.settings();
    const uint32_t rate = st.latency.m_nSampleRate;
    // The device plays one sample per frame; a file at another rate would play at the wrong pitch.
    if (in.rate != rate) {
        // The rate may be missing from the table or listed but not requestable; only a requestable
        // one leads to the advice to use -r.
        const tSampleRate* row = findSampleRate(in.rate);
        const bool playable = row != nullptr && row->m_bRequestable;
        throw ToolError(name, "is at " + std::to_string(in.rate) + " Hz, the stream at " +
                                  std::to_string(rate) + " Hz; " +
                                  (playable ? "play it at its rate with -r " + std::to_string(in.rate)
                                            : std::string("resample it to a rate the device runs")));
    }
    s.applySources(rate);
    korvaclient::AudioClient client(s.device());
    Session::check(client.registerClient(), "registering the client");
    Session::check(client.attach(0, maskOf(channels)), "attaching the client");
    uint64_t played = 0;
    // Here c is the file's channel and channels[c] the device's: with a stereo file on outputs 2
    // and 3, frame 10 sends samples[20] to output 2 and samples[21] to output 3. played also
    // counts the silent frames after the file, and the comparison keeps the index inside the
    // samples.
    auto onBlock = [&](const korvaclient::Block& b) {
        for (uint32_t f = 0; f < b.m_nFrames; ++f, ++played)
            for (size_t c = 0; c < channels.size(); ++c)
                b.output(channels[c])[f] = played < in.frames() ? in.samples[played * in.channels + c] : 0;
    };
    // The file, then long enough for its last frames to reach the device's sink.
    const uint64_t b = client.framesPerBlock();
    // Output latency plus four blocks plus a fiftieth of a second. For a latency of 500 frames and
    // blocks of 256 at 48000 Hz that is 500 + 1024 + 960 = 2484 frames; a file of 1000 frames then
    // runs for (3484 + 255) / 256 = 14 blocks.
    const uint64_t tail = st.latency.m_nOutputLatency + 4 * b + rate / 50;
    const bool complete = s.runClient(client, onBlock, (in.frames() + tail + b - 1) / b, true);
    // Takes the silent tail out of the count: 14 blocks of 256 are 3584 frames, but a file of 1000
    // reports 1000. An interrupted run may report fewer.
    const uint64_t framesPlayed = std::min<uint64_t>(played, in.frames());
    Session::check(client.detach(), "detaching the client");
    Session::check(client.unregisterClient(), "unregistering the client");
    // Gives the reference below an empty list to refer to when there is no sink.
    static const std::vector<korvasim::AudioFrame> none;
    const std::vector<korvasim::AudioFrame>& out = sink ? s.model().audio().outputFrames() : none;
    if (sink) {
        Wav w;
        w.channels = korvasim::kAudioChannels;
        w.rate = rate;
        w.samples.reserve(out.size() * w.channels);
        // Writes every device channel, including those that played nothing, so the sink file's
        // width does not depend on --channels.
        for (const korvasim::AudioFrame& f : out) w.samples.insert(w.samples.end(), f.begin(), f.end());
        writeWav24(*sink, w);
    }
    FILE* report = reportStream(o.sink);
    if (o.session.common.json)
        printJson(report, {{"input", o.input},
                           {"rate", rate},
                           {"frames", framesPlayed},
                           {"file_frames", in.frames()},
                           {"sink", sink ? nlohmann::json(o.sink) : nlohmann::json(nullptr)},
                           {"sink_frames", sink ? nlohmann::json(out.size()) : nlohmann::json(nullptr)}});
    else
        std::fprintf(report, "%s: %llu of %zu frames played at %u Hz%s\n", name.c_str(),
                     static_cast<unsigned long long>(framesPlayed), in.frames(), rate,
                     sink ? ("; the device's output is in " + outputName(o.sink)).c_str() : "");
    s.close();
    if (!complete)
        throw Interrupted(interruptRequested(), "interrupted after " + std::to_string(framesPlayed) + " of " +
                                                    std::to_string(in.frames()) + " frames");
}

// An empty list means one pass with the setting in effect. There is no stream request and no
// --save here, since a sweep does not keep its settings.
struct LoopbackOptions {
    SessionOptions session;
    std::vector<unsigned> rates;
    std::vector<unsigned> bufferSizes;
    std::vector<unsigned> transferMs;
};

// Frames as signed milliseconds: 24 frames at 48000 Hz give +0.50. A rate of 0 gives +0.00 instead
// of a division by zero.
std::string msText(int64_t frames, uint32_t rate) {
    char t[32];
    std::snprintf(t, sizeof t, "%+.2f", rate ? double(frames) * 1000.0 / rate : 0.0);
    return t;
}

// Measures every combination of rate, buffer size and transfer length: two rates, three sizes and
// one length make six rows. The options are taken by value because keepSettings is changed below.
void runLoopback(LoopbackOptions o) {
    // Every setting asked for is checked before the first measurement.
    for (unsigned r : o.rates) checkRate(r);
    for (unsigned b : o.bufferSizes) checkBufferSize(b);
    for (unsigned u : o.transferMs) checkTransferMs(u);
    // A sweep is a measurement, not a change of settings: whatever way it ends, the settings in
    // effect before it persist.
    o.session.keepSettings = false;
    Session s(o.session);
    const StreamSettings initial = s.settings();
    const std::vector<unsigned> rates =
        o.rates.empty() ? std::vector<unsigned>{initial.latency.m_nSampleRate} : o.rates;
    // A single empty optional makes the loop run once with no buffer size in the request; the
    // transfer lengths work the same way.
    const std::vector<std::optional<unsigned>> sizes =
        o.bufferSizes.empty()
            ? std::vector<std::optional<unsigned>>{std::nullopt}
            : std::vector<std::optional<unsigned>>(o.bufferSizes.begin(), o.bufferSizes.end());
    const std::vector<std::optional<unsigned>> lengths =
        o.transferMs.empty() ? std::vector<std::optional<unsigned>>{std::nullopt}
                             : std::vector<std::optional<unsigned>>(o.transferMs.begin(), o.transferMs.end());
    std::vector<LoopbackRow> rows;
    const bool json = o.session.common.json;
    if (!json)
        std::printf("%8s %7s %3s %9s %9s %9s %6s %7s\n", "rate", "buffer", "ms", "measured", "reported",
                    "(in+out)", "diff", "diff ms");
    for (unsigned rate : rates) {
        StreamRequest r;
        r.rate = rate;
        applyStreamSettings(s, r);
        std::vector<std::string> loop;
        for (unsigned c = 0; c < korvasim::kAudioChannels; ++c)
            loop.push_back(std::to_string(c) + "=loopback");
        // The sources depend on the rate, so they are set once per rate, after it is applied and
        // before the sizes and lengths are tried.
        s.applySources(rate, loop);
        for (const std::optional<unsigned>& size : sizes) {
            for (const std::optional<unsigned>& ms : lengths) {
                StreamRequest b;
                b.bufferSize = size;
                b.transferMs = ms;
                applyStreamSettings(s, b);
                LoopbackRow row = measureLoopback(s);
                rows.push_back(row);
                // Table rows appear as they are measured, while JSON is printed as one document
                // after the sweep, so an exception on the way leaves no JSON rows.
                if (json) continue;
                // Widened to signed 64 bits so that a round trip shorter than reported comes out
                // negative: 300 measured against 320 reported is -20.
                const int64_t reported = int64_t(row.reportedInput) + row.reportedOutput;
                // A negative count means that no impulse came back; the difference then has no
                // meaning and is shown as a dash, or as null in JSON.
                const bool measured = row.measuredFrames >= 0;
                const int64_t diff = row.measuredFrames - reported;
                std::string diffText = "-";
                if (measured) diffText = std::string(diff > 0 ? "+" : "") + std::to_string(diff);
                // The first matching case wins, so an unsteady row is not also marked as
                // under-reported. The JSON output gives the two as separate fields. A measurement
                // below the reported latency gets no mark.
                const char* flag = !measured                            ? "  (no impulse came back)"
                                   : !row.steady || row.lostBlocks != 0 ? "  (not steady)"
                                   : diff > 0                           ? "  under-reported"
                                                                        : "";
                std::printf("%8u %7u %3u %9s %4u+%-4u %9lld %6s %7s%s\n", row.rate, row.bufferSize,
                            row.transferMs, measured ? std::to_string(row.measuredFrames).c_str() : "-",
                            row.reportedInput, row.reportedOutput, static_cast<long long>(reported),
                            diffText.c_str(), measured ? msText(diff, row.rate).c_str() : "-", flag);
            }
        }
    }
    if (json) {
        nlohmann::json j = nlohmann::json::array();
        for (const LoopbackRow& r : rows) {
            const bool measured = r.measuredFrames >= 0;
            const int64_t diff = r.measuredFrames - int64_t(r.reportedInput) - int64_t(r.reportedOutput);
            j.push_back(
                {{"rate", r.rate},
                 {"buffer_size", r.bufferSize},
                 {"transfer_ms", r.transferMs},
                 {"measured_frames", measured ? nlohmann::json(r.measuredFrames) : nlohmann::json(nullptr)},
                 {"measured_ms", measured ? nlohmann::json(double(r.measuredFrames) * 1000.0 / r.rate)
                                          : nlohmann::json(nullptr)},
                 {"reported_input", r.reportedInput},
                 {"reported_output", r.reportedOutput},
                 {"difference", measured ? nlohmann::json(diff) : nlohmann::json(nullptr)},
                 {"difference_ms",
                  measured ? nlohmann::json(double(diff) * 1000.0 / r.rate) : nlohmann::json(nullptr)},
                 {"under_reported", measured && diff > 0},
                 {"steady", measured && r.steady && r.lostBlocks == 0},
                 {"impulses", r.impulses},
                 {"lost_blocks", r.lostBlocks}});
        }
        printJson({{"rows", j}});
    }
    s.close();
    std::string unsteady;
    size_t nUnsteady = 0;
    for (const LoopbackRow& r : rows) {
        // Only missing or unsteady impulses and lost blocks make the command fail; an
        // under-reported latency is shown but is no error. The failure comes after the results are
        // printed and the session is closed.
        if (r.measuredFrames >= 0 && r.steady && r.lostBlocks == 0) continue;
        unsteady += (nUnsteady++ ? "; " : "") + std::to_string(r.rate) + " Hz, " +
                    std::to_string(r.bufferSize) + " frames, " + std::to_string(r.transferMs) + " ms";
    }
    if (nUnsteady != 0) throw ToolError("loopback", "the impulses did not come back steadily at " + unsteady);
}

}  // namespace

// Each command's options live in a shared object that its callback holds by value. That keeps
// alive the fields the parser fills in, and the callback reads them after this function has
// returned.
void addAudioCommands(CLI::App& app) {
    {
        auto o = std::make_shared<RecordOptions>();
        CLI::App* c = app.add_subcommand("record", "Record the device's input through an application client");
        c->add_option("OUT", o->output, "WAV file to write (24-bit; - for standard output)")->required();
        c->add_option("-d,--seconds", o->seconds, "How long to record, virtual seconds, up to 36000");
        // The default text is only for the help; without the option the list stays empty and
        // channelList fills it in.
        c->add_option("-c,--channels", o->channels, "Input channels to record, 0 to 3")
            ->default_str("0 1 2 3");
        addRunSettings(c, o->request, o->session);
        addSessionOptions(c, o->session);
        c->callback([o] { runRecord(*o); });
    }
    {
        auto o = std::make_shared<PlayOptions>();
        CLI::App* c = app.add_subcommand("play", "Play a WAV file through an application client");
        c->add_option("IN", o->input,
                      "Sound file at the stream's rate (- for standard input); other sample formats than "
                      "24-bit PCM are converted")
            ->required();
        c->add_option("--sink", o->sink, "WAV file of everything the device model received (4 channels)");
        c->add_option("-c,--channels", o->channels,
                      "Output channels (0 to 3) that play the file's channels 0, 1, ... in turn")
            ->default_str("0 1 2 3, as many as the file has");
        addRunSettings(c, o->request, o->session);
        addSessionOptions(c, o->session);
        c->callback([o] { runPlay(*o); });
    }
    {
        auto o = std::make_shared<LoopbackOptions>();
        CLI::App* c = app.add_subcommand(
            "loopback",
            "Measure the round trip through the device's loopback against the driver's reported latency");
        c->add_option("--rate", o->rates,
                      "Sample rates to measure: " + sampleRatesText(true, ", ") + " (repeatable)")
            ->default_str("the current one");
        c->add_option("--buffer-size", o->bufferSizes, "Buffer sizes in frames, 32 to 65535 (repeatable)")
            ->default_str("the current one");
        c->add_option("--transfer-ms", o->transferMs, "Transfer lengths, 1 to 4 ms (repeatable)")
            ->default_str("the current one");
        addSessionOptions(c, o->session);
        c->callback([o] { runLoopback(*o); });
    }
}

}  // namespace korvatool
