// korva device run: the simulated audio interface driven by a small built-in
// host, with input sources, clock drift and injected MIDI input and events;
// prints what the device sends on its control-in pipe and its stream counters.
// User mode, single thread.
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

#include "device/korvadevice.h"
#include "device/virtualclock.h"
#include "korva/commands.h"
#include "korva/hostio.h"
#include "korva/wav.h"

namespace korvatool {
namespace {

// Virtual time and the control-in pipe, as the bus would offer them.
class ToolPort : public simusb::Port {
  public:
    void queueBulkIn(uint8_t, simusb::Bytes packet) override { packets.push_back(std::move(packet)); }
    int64_t now() const override { return m_clock.now(); }
    uint32_t frameNumber() const override { return m_clock.frameNumber(); }
    void schedule(int64_t delay, std::function<void()> fn) override {
        m_clock.schedule(delay, std::move(fn));
    }
    void reenumerate() override {}
    void run(int64_t duration) { m_clock.run(duration); }
    std::vector<simusb::Bytes> packets;

  private:
    korvasim::VirtualClock m_clock;
};

struct DeviceOptions {
    unsigned rate = 48000;
    unsigned milliseconds = 1000;
    int32_t driftPpb = 0;
    std::vector<std::string>
        sources;  // CH=silence | CH=tone:FREQ[:AMP] | CH=wav:FILE[:FILECH] | CH=loopback:OUT
    std::vector<std::string> midi;    // PORT=HEX
    std::vector<std::string> events;  // CODE=HEX
    std::string capture;
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) return out;
        at = next + 1;
    }
}

unsigned parseUnsigned(const std::string& text, unsigned max, const std::string& option) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || v > max)
        throw ToolError(option, "'" + text + "' is not a number up to " + std::to_string(max));
    return static_cast<unsigned>(v);
}

std::vector<uint8_t> parseHex(const std::string& text, const std::string& option) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ',') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw ToolError(option, "'" + text + "' is not hex bytes");
        digits.push_back(c);
    }
    if (digits.size() % 2 != 0) throw ToolError(option, "'" + text + "' has an odd number of hex digits");
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

void applySource(korvasim::AudioEngine& audio, const std::string& assignment) {
    const std::string option = "--source " + assignment;
    const size_t eq = assignment.find('=');
    if (eq == std::string::npos) throw ToolError(option, "expected CHANNEL=SOURCE");
    const unsigned channel = parseUnsigned(assignment.substr(0, eq), korvasim::kAudioChannels - 1, option);
    const std::vector<std::string> parts = split(assignment.substr(eq + 1), ':');
    const std::string& kind = parts[0];
    bool ok = false;
    if (kind == "silence" && parts.size() == 1) {
        ok = audio.setSource(channel, korvasim::InputSource::silence());
    } else if (kind == "tone" && (parts.size() == 2 || parts.size() == 3)) {
        const double frequency = std::strtod(parts[1].c_str(), nullptr);
        const double amplitude = parts.size() == 3 ? std::strtod(parts[2].c_str(), nullptr) : 0.5;
        ok = audio.setSource(channel, korvasim::InputSource::tone(frequency, amplitude));
    } else if (kind == "wav" && (parts.size() == 2 || parts.size() == 3)) {
        const unsigned fileChannel = parts.size() == 3 ? parseUnsigned(parts[2], 15, option) : 0;
        std::string error;
        if (!audio.loadWavSource(channel, parts[1], fileChannel, true, &error))
            throw ToolError(parts[1], error.substr(error.find(": ") + 2));
        ok = true;
    } else if (kind == "loopback" && parts.size() == 2) {
        ok = audio.setSource(channel, korvasim::InputSource::loopback(
                                          parseUnsigned(parts[1], korvasim::kAudioChannels - 1, option)));
    }
    if (!ok)
        throw ToolError(option,
                        "not silence, tone:FREQ[:AMP], wav:FILE[:CH] or loopback:OUTPUT with valid values");
}

