// korva demo: the whole system in one session. The device boots an older release and gets the
// driver's firmware, an application client and the stand-in audio driver stream at once through
// the device model (tones in, loopback back), the round trip is measured against the reported
// latency, MIDI and events flow both ways, the DPC monitor measures, and a status table ends
// it. User mode, the machine's thread.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "korva/commands.h"
#include "korva/driverio.h"
#include "korva/fileio.h"
#include "korva/interrupt.h"
#include "korva/session.h"
#include "korva/wav.h"

namespace korvatool {
namespace {

using kmachine::kMillisecond;

// Runs the simulated system through one scripted session and judges the outcome in a table.
// runDemo boots a Session and streams in two halves through the onBlock callback, which records
// the inputs, sends and detects impulses, and serves the audio driver's queues; MIDI and events
// are injected between the halves. The streaming status and DPC figures are read before the
// clients are torn down, and the impulses and messages are compared with what was sent afterwards.
// Every check becomes a Row, and one failed Row makes the command throw once the report is out.
struct DemoOptions {
    SessionOptions session;
    double seconds = 5;
    std::string out = "korva-demo";
};

// onBlock recognises a returning impulse by exact equality, so any gain or rounding in the loop
// would leave it unseen and fail the round trip row.
constexpr int32_t kImpulse = 0x400000;
// Both channels come back only because runDemo's source list maps inputs 2 and 3 to loopback; a
// change here needs the same change there and in the closing file list.
constexpr unsigned kLoopChannel = 2;     // the application's impulses, looped back
constexpr unsigned kStandinChannel = 3;  // the stand-in's tone, looped back

// One row of the closing table.
struct Row {
    // Also the row's key in the JSON table, so a second row with the same text would replace the
    // first.
    std::string what;
    std::string value;
    // Enters the overall verdict: a single false value fails the demo.
    bool ok;
    std::string warning = {};  // shown as WARN; does not fail the demo
};

// What each input channel carries, from the demo's sources and the user's (the user's win).
std::string legend(const std::vector<std::string>& sources) {
    // A channel that no source names keeps an empty text after its number.
    std::vector<std::string> of(korvasim::kAudioChannels);
    // Later entries overwrite earlier ones, so the order of the list decides which source is shown
    // for a channel.
    for (const std::string& s : sources) {
        const size_t eq = s.find('=');
        // Malformed entries are skipped rather than reported, since the result is only display
        // text.
        if (eq == std::string::npos) continue;
        const unsigned c = static_cast<unsigned>(std::strtoul(s.substr(0, eq).c_str(), nullptr, 10));
        // Keeps a channel number past the last channel from indexing outside the vector.
        if (c >= of.size()) continue;
        std::string what = s.substr(eq + 1);
        // "tone:440:0.5" leaves "440:0.5" and becomes "440 Hz"; without an amplitude find returns
        // npos and substr takes the whole rest.
        if (what.rfind("tone:", 0) == 0) {
            const std::string rest = what.substr(5);
            what = rest.substr(0, rest.find(':')) + " Hz";
        } else if (what.rfind("wav:", 0) == 0) {
            what = "from " + what.substr(4);
        }
        // Other kinds, such as "loopback", are shown as they were written.
        of[c] = what;
    }
    std::string text;
    // The demo's own sources give "0: 440 Hz, 1: 1000 Hz, 2: loopback, 3: loopback".
    for (unsigned c = 0; c < of.size(); ++c) text += (c ? ", " : "") + std::to_string(c) + ": " + of[c];
    return text;
}

// Works on its own copy of the options, because empty paths and an empty release are filled in
// below. An interrupted stream or a failed check throws only after the report, so the user still
// sees the table.
void runDemo(DemoOptions o) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // too.
    if (!(o.seconds >= 1) || o.seconds > 3600) throw UsageError("--seconds", "must be 1 to 3600");
    const bool json = o.session.common.json;
    // Must come before the recording is opened, since that file lies in this folder.
    makeFolder("--out", o.out);
    const std::filesystem::path dir(o.out);
    const std::string wavPath = (dir / "korva-demo.wav").string();
    // The trace and the timeline go into the folder unless given elsewhere.
    if (o.session.trace.empty()) o.session.trace = (dir / "korva-demo.pcap").string();
    if (o.session.timeline.empty()) o.session.timeline = (dir / "korva-demo.timeline.json").string();
    if (o.session.release.empty()) o.session.release = "0100";
    // Steps are told before the session takes standard output for a trace or a timeline there.
    FILE* sayTo =
        namesStandardOutput(o.session.trace) || namesStandardOutput(o.session.timeline) ? stderr : stdout;
    // Silent under --json, so that steps do not mix with the JSON object. The comma keeps the
    // flush under the same if, and the flush shows each step at once even when the output is a
    // pipe.
    auto say = [json, sayTo](const std::string& line) {
        if (!json) std::fprintf(sayTo, "%s\n", line.c_str()), std::fflush(sayTo);
    };

