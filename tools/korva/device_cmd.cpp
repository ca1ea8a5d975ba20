// korva device run: the simulated audio interface driven by a small built-in
// host, with input sources, clock drift and injected MIDI input and events;
// prints what the device sends on its control-in pipe and its stream counters.
// User mode, single thread.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "device/korvadevice.h"
#include "device/virtualclock.h"
#include "korva/commands.h"
#include "korva/deviceoptions.h"
#include "korva/fileio.h"
#include "korva/hostio.h"
#include "korva/interrupt.h"
#include "korva/progress.h"
#include "korva/wav.h"

#include "korva_samplerates.h"

#include "korva/controlmessages.h"

namespace korvatool {
namespace {

// Virtual time and the control-in pipe, as the bus would offer them.
class ToolPort : public simusb::Port {
  public:
    // Collects the device's packets in order of arrival until ControlLog::take empties the list;
    // the endpoint number is not kept.
    void queueBulkIn(uint8_t, simusb::Bytes packet) override { packets.push_back(std::move(packet)); }
    int64_t now() const override { return m_clock.now(); }
    uint32_t frameNumber() const override { return m_clock.frameNumber(); }
    void schedule(int64_t delay, std::function<void()> fn) override {
        m_clock.schedule(delay, std::move(fn));
    }
    // Does nothing: runDevice plugs in and configures the device once and does not follow a
    // restart.
    void reenumerate() override {}
    // Virtual time moves only through this call, so work the device has scheduled waits until
    // runDevice makes it.
    void run(int64_t duration) { m_clock.run(duration); }
    std::vector<simusb::Bytes> packets;

  private:
    korvasim::VirtualClock m_clock;
};

struct DeviceOptions {
    // Must be in the driver's rate table; rates a client may not request are accepted here too.
    unsigned rate = 48000;
    unsigned milliseconds = 1000;
    double driftPpm = 0;
    std::string format = "korva2";
    // CH=silence | CH=tone:FREQ[:AMP] | CH=wav:FILE[:FILECH] | CH=loopback[:OUTCH]
    std::vector<std::string> sources;
    std::vector<std::string> midi;    // PORT=HEX
    std::vector<std::string> events;  // CODE=HEX
    // Empty means that no recording is made.
    std::string capture;
    CommonOptions common;
};

// What the device sent on its control-in pipe: printed as it comes, or kept for --json.
class ControlLog {
  public:
    explicit ControlLog(bool keep) : m_bKeep(keep) {}
    // Handles the queued packets in order and then clears them, so each is reported once. The
    // bytes 0x90 and 0x3C become "90 3C".
    void take(ToolPort& port) {
        for (const simusb::Bytes& p : port.packets) {
            std::string line;
            // Exactly fits a space, two hex digits and the terminator.
            char byte[4];
            for (uint8_t b : p) {
                std::snprintf(byte, sizeof byte, "%s%02X", line.empty() ? "" : " ", b);
                line += byte;
            }
            if (m_bKeep)
                m_lines.push_back(line);
            else
                std::printf("control-in: %s\n", line.c_str());
        }
        port.packets.clear();
    }
    // Stays empty unless the log was made to keep its lines.
    const std::vector<std::string>& lines() const { return m_lines; }

