// korva wire encode | decode: between a 24-bit WAV file and a raw stream of
// isochronous transfers, in either direction. What the driver sends is made
// and read by the driver's codecs, what the device sends by the device's side
// of the wire format. User mode, single thread.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "korva/commands.h"
#include "korva/fileio.h"
#include "korva/hostio.h"
#include "korva/wav.h"
#include "korva_samplerates.h"

#include "wire/korvawire.h"

namespace korvatool {

namespace {

// Filled by the command line, one instance per subcommand. runEncode and runDecode take a copy, in
// which they replace the zeros that stand for "not given" before checkGeometry sees them.
struct WireOptions {
    std::string input;
    std::string output;
    std::string format;
    std::string direction = "out";
    unsigned channels = 0;    // 0: encode takes the WAV's count; decode needs it
    unsigned packetSize = 0;  // 0: six frames a packet
    unsigned packets = 8;     // per transfer
    unsigned rate = 0;        // decode: the WAV's rate, which the stream does not carry
    // Optional, so that leaving --frames out differs from giving 0, which runDecode refuses.
    std::optional<uint64_t> frames;
    CommonOptions common;
};

// The rates the device streams at: a stream is only ever at one of them.
std::set<unsigned> deviceRates() {
    std::set<unsigned> rates;
    for (const tSampleRate& rate : kSampleRates) rates.insert(rate.m_nSampleRate);
    return rates;
}

// The keys are also the values --format accepts, so at() finds every name that passed the parser.
// The enum values are cast to ULONG for the driver's codecs and must agree with the driver's own
// format numbers.
const std::map<std::string, simwire::Format> kFormats = {{"korva0", simwire::Format::Korva0},
                                                         {"korva2", simwire::Format::Korva2},
                                                         {"korva3", simwire::Format::Korva3},
                                                         {"pcm24", simwire::Format::PCM24}};

// Not the same split as carriesPairs: Korva3 carries channels in pairs but is checked here as an
// interleaved format, with whole frames in each packet.
bool isRowFormat(simwire::Format f) {
    return f == simwire::Format::Korva0 || f == simwire::Format::Korva2;
}

// Expects the packet size and channel count already resolved, since a 0 left in either is refused.
// The option ranges do not make this redundant: encode may take its channel count from the WAV
// file, and the default packet size is computed, so neither has passed the parser's checks.
void checkGeometry(const WireOptions& o, simwire::Format f) {
    if (o.channels < 2 || o.channels > 16)
        throw UsageError("--channels " + std::to_string(o.channels), "must be 2 to 16");
    const size_t fb = simwire::frameBytes(f, o.channels);
    const std::string size = "--packet-size " + std::to_string(o.packetSize);
    if (o.packetSize == 0 || o.packetSize > 1024) throw UsageError(size, "must be 1 to 1024 bytes");
    if (o.packets == 0 || o.packets > 1024) throw UsageError("--packets", "must be 1 to 1024");
    // Interleaved formats start a frame at every packet. The row formats return to their
    // start phase at every transfer, so a transfer that ends inside a frame would lose it.
    if (!isRowFormat(f) && o.packetSize % fb != 0)
        throw UsageError(size, "must be a multiple of the " + std::to_string(fb) + "-byte frame of " +
                                   o.format + " with " + channelsText(o.channels));
    // If a frame took 12 bytes, 3 packets of 20 bytes would pass here, because the 60-byte
    // transfer holds 5 whole frames, while an interleaved format would be refused for the 20-byte
    // packet.
    if (isRowFormat(f) && (size_t{o.packetSize} * o.packets) % fb != 0)
        throw UsageError(size, "a transfer (--packet-size x --packets) must hold whole " +
                                   std::to_string(fb) + "-byte frames");
}

// The Korva formats carry channels in pairs: an odd last channel has no place and comes back silent.
bool carriesPairs(simwire::Format f) {
    return f != simwire::Format::PCM24;
}

void runEncode(WireOptions o) {
    OutputFile out(o.output, {o.input});
    const simwire::Format f = kFormats.at(o.format);
    // Called without convert, so a file that is not 24-bit PCM is refused and the samples reach
    // the wire unscaled.
    const Wav wav = readWav(o.input);
    if (o.channels == 0) o.channels = wav.channels;
    // A 4-channel file with --channels 2 is refused, naming channels 2 to 3 as lost. Together with
    // the next check this leaves o.channels equal to the file's count, which the sample indexing
    // below relies on.
    if (o.channels < wav.channels)
        throw ToolError(o.input, "has " + channelsText(wav.channels) + ", not " + std::to_string(o.channels) +
                                     ": channels " + std::to_string(o.channels) + " to " +
                                     std::to_string(wav.channels - 1) + " (from 0) would be lost");
    // A 2-channel file with --channels 6 is refused, naming channels 2 to 5 as silent.
    if (o.channels > wav.channels)
        throw ToolError(o.input,
                        "has " + channelsText(wav.channels) + ", not " + std::to_string(o.channels) +
                            ": channel" + (o.channels - wav.channels > 1 ? "s " : " ") +
                            std::to_string(wav.channels) +
                            (o.channels - wav.channels > 1 ? " to " + std::to_string(o.channels - 1) : "") +
                            " (from 0) would be silent; add silent channels to the file");
    if (carriesPairs(f) && o.channels % 2 != 0)
        throw ToolError(o.input,
                        "has " + channelsText(wav.channels) + "; " + o.format +
                            " carries channels in pairs, so channel " + std::to_string(o.channels - 1) +
                            " (from 0) would be lost; add a silent channel to the file or use pcm24");
    if (wav.frames() == 0) throw ToolError(o.input, "holds no frames");
    // Six whole frames satisfy both multiple-of-a-frame rules whatever the packet count; the
    // 1024-byte limit can still refuse the result.
    if (o.packetSize == 0) o.packetSize = static_cast<unsigned>(6 * simwire::frameBytes(f, o.channels));
    checkGeometry(o, f);

    const size_t fb = simwire::frameBytes(f, o.channels);
    const size_t transferBytes = size_t{o.packetSize} * o.packets;
    // Two frames more than the transfer's bytes hold, as room for frames left open at its ends.
    // With 8 packets of six frames this is 48 + 2 = 50, and the ring below gets room for 104.
    const size_t perTransfer = transferBytes / fb + 2;
    std::vector<int32_t> silence(o.channels * (perTransfer + 2), 0);
    std::vector<uint8_t> stream;
    Transfer t(o.packets, o.packetSize);

    if (o.direction == "out") {
        // The driver's row encoders start a stream inside its first frame; a silent lead
        // frame, which the device drops, lets the file's first frame arrive whole.
        const uint64_t lead = isRowFormat(f) ? 1 : 0;
        // The lead frame counts as one to be consumed; without it in the total, the loop could
        // stop one frame before the end of the file.
        const uint64_t need = lead + wav.frames();
        Ring ring(o.channels, static_cast<ULONG>(2 * perTransfer + 4), o.output);
        uint64_t queued = 0, consumed = 0;
        while (consumed < need) {
            // Tops the ring up before each transfer so that the encoder does not run short. With a
            // lead of 1 and 100 file frames, queued 0 is silence, 1 to 100 are file frames 0 to
            // 99, and from 101 on silence fills the last transfer.
            while (ring.ring.available() < perTransfer) {
                const bool fromFile = queued >= lead && queued - lead < wav.frames();
                ring.push(fromFile ? &wav.samples[(queued - lead) * o.channels] : silence.data(), o.channels);
                ++queued;
            }
            // Taken after the ring is filled: the drop in available() across the call is how the
            // loop learns how many frames the encoder used.
            const ULONG before = ring.ring.available();
            if (!QV::DRV::USBAudioFormat::encode(static_cast<ULONG>(f), o.channels, t.get(), ring.ring))
                throw ToolError(o.input, "the driver's encoder refused a transfer");
            consumed += before - ring.ring.available();
            stream.insert(stream.end(), t.bytes().begin(), t.bytes().end());
        }
    } else {
        // One writer serves the whole stream, because a frame left open by one transfer is
        // finished in a later one.
        simwire::InputWriter writer(f, o.channels);
        std::vector<int32_t> window;
        uint64_t taken = 0;
        bool tail = false;  // one transfer after the last frame closes a frame left open
        while (!tail) {
            // Decided before the transfer is made, so the closing one is still written. If each
            // transfer took 48 frames, a 100-frame file would need three, reaching 144, and then
            // this fourth.
            tail = taken >= wav.frames();
            writer.beginTransfer();
            for (unsigned p = 0; p < o.packets; ++p) {
                // Each packet is offered perTransfer frames from the current position, zeros past
                // the end of the file. The writer uses only some of them, so the window is rebuilt
                // from taken for the next packet.
                window.clear();
                for (size_t i = 0; i < perTransfer; ++i) {
                    const uint64_t g = taken + i;
                    for (unsigned c = 0; c < o.channels; ++c)
                        window.push_back(g < wav.frames() ? wav.samples[g * o.channels + c] : 0);
                }
                // A view into the transfer's own buffer, so the writer fills the packet in place.
                std::span<uint8_t> packet(t.bytes().data() + size_t{p} * o.packetSize, o.packetSize);
                const simwire::InputWriter::Written w = writer.writePacket(packet, window);
                // The buffer is reused for each transfer, so a short packet would send bytes left
                // over from the previous one.
                if (w.bytes != o.packetSize)
                    throw ToolError(o.input, "the device's writer left a packet short");
                // Advances by what the writer reports, not by a fixed count, since a packet need
                // not hold whole frames in the row formats.
                taken += w.frames;
            }
            stream.insert(stream.end(), t.bytes().begin(), t.bytes().end());
        }
    }
    // Reached only when every transfer was made, so a refusal partway through does not write a
    // partial stream.
    writeFile(out, stream);
    if (o.common.json) {
        printJson(reportStream(o.output), {{"output", o.output},
                                           {"frames", wav.frames()},
                                           {"bytes", stream.size()},
                                           {"transfers", stream.size() / transferBytes}});
    } else {
        std::fprintf(reportStream(o.output), "%s: %zu frames, %s, %zu bytes in %zu transfers\n",
                     outputName(o.output).c_str(), wav.frames(), channelsText(o.channels).c_str(),
                     stream.size(), stream.size() / transferBytes);
    }
}

void runDecode(WireOptions o) {
    OutputFile out(o.output, {o.input});
    const simwire::Format f = kFormats.at(o.format);
    if (o.frames && *o.frames == 0) throw UsageError("--frames", "must be 1 or more (leave it out for all)");
    // Checked before the geometry, so an odd count is reported as a channel problem and not as a
    // packet size that does not fit.
    if (carriesPairs(f) && o.channels % 2 != 0)
        throw UsageError("--channels", o.format + " carries channels in pairs: 2, 4, ... 16");
    if (o.packetSize == 0) o.packetSize = static_cast<unsigned>(6 * simwire::frameBytes(f, o.channels));
    checkGeometry(o, f);
    const std::vector<uint8_t> stream = readFile(o.input, size_t{1} << 30, "wire stream this tool decodes");
    if (stream.empty()) throw ToolError(o.input, "is empty: no transfers to decode");
    const size_t transferBytes = size_t{o.packetSize} * o.packets;
    // The loops below step by whole transfers and read each in full, so a remainder would take
    // them past the end. With 2304-byte transfers, 5000 bytes leave 392 over and are refused.
    if (stream.size() % transferBytes != 0)
        throw ToolError(o.input, std::to_string(stream.size()) + " bytes is not a whole number of " +
                                     std::to_string(transferBytes) + "-byte transfers");

    Wav wav;
    wav.channels = o.channels;
    wav.rate = o.rate;
    Transfer t(o.packets, o.packetSize);
    if (o.direction == "out") {
        simwire::OutputParser parser(f, o.channels);
        // Errors are summed over the whole stream before it is refused, so the message gives the
        // total; one is enough to keep the WAV file from being written.
        uint64_t errors = 0;
        for (size_t at = 0; at < stream.size(); at += transferBytes) {
            parser.beginTransfer();
            for (size_t p = 0; p < o.packets; ++p) {
                errors +=
                    parser.parsePacket({stream.data() + at + p * o.packetSize, o.packetSize}, wav.samples)
                        .markerErrors;
            }
        }
        if (errors != 0) throw ToolError(o.input, std::to_string(errors) + " marker errors in the stream");
    } else {
        const size_t fb = simwire::frameBytes(f, o.channels);
        // Needs room for only one transfer and a few spare frames, because it is drained after
        // each decode: 48 frames a transfer give 52.
        Ring ring(o.channels, static_cast<ULONG>(transferBytes / fb + 4), o.input);
        for (size_t at = 0; at < stream.size(); at += transferBytes) {
            std::memcpy(t.bytes().data(), stream.data() + at, transferBytes);
            if (!QV::DRV::USBAudioFormat::decode(static_cast<ULONG>(f), o.channels, t.get(), ring.ring,
                                                 nullptr)) {
                char where[32];
                std::snprintf(where, sizeof where, "0x%zX", at);
                throw ToolError(o.input, std::string("marker mismatch in the transfer at offset ") + where);
            }
            ring.drainInto(wav.samples, o.channels);
        }
        // A Korva0 stream opens by completing the frame the device had open, which at the
        // start of a stream is silence that no file frame stands for.
        if (f == simwire::Format::Korva0 && !wav.samples.empty())
            wav.samples.erase(wav.samples.begin(), wav.samples.begin() + o.channels);
    }
    // Trims but does not pad. Encoding fills the last transfer with silence, so a 100-frame file
    // may decode to 144 frames, and --frames 100 brings back the original length.
    if (o.frames) {
        if (*o.frames > wav.frames())
            throw ToolError(o.input,
                            "holds " + std::to_string(wav.frames()) + " frames, fewer than --frames");
        wav.samples.resize(*o.frames * o.channels);
    }
    // Input that is not empty can still end here, for instance a Korva0 stream whose only frame
    // was the opening one dropped above.
    if (wav.frames() == 0) throw ToolError(o.input, "holds no whole frame");
    // This also commits the output, so the report below is printed only for a finished file.
    writeWav24(out, wav);
    if (o.common.json)
        printJson(reportStream(o.output), {{"output", o.output}, {"frames", wav.frames()}, {"rate", o.rate}});
    else
        std::fprintf(reportStream(o.output), "%s: %zu frames at %u Hz, %s\n", outputName(o.output).c_str(),
                     wav.frames(), o.rate, channelsText(o.channels).c_str());
}

// The options are bound by reference, so o must outlive the parsing; addWireCommands sees to that
// with shared pointers.
void addCommon(CLI::App* cmd, WireOptions& o) {
    std::vector<std::string> names;
    for (const auto& [name, format] : kFormats) names.push_back(name);
    cmd->add_option("--format", o.format, "Wire format")->required()->check(CLI::IsMember(names));
    cmd->add_option("--direction", o.direction, "out: what the driver sends; in: what the device sends")
        ->check(CLI::IsMember({"out", "in"}));
    // The default text is for the help only: packetSize stays 0 until the run functions compute
    // it. As the range starts at 1, a 0 there means the option was not given.
    cmd->add_option("--packet-size", o.packetSize, "Bytes per isochronous packet")
        ->check(CLI::Range(1u, 1024u))
        ->default_str("six frames");
    cmd->add_option("--packets", o.packets, "Packets per transfer")->check(CLI::Range(1u, 1024u));
    addCommonOptions(cmd, o.common);
}

}  // namespace

void addWireCommands(CLI::App& app) {
    CLI::App* wire =
        app.add_subcommand("wire", "Convert between 24-bit WAV files and isochronous wire streams");
    wire->require_subcommand(1);

    // Held by a shared pointer because parsing happens after this function returns; the copy
    // captured by the callback keeps the bound options alive until then.
    auto enc = std::make_shared<WireOptions>();
    CLI::App* e = wire->add_subcommand("encode", "WAV file to a raw stream of isochronous transfers");
    e->add_option("input", enc->input, "24-bit WAV file")->required();
    e->add_option("output", enc->output, "Raw stream to write (- for standard output)")->required();
    addCommon(e, *enc);
    e->add_option("--channels", enc->channels, "Channels on the wire, 2 to 16")
        ->check(CLI::Range(2u, 16u))
        ->default_str("the WAV's");
    e->callback([enc] { runEncode(*enc); });

    auto dec = std::make_shared<WireOptions>();
    CLI::App* d = wire->add_subcommand("decode", "Raw stream of isochronous transfers to a WAV file");
    d->add_option("input", dec->input, "Raw stream")->required();
    d->add_option("output", dec->output, "24-bit WAV file to write (- for standard output)")->required();
    addCommon(d, *dec);
    // The stream does not say how many channels it carries; a wrong count decodes as noise.
    d->add_option("--channels", dec->channels, "Channels on the wire, 2 to 16, as the stream was encoded")
        ->required()
        ->check(CLI::Range(2u, 16u));
    // Required because the rate cannot be recovered from the stream, and limited to the rates the
    // device can run at.
    d->add_option("--rate", dec->rate, "The stream's sample rate in Hz, written into the WAV file")
        ->required()
        ->check(CLI::IsMember(deviceRates()))
        ->default_str("");
    // Set through a function, so the optional stays empty unless the option is given.
    d->add_option_function<uint64_t>(
        "--frames", [dec](const uint64_t& n) { dec->frames = n; }, "Keep this many frames");
    d->callback([dec] { runDecode(*dec); });
}

}  // namespace korvatool