    OutputFile wavFile(wavPath, sourceFiles(o.session));
    say("booting a simulated machine, plugging in the device (release " + o.session.release + ")");
    Session s(o.session);
    char release[8];
    std::snprintf(release, sizeof release, "%04X", s.model().currentRelease());
    say(s.userFirmware()
            ? "uploaded " + o.session.firmware + "; the device re-enumerated as release " + release
        : s.uploaded()
            ? std::string("the driver uploaded its firmware; the device re-enumerated as release ") + release
            : "the device already runs the driver's firmware");
    const tDeviceInfo info = deviceInfo(s.channel());
    const StreamSettings st = s.settings();
    // This one rate sets the tones, the recording's header, the impulse spacing, the block count
    // and the conversion to milliseconds.
    const uint32_t rate = st.latency.m_nSampleRate;
    say("device " + std::string(info.m_szSerialNumber) + ": " + std::to_string(rate) + " Hz, " +
        std::to_string(st.preset.m_nBufferSize) + "-frame buffers, " +
        std::to_string(st.preset.m_nUSBBufferMS) + " ms transfers");
    const std::vector<std::string> demoSources = {"0=tone:440:0.5", "1=tone:1000:0.25", "2=loopback",
                                                  "3=loopback"};
    s.applySources(rate, demoSources);
    // Used only for the legend: the demo's entries go first so that the user's entry for the same
    // channel overwrites them.
    std::vector<std::string> allSources = demoSources;
    allSources.insert(allSources.end(), o.session.sources.begin(), o.session.sources.end());

    // The stand-in audio driver plays a tone on its channel 3 and records everything.
    korvastandin::StandinAudioDriver* standin = s.standin();
    if (standin == nullptr)
        throw ToolError("demo", "the stand-in audio driver did not load on the child device");
    uint64_t standinPhase = 0;
    // Offers the audio driver 512 frames of a 2 kHz tone on its channel 3, the others silent. The
    // phase counts whole frames, so at 48000 Hz the tone repeats every 24 frames without
    // accumulating rounding error.
    auto feedStandin = [&] {
        std::vector<int32_t> frames(512 * korvastandin::kChannels, 0);
        for (uint32_t f = 0; f < 512; ++f, ++standinPhase)
            frames[f * korvastandin::kChannels + kStandinChannel] = static_cast<int32_t>(
                std::lround(0x200000 * std::sin(2 * M_PI * 2000.0 * double(standinPhase) / rate)));
        const ULONG queued = standin->queuePlayback(frames.data(), 512);
        // Takes back the part the queue refused: if 200 frames were accepted the phase goes back
        // by 312, and the next call resumes at the first refused frame without a break in the
        // tone.
        standinPhase -= 512 - queued;
    };
    uint64_t standinRecorded = 0, standinHeard = 0;
    auto drainStandin = [&] {
        std::vector<int32_t> frames(1024 * korvastandin::kChannels);
        // Repeats until nothing is handed out, so each call empties the recorder even when more
        // than 1024 frames have gathered.
        for (ULONG n; (n = standin->takeRecorded(frames.data(), 1024)) > 0;) {
            standinRecorded += n;
            // The tone itself passes through zero, so the frames heard can stay below the frames
            // recorded in a good run; the closing row therefore asks only for more than none.
            for (ULONG f = 0; f < n; ++f)
                if (frames[f * korvastandin::kChannels + kStandinChannel] != 0) ++standinHeard;
        }
    };
    // Offers 8 x 512 = 4096 frames before streaming, a stock to play from until onBlock starts
    // refilling the queue.
    for (int i = 0; i < 8; ++i) feedStandin();
    dpcControl(s.device(), IOCTL_DPC_LATENCY_START, "starting the DPC latency monitor");
    // Created ahead of the streams and of the messages injected halfway, which poll collects after
    // the run.
    auto events = std::make_unique<EventReader>();
    standin->registerStream(rate);