void printPackets(ToolPort& port) {
    for (const simusb::Bytes& p : port.packets) {
        std::printf("control-in:");
        for (uint8_t b : p) std::printf(" %02X", b);
        std::printf("\n");
    }
    port.packets.clear();
}

void runDevice(const DeviceOptions& o) {
    const std::map<unsigned, uint8_t> codes = {{44100, 0}, {48000, 1}, {96000, 2}, {192000, 3}, {88200, 4}};
    if (!codes.count(o.rate))
        throw ToolError("--rate", std::to_string(o.rate) + " Hz is not a rate the device runs");
    if (o.milliseconds == 0 || o.milliseconds > 3'600'000)
        throw ToolError("--milliseconds", "must be 1 to 3600000");

    // Every option is checked before the device starts.
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> midi, events;
    for (const std::string& m : o.midi) {
        const std::string option = "--midi-in " + m;
        const size_t eq = m.find('=');
        if (eq == std::string::npos) throw ToolError(option, "expected PORT=HEX");
        midi.emplace_back(static_cast<uint8_t>(parseUnsigned(m.substr(0, eq), 255, option)),
                          parseHex(m.substr(eq + 1), option));
        if (midi.back().second.empty()) throw ToolError(option, "no MIDI bytes");
    }
    for (const std::string& e : o.events) {
        const std::string option = "--event " + e;
        const size_t eq = e.find('=');
        if (eq == std::string::npos) throw ToolError(option, "expected CODE=HEX");
        events.emplace_back(static_cast<uint8_t>(parseUnsigned(e.substr(0, eq), 255, option)),
                            parseHex(e.substr(eq + 1), option));
        if (events.back().first < 2 || events.back().first > 4 || events.back().second.size() > 511)
            throw ToolError(option, "events have codes 2, 3 and 4 and at most 511 bytes");
    }

    korvasim::DeviceConfig config;
    config.driftPpb = o.driftPpb;
    for (const auto& [p, bytes] : midi) {
        if (p >= config.midiInPorts)
            throw ToolError("--midi-in", "the device has no input port " + std::to_string(p));
    }
    korvasim::KorvaDevice dev(config);
    ToolPort port;
    dev.plugged(port);
    dev.setConfiguration(1);
    dev.setInterface(0, 1);
    for (const std::string& s : o.sources) applySource(dev.audio(), s);
    dev.audio().setKeepOutput(false);

    // The streaming command as the driver sends it: 4 bytes x 4 channels x k.
    const unsigned k = o.rate <= 48000 ? 7 : o.rate == 88200 ? 13 : o.rate == 96000 ? 14 : 27;
    const uint16_t packetSize = static_cast<uint16_t>(16 * k);
    dev.bulkOut(korvasim::KorvaDevice::kEpControlOut,
                simusb::Bytes{0x09, codes.at(o.rate), 0x02, static_cast<uint8_t>(packetSize),
                              static_cast<uint8_t>(packetSize >> 8), 0x01});
    port.run(10000);
    printPackets(port);

    for (const auto& [p, bytes] : midi) (void)dev.injectMidiInput(p, bytes);
    for (const auto& [code, bytes] : events) (void)dev.injectEvent(code, bytes);
    printPackets(port);

    // The host: every IN microframe decoded by the driver's codec, the input sent back
    // as output one millisecond later with the same packet sizes.
    Ring in(4, 4096, "--capture"), out(4, 8192, "--capture");
    Transfer inT(1, 1024), outT(8, 1024);
    std::vector<int32_t> captured;
    std::vector<uint32_t> lengths(8, 0);
    bool haveOutput = false;
    const int32_t silence[4] = {};
    out.push(silence, 4);  // the encoder reads one frame ahead of what it completes
    for (uint64_t ms = 0; ms < o.milliseconds; ++ms) {
        for (uint64_t i = 0; i < 8; ++i) {
            const uint64_t uf = ms * 8 + i;
            const uint32_t frame = static_cast<uint32_t>(uf / 8);
            if (haveOutput) {
                auto* urb = outT.get().m_pUrb;
                dev.isoOut(korvasim::KorvaDevice::kEpAudioOut, frame, static_cast<uint8_t>(i),
                           {outT.bytes().data() + urb->IsoPacket[i].Offset, urb->IsoPacket[i].Length});
            }
            const size_t n = dev.isoIn(korvasim::KorvaDevice::kEpAudioIn, frame, static_cast<uint8_t>(i),
                                       {inT.bytes().data(), 1024});
            inT.get().m_pUrb->IsoPacket[0].Length = static_cast<ULONG>(n);
            if (!QV::DRV::USBAudioFormat::decodeKorva2(4, inT.get(), in.ring, nullptr))
                throw ToolError("device", "the driver's decoder refused the device's input");
            const size_t before = captured.size();
            in.drainInto(captured, 4);
            for (size_t f = before; f < captured.size(); f += 4) out.push(&captured[f], 4);
            lengths[i] = static_cast<uint32_t>(n);
        }
        auto* urb = outT.get().m_pUrb;
        ULONG at = 0;
        for (unsigned i = 0; i < 8; ++i) {
            urb->IsoPacket[i].Offset = at;
            urb->IsoPacket[i].Length = lengths[i];
            at += lengths[i];
        }
        urb->TransferBufferLength = at;
        if (!QV::DRV::USBAudioFormat::encodeKorva2(4, outT.get(), out.ring))
            throw ToolError("device", "the driver's encoder ran out of output");
        haveOutput = true;
        if (o.capture.empty()) captured.clear();  // only a capture keeps the input
        port.run(10000);
        printPackets(port);
    }

    const korvasim::AudioCounters& c = dev.audio().counters();
    std::printf("input frames: %llu lost: %llu\n", static_cast<unsigned long long>(c.inputFrames),
                static_cast<unsigned long long>(c.inputFramesLost));
    std::printf("output frames: %llu marker errors: %llu missing: %llu overrun: %llu\n",
                static_cast<unsigned long long>(c.outputFrames),
                static_cast<unsigned long long>(c.outputMarkerErrors),
                static_cast<unsigned long long>(c.outputMissingFrames),
                static_cast<unsigned long long>(c.outputOverrunFrames));
    std::printf("clean: %s\n", dev.audio().clean() ? "yes" : "no");
    if (!o.capture.empty()) {
        Wav wav;
        wav.channels = 4;
        wav.rate = o.rate;
        wav.samples = std::move(captured);
        writeWav24(o.capture, wav);
    }
}

}  // namespace

void addDeviceCommands(CLI::App& app) {
    CLI::App* device = app.add_subcommand("device", "Run the simulated audio interface");
    device->require_subcommand(1);
    auto o = std::make_shared<DeviceOptions>();
    CLI::App* run = device->add_subcommand(
        "run", "Stream with a built-in host, inject MIDI input and events, print what the device sends");
    run->add_option("--rate", o->rate, "Sample rate in Hz");
    run->add_option("--milliseconds", o->milliseconds, "How long to stream");
    run->add_option("--drift-ppb", o->driftPpb, "Device clock against the bus, parts per billion");
    run->add_option("--source", o->sources, "CHANNEL=silence|tone:FREQ[:AMP]|wav:FILE[:CH]|loopback:OUTPUT");
    run->add_option("--midi-in", o->midi, "PORT=HEX: MIDI input the device sends");
    run->add_option("--event", o->events, "CODE=HEX: an event (codes 2, 3, 4) the device sends");
    run->add_option("--capture", o->capture, "24-bit WAV file of the input as the driver decodes it");
    run->callback([o] { runDevice(*o); });
}

}  // namespace korvatool