  private:
    bool m_bKeep;
    std::vector<std::string> m_lines;
};

// Plays the USB host for the device model: each pass of the main loop is one millisecond, in which
// eight input packets are decoded and the frames encoded again as output for the next pass. It
// returns normally only after a full run with clean counters; otherwise it throws, after printing
// the figures if the stream itself ran to its end or was interrupted.
void runDevice(const DeviceOptions& o) {
    if (findSampleRate(o.rate) == nullptr)
        throw UsageError("--rate " + std::to_string(o.rate),
                         "the device runs " + sampleRatesText(false) + " Hz");
    if (o.milliseconds == 0 || o.milliseconds > 3'600'000)
        throw UsageError("--milliseconds", "must be 1 to 3600000");
    const int32_t drift = driftPpb(o.driftPpm);

    // Every option and file is checked before the device starts.
    std::vector<ChannelSource> sources;
    for (const std::string& s : o.sources) sources.push_back(parseSource(s, o.rate));
    // Each entry pairs a port or an event code with its bytes.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> midi, events;
    for (const std::string& m : o.midi) {
        const std::string option = "--midi-in " + m;
        const size_t eq = m.find('=');
        if (eq == std::string::npos) throw UsageError(option, "expected PORT=HEX");
        // The limit of 255 lets the number fit the uint8_t; whether the device has that port is
        // tested below against its configuration.
        midi.emplace_back(static_cast<uint8_t>(parseUnsigned(m.substr(0, eq), 255, option)),
                          parseHex(m.substr(eq + 1), option));
        if (midi.back().second.empty()) throw UsageError(option, "no MIDI bytes");
    }
    for (const std::string& e : o.events) {
        const std::string option = "--event " + e;
        const size_t eq = e.find('=');
        if (eq == std::string::npos) throw UsageError(option, "expected CODE=HEX");
        events.emplace_back(static_cast<uint8_t>(parseUnsigned(e.substr(0, eq), 255, option)),
                            parseHex(e.substr(eq + 1), option));
        if (events.back().first < 2 || events.back().first > 4 || events.back().second.size() > 511)
            throw UsageError(option, "events have codes 2, 3 and 4 and at most 511 bytes");
    }

    const std::map<std::string, simwire::Format> formats = {{"korva0", simwire::Format::Korva0},
                                                            {"korva2", simwire::Format::Korva2},
                                                            {"korva3", simwire::Format::Korva3},
                                                            {"pcm24", simwire::Format::PCM24}};
    // The enumerator's number goes to the driver's codec and into the streaming command, so
    // simwire::Format must number the formats as the driver does. The lookup would throw for an
    // unknown name, so the option's list of accepted names has to match this map.
    const ULONG wire = static_cast<ULONG>(formats.at(o.format));

    korvasim::DeviceConfig config;
    config.driftPpb = drift;
    config.wireFormat = formats.at(o.format);
    for (const auto& [p, bytes] : midi) {
        if (p >= config.midiInPorts) throw UsageError("--midi-in", "the device has one MIDI input port, 0");
    }
    // Both stay null without --capture. The stream writes through the file, so it is declared
    // second and destroyed first.
    std::unique_ptr<OutputFile> captureFile;
    std::unique_ptr<WavStream> capture;
    // The expected frame count is formed in 64 bits: an hour at 96000 Hz is 3600000 x 96000 =
    // 345600000000 before the division by 1000, far beyond 32 bits.
    if (!o.capture.empty()) {
        std::vector<std::string> inputs;
        for (const ChannelSource& s : sources)
            if (!s.wavPath.empty()) inputs.push_back(s.wavPath);
        captureFile = std::make_unique<OutputFile>(o.capture, inputs);
        // A stream's header gives the frames of the whole run.
        capture = std::make_unique<WavStream>(*captureFile, korvasim::kAudioChannels, o.rate,
                                              uint64_t{o.milliseconds} * o.rate / 1000);
    }

    korvasim::KorvaDevice dev(config);
    ToolPort port;
    ControlLog log(o.common.json);
    // Follows a host's order: attach, select configuration 1, then alternate setting 1 of
    // interface 0. The streaming command comes only after that.
    dev.plugged(port);
    dev.setConfiguration(1);
    dev.setInterface(0, 1);
    for (ChannelSource& setting : sources) applySource(dev.audio(), setting);
    // The report reads only counters of the output side, so its samples need not be stored during
    // runs of up to an hour.
    dev.audio().setKeepOutput(false);

    // The streaming command as the driver sends it.
    const tStreamFormat format = {o.rate, wire, korvasim::kAudioChannels, korvasim::kAudioChannels};
    UCHAR command[QV::Korva::kStreamingCommandSize];
    if (!QV::Korva::buildStartStreamingCommand(format, command))
        throw ToolError("device",
                        "the driver has no streaming command for " + std::to_string(o.rate) + " Hz");
    dev.bulkOut(korvasim::KorvaDevice::kEpControlOut, simusb::Bytes(std::begin(command), std::end(command)));
    // 10000 clock units are one millisecond, the same step the main loop takes. It gives the
    // device time to react to the command before anything is injected.
    port.run(10000);
    // Emptied before the injections, so packets sent in reply to the command are logged ahead of
    // them.
    log.take(port);

    for (const auto& [p, bytes] : midi) {
        if (!dev.injectMidiInput(p, bytes)) throw ToolError("--midi-in", "the device did not send the bytes");
    }
    for (const auto& [code, bytes] : events) {
        if (!dev.injectEvent(code, bytes)) throw ToolError("--event", "the device did not send the event");
    }
    log.take(port);

    // The host: every IN microframe decoded by the driver's codec, the input sent back
    // as output one millisecond later with the same packet sizes.
    Ring in(4, 4096, "device"), out(4, 8192, "device");
    // Input is read one microframe at a time into a single packet, while output is prepared as
    // eight packets, a whole millisecond at once.
    Transfer inT(1, 1024), outT(8, 1024);
    std::vector<int32_t> captured;  // this millisecond's input, interleaved
    // Input packet sizes of the current millisecond, reused to lay out the output packets.
    std::vector<uint32_t> lengths(8, 0);
    // Stays false through the first millisecond, since nothing has been encoded yet; output starts
    // with the second.
    bool haveOutput = false;
    const int32_t silence[4] = {};
    out.push(silence, 4);  // the encoder reads one frame ahead of what it completes
    Progress progress(o.milliseconds);
    GracefulStop graceful;
    // Declared outside the loop because the count of completed milliseconds is needed for the
    // report and the interruption test.
    uint64_t ms = 0;
    // A stop request is looked at once per pass, so a run ends on a whole millisecond and never
    // between a packet and its bookkeeping.
    for (; ms < o.milliseconds && !interruptRequested(); ++ms) {
        for (uint64_t i = 0; i < 8; ++i) {
            const uint64_t uf = ms * 8 + i;
            // Eight microframes share one frame number: ms 5 with i 3 is microframe 43, in frame
            // 5.
            const uint32_t frame = static_cast<uint32_t>(uf / 8);
            // Sends packet i of what the previous pass encoded, before this microframe's input is
            // read.
            if (haveOutput) {
                auto* urb = outT.get().m_pUrb;
                dev.isoOut(korvasim::KorvaDevice::kEpAudioOut, frame, static_cast<uint8_t>(i),
                           {outT.bytes().data() + urb->IsoPacket[i].Offset, urb->IsoPacket[i].Length});
            }
            const size_t n = dev.isoIn(korvasim::KorvaDevice::kEpAudioIn, frame, static_cast<uint8_t>(i),
                                       {inT.bytes().data(), 1024});
            // The decoder takes the packet's size from here, so it must be set to the bytes just
            // received before decoding.
            inT.get().m_pUrb->IsoPacket[0].Length = static_cast<ULONG>(n);
            if (!QV::DRV::USBAudioFormat::decode(wire, 4, inT.get(), in.ring, nullptr))
                throw ToolError("device", "the driver's decoder refused the device's input");
            // Marks where this microframe's samples begin, so only the new frames are passed on to
            // the output ring.
            const size_t before = captured.size();
            in.drainInto(captured, 4);
            // Four samples make one frame, one for each channel.
            for (size_t f = before; f < captured.size(); f += 4) out.push(&captured[f], 4);
            lengths[i] = static_cast<uint32_t>(n);
        }
        auto* urb = outT.get().m_pUrb;
        ULONG at = 0;
        // Lays the packets back to back: lengths of 72, 84 and 72 bytes get offsets 0, 72 and 156.
        // The sum becomes the transfer's length.
        for (unsigned i = 0; i < 8; ++i) {
            urb->IsoPacket[i].Offset = at;
            urb->IsoPacket[i].Length = lengths[i];
            at += lengths[i];
        }
        urb->TransferBufferLength = at;
        // Packets of the input's sizes in the same format take as many frames as were decoded, so
        // the silent frame queued at the start stays in the ring as the encoder's lead.
        if (!QV::DRV::USBAudioFormat::encode(wire, 4, outT.get(), out.ring))
            throw ToolError("device", "the driver's encoder ran out of output");
        haveOutput = true;
        // Must precede the clear; captured holds samples, so a quarter of its size is the number
        // of frames.
        if (capture) capture->write(captured.data(), captured.size() / 4);
        captured.clear();
        // The clock advances after the millisecond's traffic, and whatever the device sends in
        // that step is logged before the next pass.
        port.run(10000);
        log.take(port);
        progress.at(ms + 1);
    }
    progress.done();
    // True only if the loop stopped early; a signal during the last millisecond does not turn a
    // full run into an interrupted one.
    const bool interrupted = ms < o.milliseconds;
    // Also done after an interruption, so the recording is completed with the frames it has.
    if (capture) capture->finish();

    // Clean: both directions carried frames and no counter shows a fault.
    const korvasim::AudioCounters& c = dev.audio().counters();
    const bool clean = dev.audio().clean() && c.inputFrames > 0 && c.outputFrames > 0;
    if (o.common.json) {
        // The milliseconds given here are those completed, which are fewer than requested after an
        // interruption.
        printJson({{"rate", o.rate},
                   {"milliseconds", ms},
                   {"drift_ppm", o.driftPpm},
                   {"control_in", log.lines()},
                   {"input_frames", c.inputFrames},
                   {"input_frames_lost", c.inputFramesLost},
                   {"output_frames", c.outputFrames},
                   {"output_marker_errors", c.outputMarkerErrors},
                   {"output_missing_frames", c.outputMissingFrames},
                   {"output_overrun_frames", c.outputOverrunFrames},
                   {"clean", clean}});
    } else {
        std::printf("input frames: %llu lost: %llu\n", static_cast<unsigned long long>(c.inputFrames),
                    static_cast<unsigned long long>(c.inputFramesLost));
        std::printf("output frames: %llu marker errors: %llu missing: %llu overrun: %llu\n",
                    static_cast<unsigned long long>(c.outputFrames),
                    static_cast<unsigned long long>(c.outputMarkerErrors),
                    static_cast<unsigned long long>(c.outputMissingFrames),
                    static_cast<unsigned long long>(c.outputOverrunFrames));
        std::printf("clean: %s\n", clean ? "yes" : "no");
    }
    // Comes before the clean test, so a run cut short is reported as interrupted whatever its
    // counters say.
    if (interrupted) {
        throw Interrupted(interruptRequested(),
                          "interrupted after " + std::to_string(ms) + " ms" +
                              (capture ? "; " + o.capture + " keeps the " +
                                             std::to_string(capture->frames()) + " frames streamed"
                                       : std::string()));
    }
    // Missing output gets its own message because the fault counters alone need not show it.
    if (!clean) {
        throw ToolError("device run", c.outputFrames == 0 ? "not clean: no output reached the device"
                                                          : "not clean: see the counters above");
    }
}

}  // namespace

void addDeviceCommands(CLI::App& app) {
    CLI::App* device = app.add_subcommand("device", "Run the simulated audio interface");
    // Makes "device" without a subcommand a usage error.
    device->require_subcommand(1);
    // Shared with the callback, because parsing and the run happen after this function has
    // returned.
    auto o = std::make_shared<DeviceOptions>();
    CLI::App* run = device->add_subcommand(
        "run", "Stream with a built-in host, inject MIDI input and events, print what the device sends");
    run->add_option("--rate", o->rate, "Sample rate in Hz: " + sampleRatesText(false));
    run->add_option("--milliseconds", o->milliseconds, "How long to stream, 1 to 3600000");
    run->add_option("--drift-ppm", o->driftPpm, "Device clock against the bus in ppm, -1000 to 1000");
    // These names must stay the same as the keys of the format map in runDevice.
    run->add_option("--format", o->format, "The device's wire format: korva0, korva2, korva3 or pcm24")
        ->check(CLI::IsMember({"korva0", "korva2", "korva3", "pcm24"}))
        ->capture_default_str();
    run->add_option("--source", o->sources,
                    "CH=silence|tone:FREQ[:AMP]|wav:FILE[:FILECH]|loopback[:OUTCH]; channels are numbered "
                    "from 0 (inputs and outputs 0-3); AMP is of full scale [0.5], FILECH [0]")
        ->default_str("silence");
    run->add_option("--midi-in", o->midi, "PORT=HEX: MIDI input the device sends (ports from 0)")
        ->default_str("none");
    run->add_option("--event", o->events, "CODE=HEX: an event (codes 2, 3, 4) the device sends")
        ->default_str("none");
    run->add_option("--capture", o->capture,
                    "WAV file (24-bit, 4 channels) of the input as the driver decodes it; written as the "
                    "run goes, kept on Ctrl-C");
    addCommonOptions(run, o->common);
    run->callback([o] { runDevice(*o); });
}

}  // namespace korvatool