    // Held by pointer so that it can be destroyed as soon as it is unregistered; the reference to
    // it must not be used after pClient.reset().
    auto pClient = std::make_unique<korvaclient::AudioClient>(s.device());
    korvaclient::AudioClient& client = *pClient;
    Session::check(client.registerClient(), "registering the application client");
    Session::check(client.attach(), "attaching the application client");
    char seconds[32];
    // %g drops trailing zeros: 5 is shown as "5" and 2.5 as "2.5".
    std::snprintf(seconds, sizeof seconds, "%g", o.seconds);
    say("streaming " + std::string(seconds) +
        " s: an application client and the audio driver's client at once");
    WavStream wav(wavFile, korvasim::kAudioChannels, rate);
    const uint64_t period = rate / 2;  // an impulse every half second
    // Both lists hold frame numbers on the same count and are filled in rising order, which the
    // binary search for the round trip relies on.
    std::vector<uint64_t> sent, seen;
    // Keeps counting across both runClient calls, so the impulse spacing is not restarted by the
    // pause between the halves.
    uint64_t frame = 0;
    std::vector<int32_t> interleaved;
    auto onBlock = [&](const korvaclient::Block& b) {
        interleaved.assign(size_t(b.m_nFrames) * korvasim::kAudioChannels, 0);
        for (uint32_t f = 0; f < b.m_nFrames; ++f) {
            // Turns the separate channel buffers into interleaved frames: channel c of frame f
            // lands at f * kAudioChannels + c.
            for (unsigned c = 0; c < korvasim::kAudioChannels; ++c)
                interleaved[f * korvasim::kAudioChannels + c] = b.input(c)[f];
            if (b.input(kLoopChannel)[f] == kImpulse) seen.push_back(frame + f);
            for (unsigned c = 0; c < korvasim::kAudioChannels; ++c) b.output(c)[f] = 0;
            // Places the impulse in the middle of each period: at 48000 Hz the period is 24000
            // frames and impulses leave at frames 12000, 36000, 60000 and so on.
            const bool impulse = (frame + f) % period == period / 2;
            b.output(kLoopChannel)[f] = impulse ? kImpulse : 0;
            if (impulse) sent.push_back(frame + f);
        }
        // Advanced only after the loop, which adds f to the block's starting frame.
        frame += b.m_nFrames;
        wav.write(interleaved.data(), b.m_nFrames);
        // Nothing else in runDemo refills the audio driver's playback while the stream runs, so
        // its queues are served once per block.
        feedStandin();
        drainStandin();
    };
    // The division drops a partial block: 5 s at 48000 Hz are 240000 frames, which in blocks of
    // 256 make 937 blocks and leave out the last 128 frames.
    const uint64_t blocks = static_cast<uint64_t>(o.seconds * rate) / client.framesPerBlock();
    // A false result is taken as an interruption: the second half is skipped, but the teardown,
    // the table and the files still follow.
    bool complete = s.runClient(client, onBlock, blocks / 2, !json, true);

    // Halfway: MIDI out from the application and from the audio driver, MIDI in and an event
    // from the device.
    const std::vector<uint8_t> appMidi = {0x90, 0x3C, 0x64}, driverMidi = {0xF8},
                               deviceMidi = {0xB0, 0x07, 0x64};
    // Sent between the halves, so the messages have the second half of the run to arrive while
    // audio is streaming.
    if (complete) {
        say("MIDI and events: note on from the application, clock from the audio driver, a controller and an "
            "event "
            "from the device");
        sendMidi(s.channel(), 0, appMidi);
        standin->sendMIDI(0, driverMidi.data(), static_cast<ULONG>(driverMidi.size()));
        if (!s.model().injectMidiInput(0, deviceMidi) ||
            !s.model().injectEvent(kEventControlChanged, std::vector<uint8_t>{0x03, 0x40}))
            throw ToolError("demo", "the device model could not send MIDI input or an event");
        s.injectDeviceMessages();
        // The subtraction gives an odd block to this half: 937 blocks run as 468 and 469.
        complete = s.runClient(client, onBlock, blocks - blocks / 2, !json, true);
    }
    // These figures are taken while the client is still attached, so nothing the teardown causes
    // can enter them.
    const korvaclient::RunStats runStats = client.stats();
    tStreamingStatus status{};
    Session::check(s.device().getStatus(status), "reading the status");
    const DpcStatistics dpc = dpcStatistics(s.device());
    dpcControl(s.device(), IOCTL_DPC_LATENCY_STOP, "stopping the DPC latency monitor");
    std::vector<ReceivedEvent> received = events->poll();
    events.reset();
    // Undoes the setup in reverse: detach, unregister, then destroy the object.
    Session::check(client.detach(), "detaching the application client");
    Session::check(client.unregisterClient(), "unregistering the application client");
    pClient.reset();
    standin->registerStream(0);
    // Collects what was recorded since the last block, so the final counts include it.
    drainStandin();
    korvastandin::tMidiInMessage midiIn{};
    // Tells only whether a message arrived; its bytes are not compared, unlike those the
    // application received.
    const bool standinGotMidi = standin->takeMidiIn(&midiIn);
    wav.finish();

    // Round trip of the impulses on channel 2.
    std::vector<int64_t> delays;
    // Pairs each impulse with the first one seen at or after it, if less than a period later: sent
    // at 12000 and seen at 12300 gives 300. An impulse whose return falls past the end of the run
    // adds no delay, and a round trip of a full period or more cannot be told.
    for (uint64_t t : sent) {
        auto it = std::lower_bound(seen.begin(), seen.end(), t);
        if (it != seen.end() && *it < t + period) delays.push_back(static_cast<int64_t>(*it - t));
    }
    // With no returned impulse this is false, so silence on the loop fails the row instead of
    // passing as steady.
    const bool steady = !delays.empty() &&
                        std::all_of(delays.begin(), delays.end(), [&](int64_t d) { return d == delays[0]; });
    // -1 stands for no measurement; the row then fails through steady, and the difference from the
    // reported latency has no meaning.
    const int64_t measured = delays.empty() ? -1 : delays.front();
    // Widening the first operand makes the sum 64-bit, so it cannot wrap and can be subtracted
    // with a sign.
    const int64_t reported = int64_t(st.latency.m_nInputLatency) + st.latency.m_nOutputLatency;

    // Joins the messages into one byte string, so the comparison does not depend on how the bytes
    // were split among them.
    std::vector<uint8_t> deviceGot;
    for (const korvasim::MidiOutMessage& m : s.model().midiOut())
        deviceGot.insert(deviceGot.end(), m.bytes.begin(), m.bytes.end());
    bool appGotMidi = false, appGotEvent = false;
    for (const ReceivedEvent& e : received) {
        // The MIDI bytes start at payload byte 2. The size is tested first, so the comparison
        // stays inside the payload: three MIDI bytes need a payload of five.
        if (e.code == kEventMidiInput && e.payload.size() == 2 + deviceMidi.size() &&
            std::equal(deviceMidi.begin(), deviceMidi.end(), e.payload.begin() + 2))
            appGotMidi = true;
        if (e.code == kEventControlChanged) appGotEvent = true;
    }
    // The expected bytes follow the order of sending, the application's first: 90 3C 64, then F8.
    std::vector<uint8_t> wantOut = appMidi;
    wantOut.insert(wantOut.end(), driverMidi.begin(), driverMidi.end());
    // Refers to counters inside the model, so the rows that use them are built before the session
    // is closed.
    const korvasim::AudioCounters& dc = s.model().audio().counters();
    const SessionProblems problems = s.problems();

    char latency[160];
    // With 300 frames measured and 100 + 150 = 250 reported, the text shows +50, which is 1.04 ms
    // at 48000 Hz.
    std::snprintf(latency, sizeof latency, "%lld frames measured, %u + %u = %lld reported (%+lld, %.2f ms)",
                  static_cast<long long>(measured), st.latency.m_nInputLatency, st.latency.m_nOutputLatency,
                  static_cast<long long>(reported), static_cast<long long>(measured - reported),
                  double(measured - reported) * 1000.0 / rate);
    // Each row pairs its display text with its pass rule. The round trip passes on steadiness
    // alone; a measured delay above the reported one only adds a warning.
    std::vector<Row> rows = {
        {"firmware",
         s.userFirmware() ? "uploaded from " + o.session.firmware + ", device re-enumerated"
         : s.uploaded()   ? "uploaded, device re-enumerated"
                          : "current, no upload",
         true},
        {"input errors", std::to_string(status.m_nInputErrors), status.m_nInputErrors == 0},
        {"output errors", std::to_string(status.m_nOutputErrors), status.m_nOutputErrors == 0},
        {"input data errors", std::to_string(status.m_nInputDataErrors), status.m_nInputDataErrors == 0},
        {"client underruns", std::to_string(status.m_nClientUnderruns), status.m_nClientUnderruns == 0},
        {"blocks lost by the client", std::to_string(runStats.m_nLostBlocks), runStats.m_nLostBlocks == 0},
        {"device input lost", std::to_string(dc.inputFramesLost), dc.inputFramesLost == 0},
        {"device output missing/overrun/marker",
         std::to_string(dc.outputMissingFrames) + "/" + std::to_string(dc.outputOverrunFrames) + "/" +
             std::to_string(dc.outputMarkerErrors),
         dc.outputMissingFrames == 0 && dc.outputOverrunFrames == 0 && dc.outputMarkerErrors == 0},
        {"round trip", latency, steady,
         steady && measured > reported ? "the driver under-reports its latency" : std::string()},
        {"audio driver's tone back",
         std::to_string(standinHeard) + " of " + std::to_string(standinRecorded) + " frames",
         standinHeard > 0},
        {"MIDI to the device", hexText(deviceGot.data(), deviceGot.size()), deviceGot == wantOut},
        {"MIDI from the device",
         std::string(appGotMidi ? "application" : "-") + ", " + (standinGotMidi ? "audio driver" : "-"),
         appGotMidi && standinGotMidi},
        {"events", std::to_string(received.size()) + " received", appGotEvent},
        {"DPC latency", std::to_string(dpc.maxLatencyUs) + " us maximum", dpc.maxLatencyUs >= 0},
        {"verifier findings", std::to_string(problems.verifierViolations), problems.verifierViolations == 0},
    };
    // Starts from complete, so an interrupted run is reported as not ok even when every row
    // passed.
    bool ok = complete;
    for (const Row& r : rows) ok = ok && r.ok;

    // Closed ahead of the report, so the files are written before their names are listed.
    s.close();  // writes the trace and the timeline
    const std::vector<std::string> files = {wavPath, o.session.trace, o.session.timeline};
    if (json) {
        nlohmann::json table = nlohmann::json::object();
        for (const Row& r : rows) {
            table[r.what] = {{"value", r.value}, {"ok", r.ok}};
            if (!r.warning.empty()) table[r.what]["warning"] = r.warning;
        }
        // Repeats key figures as numbers, since the table holds its values as display text.
        // measured_frames is -1 when no impulse returned.
        printJson({{"ok", ok},
                   {"input_errors", status.m_nInputErrors},
                   {"output_errors", status.m_nOutputErrors},
                   {"input_data_errors", status.m_nInputDataErrors},
                   {"client_underruns", status.m_nClientUnderruns},
                   {"measured_frames", measured},
                   {"difference_frames", measured - reported},
                   {"difference_ms", double(measured - reported) * 1000.0 / rate},
                   {"under_reported", steady && measured > reported},
                   {"reported_input", st.latency.m_nInputLatency},
                   {"reported_output", st.latency.m_nOutputLatency},
                   {"dpc_max_latency_us", dpc.maxLatencyUs},
                   {"table", table},
                   {"files", files}});
    } else {
        std::printf("\n%-38s %s\n", "", "korva demo: status");
        // A failed check is shown as FAIL even if it also carries a warning.
        for (const Row& r : rows)
            std::printf("  %-4s %-36s %s%s\n",
                        !r.ok               ? "FAIL"
                        : r.warning.empty() ? "ok"
                                            : "WARN",
                        r.what.c_str(), r.value.c_str(), r.warning.empty() ? "" : ("; " + r.warning).c_str());
        std::printf(
            "\nfiles:\n  %s  (what the application recorded, inputs %s; channel 2 carries the "
            "application's impulses, channel 3 the audio driver's 2 kHz tone)\n"
            "  %s  (USB traffic: wireshark or tshark -r)\n  %s  (timeline: ui.perfetto.dev or "
            "chrome://tracing)\n",
            wavPath.c_str(), legend(allSources).c_str(), o.session.trace.c_str(), o.session.timeline.c_str());
    }
    // Tested before ok, which is false for an interrupted run too; the other order would hide the
    // signal behind an ordinary failure.
    if (!complete) throw Interrupted(interruptRequested(), "interrupted; the files keep what was streamed");
    if (!ok) throw ToolError("demo", "not every check passed (see the table)");
}

}  // namespace

void addDemoCommand(CLI::App& app) {
    // CLI11 writes the parsed values through references into this object, and the callback's copy
    // of the pointer keeps it alive after this function returns.
    auto o = std::make_shared<DemoOptions>();
    CLI::App* c =
        app.add_subcommand("demo", "The whole system in one session, ending in a status table and files");
    c->add_option("--seconds", o->seconds, "How long to stream, virtual seconds");
    c->add_option("--out", o->out, "Folder for the recording, the USB trace and the timeline");
    addSessionOptions(c, o->session);
    c->callback([o] { runDemo(*o); });
}

}  // namespace korvatool
