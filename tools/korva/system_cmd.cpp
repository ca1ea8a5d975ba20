// korva info, settings, status, midi, events and dpc: one job each on a freshly booted
// simulated machine, through the client library and the driver's controls. User mode, the
// machine's thread.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "korva/commands.h"
#include "korva/driverio.h"
#include "korva/interrupt.h"
#include "korva/session.h"
#include "korva_usbaccess.h"
#include "korva_samplerates.h"

namespace korvatool {
namespace {

using kmachine::kMillisecond;
using kmachine::kSecond;

// A descriptor through the driver's USB access control; empty when the device has none.
std::vector<uint8_t> descriptor(korvaclient::Device& d, uint8_t type, uint8_t index, uint16_t language = 0) {
    // The type is the USB standard's: the callers use 1 for the device, 2 for the configuration
    // and 3 for a string. The language matters for strings only.
    tDescriptorRequest r{eUsbRecipientDevice, type, index, language};
    std::vector<uint8_t> out(512);
    uint32_t n = 0;
    if (!d.control(IOCTL_USB_GET_DESCRIPTOR, &r, sizeof r, out.data(), static_cast<uint32_t>(out.size()), &n)
             .ok())
        return {};
    // Cut to what the driver returned, so callers can judge by size() how much they may read. A
    // refused request gives an empty vector, the same as a device without this descriptor.
    out.resize(n);
    return out;
}

std::string stringDescriptor(korvaclient::Device& d, uint8_t index) {
    // In USB, index 0 in a descriptor means that there is no such string.
    if (index == 0) return {};
    std::vector<uint8_t> b = descriptor(d, 3, index, 0x0409);
    std::string s;
    // The text is UTF-16, low byte first, after a length byte and a type byte. For 06 03 4B 00 6F
    // 00 the loop takes i = 2 and 4 and gives "Ko", then stops at the length 6. The size test
    // comes first, so an empty vector never has b[0] read. Units outside ASCII become '?'.
    for (size_t i = 2; i + 1 < b.size() && i < b[0]; i += 2)
        s += b[i + 1] == 0 && b[i] < 0x80 ? char(b[i]) : '?';
    return s;
}

// Pads with zeros to four digits: 0x81 gives "0081", from which runInfo() takes the last two for
// an endpoint address.
std::string hex4(unsigned v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04X", v);
    return t;
}

struct InfoOptions {
    SessionOptions session;
};

void runInfo(const InfoOptions& o) {
    Session s(o.session);
    korvaclient::Device& d = s.device();
    // A USB device descriptor has 18 bytes. The size is checked before any field is taken, which
    // covers every offset read below, the highest being 15.
    const std::vector<uint8_t> dev = descriptor(d, 1, 0);
    if (dev.size() < 18)
        throw ToolError("device descriptor", "the driver returned " + std::to_string(dev.size()) + " bytes");
    // Two-byte fields come low byte first: 34 12 is 0x1234.
    const unsigned vid = dev[8] | dev[9] << 8, pid = dev[10] | dev[11] << 8, release = dev[12] | dev[13] << 8;
    const std::string manufacturer = stringDescriptor(d, dev[14]), product = stringDescriptor(d, dev[15]);
    const std::vector<uint8_t> config = descriptor(d, 2, 0);
    std::vector<std::string> endpoints;
    // Walks the configuration from descriptor to descriptor: each starts with its own length, then
    // its type. A length below 2 ends the walk, since 0 would keep i in place forever.
    for (size_t i = 0; i + 1 < config.size() && config[i] >= 2; i += config[i]) {
        // Type 5 is an endpoint: address at offset 2, transfer type in the low two bits of offset
        // 3, packet size at 4 and 5. 07 05 81 01 20 01 01 gives "0x81 isochronous 288", as 0x20 +
        // 0x100 = 288. The mask 7 keeps the size's upper three bits and drops the bits above it,
        // which are not part of the size.
        if (config[i + 1] == 5 && i + 6 < config.size()) {
            static const char* kinds[] = {"control", "isochronous", "bulk", "interrupt"};
            endpoints.push_back(std::string("0x") + hex4(config[i + 2]).substr(2) + " " +
                                kinds[config[i + 3] & 3] + " " +
                                std::to_string(config[i + 4] | (config[i + 5] & 7) << 8));
        }
    }
    // The reply's length is not taken for granted: each field below is read only if the reply
    // reaches it, and otherwise counts as 0.
    const std::vector<uint8_t> features = sendCommand(s.channel(), {0x01});
    tDriverInfo driver{};
    uint32_t n = 0;
    Session::check(d.control(IOCTL_GET_DRIVER_INFO, nullptr, 0, &driver, sizeof driver, &n),
                   "driver information");
    const tDeviceInfo info = deviceInfo(s.channel());
    const auto [childId, childText] = s.childDevice();
    const unsigned midiOut = features.size() > 12 ? features[12] : 0,
                   midiIn = features.size() > 13 ? features[13] : 0;
    // The release is in bytes 2 and 3, low byte first.
    const unsigned firmware = features.size() > 3 ? features[2] | features[3] << 8 : 0;
    if (o.session.common.json) {
        // "release" comes from the descriptor read just now and "release_before" from the
        // session's record at plug-in, so the two differ when an upload changed it.
        // "firmware_file" is null unless the user supplied a file.
        printJson({{"serial", info.m_szSerialNumber},
                   {"release", hex4(release)},
                   {"release_before", hex4(s.releaseAtPlug())},
                   {"uploaded", s.uploaded()},
                   {"firmware_file",
                    s.userFirmware() ? nlohmann::json(o.session.firmware) : nlohmann::json(nullptr)},
                   {"vendor_id", hex4(vid)},
                   {"product_id", hex4(pid)},
                   {"manufacturer", manufacturer},
                   {"product", product},
                   {"endpoints", endpoints},
                   {"features", hexText(features.data(), features.size())},
                   {"firmware_release", hex4(firmware)},
                   {"midi_out_ports", midiOut},
                   {"midi_in_ports", midiIn},
                   {"driver_version",
                    std::to_string(driver.m_nVersionMajor) + "." + std::to_string(driver.m_nVersionMinor)},
                   {"child_device", childId},
                   {"child_description", childText}});
    } else {
        // The product string usually begins with the maker's name already.
        const std::string name = product.rfind(manufacturer, 0) == 0
                                     ? product
                                     : manufacturer + (manufacturer.empty() ? "" : " ") + product;
        // With manufacturer "Maker", a product "Maker One" is printed as it is, while "One"
        // becomes "Maker One". An empty manufacturer matches at position 0, so the product stands
        // alone without a leading space.
        std::printf("device: %s, VID %s PID %s\n", name.c_str(), hex4(vid).c_str(), hex4(pid).c_str());
        std::printf("serial: %s\n", info.m_szSerialNumber);
        std::printf("release: %s at plug-in, %s now (%s)\n", hex4(s.releaseAtPlug()).c_str(),
                    hex4(release).c_str(),
                    s.userFirmware() ? ("uploaded from " + o.session.firmware).c_str()
                    : s.uploaded()   ? "the driver uploaded its firmware"
                                     : "no upload needed");
        for (const std::string& e : endpoints) std::printf("endpoint: %s\n", e.c_str());
        std::printf("features: %s (firmware %s, MIDI out %u, MIDI in %u)\n",
                    hexText(features.data(), features.size()).c_str(), hex4(firmware).c_str(), midiOut,
                    midiIn);
        std::printf("driver: version %u.%u\n", driver.m_nVersionMajor, driver.m_nVersionMinor);
        std::printf("child device: %s (%s)\n", childId.c_str(), childText.c_str());
    }
    s.close();
}

// The highest preset index the driver's buffer-size control takes; every rate has at least 11.
constexpr int kMaxPreset = 10;

struct SettingsOptions {
    SessionOptions session;
    StreamRequest request;
};

void printSettings(const StreamSettings& st, bool json) {
    if (json) {
        // The preset index is given raw here. For a custom size it is the value of
        // kCustomBufferSize, which the text output replaces with the word "custom".
        printJson({{"rate", st.latency.m_nSampleRate},
                   {"buffer_size", st.preset.m_nBufferSize},
                   {"preset", st.preset.m_nPresetIndex},
                   {"transfer_ms", st.preset.m_nUSBBufferMS},
                   {"reported_input", st.latency.m_nInputLatency},
                   {"reported_output", st.latency.m_nOutputLatency}});
        return;
    }
    const std::string preset = st.preset.m_nPresetIndex == kCustomBufferSize
                                   ? "custom"
                                   : "preset " + std::to_string(st.preset.m_nPresetIndex);
    std::printf("rate: %u Hz\nbuffer size: %u frames (%s)\ntransfer: %u ms\n", st.latency.m_nSampleRate,
                st.preset.m_nBufferSize, preset.c_str(), st.preset.m_nUSBBufferMS);
    std::printf("reported latency: input %u frames, output %u frames\n", st.latency.m_nInputLatency,
                st.latency.m_nOutputLatency);
}

// Takes the options by value because it changes its own copy before the session is made from it.
void runSettings(SettingsOptions o) {
    // Checked before the session exists, so a wrong option is reported without booting a machine.
    o.request.validate();
    o.session.keepSettings = true;
    Session s(o.session);
    applyStreamSettings(s, o.request);
    // The settings are read again after the change, so the output shows what is in force, which
    // can differ from what was asked. With no option given this just prints the present ones.
    printSettings(s.settings(), o.session.common.json);
    s.close();
}

void runStatus(const InfoOptions& o) {
    Session s(o.session);
    tStreamingStatus st{};
    Session::check(s.device().getStatus(st), "reading the status");
    static const char* states[] = {"stopped", "streaming", "halted"};
    // The state is tested against the table's three entries before it is used as an index.
    const char* state = st.m_nState < 3 ? states[st.m_nState] : "unknown";
    if (o.session.common.json) {
        printJson({{"state", state},
                   {"clients", st.m_nNumClients},
                   {"input_errors", st.m_nInputErrors},
                   {"output_errors", st.m_nOutputErrors},
                   {"input_data_errors", st.m_nInputDataErrors},
                   {"client_underruns", st.m_nClientUnderruns}});
    } else {
        std::printf("streaming: %s\nclients: %u\n", state, st.m_nNumClients);
        std::printf("input errors: %u\noutput errors: %u\ninput data errors: %u\nclient underruns: %u\n",
                    st.m_nInputErrors, st.m_nOutputErrors, st.m_nInputDataErrors, st.m_nClientUnderruns);
    }
    s.close();
}

// Shared by three commands: sending uses port and hex, while the MIDI monitor and the events
// command use seconds.
struct MidiOptions {
    SessionOptions session;
    unsigned port = 0;
    std::vector<std::string> hex;
    double seconds = 1;
};

kmachine::Time durationOf(double seconds, const char* option) {
    // Written as a negated comparison so that a NaN is refused too: it fails every comparison, and
    // "seconds <= 0" would let it through.
    if (!(seconds > 0) || seconds > 3600)
        throw UsageError(option, "must be above 0 and at most 3600 seconds");
    // Cut to whole milliseconds: 1.5 becomes 1500 ms, and 1.2345 becomes 1234 ms.
    return static_cast<kmachine::Time>(seconds * 1000) * kMillisecond;
}

void runMidiSend(const MidiOptions& o) {
    std::vector<uint8_t> bytes;
    // Each HEX argument is parsed by itself and the results are joined in order, so one message
    // may be spread over several arguments.
    for (const std::string& h : o.hex) {
        std::vector<uint8_t> b = parseHex(h, "HEX");
        bytes.insert(bytes.end(), b.begin(), b.end());
    }
    if (bytes.empty()) throw UsageError("HEX", "no MIDI bytes");
    // Guards the narrowing to a byte in the sendMidi() call. It needs no device, so it comes
    // before the session; the device's real port count can be checked only once the session is up.
    if (o.port > 255) throw UsageError("PORT", "must be 0 to 255");
    Session s(o.session);
    const std::vector<uint8_t> features = sendCommand(s.channel(), {0x01});
    const unsigned ports = features.size() > 12 ? features[12] : 0;
    // Ports count from 0: with 2 ports, 0 and 1 pass, and 2 is refused with "0 to 1". A device
    // without output ports refuses every number.
    if (o.port >= ports)
        throw UsageError("PORT " + std::to_string(o.port),
                         ports == 0 ? std::string("the device has no MIDI output port")
                         : ports == 1
                             ? std::string("the device has one MIDI output port, 0")
                             : "the device's MIDI output ports are 0 to " + std::to_string(ports - 1));
    sendMidi(s.channel(), static_cast<uint8_t>(o.port), bytes);
    // Virtual time has to pass for the bytes to travel to the simulated device; they are collected
    // only after these 5 ms.
    s.run(5 * kMillisecond);
    std::vector<uint8_t> arrived = s.midiReceived(o.port);
    if (o.session.common.json)
        printJson({{"port", o.port},
                   {"sent", hexText(bytes.data(), bytes.size())},
                   {"arrived", hexText(arrived.data(), arrived.size())}});
    else
        std::printf("port %u: sent %s; the device received %s\n", o.port,
                    hexText(bytes.data(), bytes.size()).c_str(),
                    arrived.empty() ? "nothing" : hexText(arrived.data(), arrived.size()).c_str());
    s.close();
    // Thrown after the result is printed and the session closed, so the user sees both byte
    // strings and the command still fails. The bytes must be equal and in the same order.
    if (arrived != bytes) throw ToolError("midi send", "the device did not receive the bytes as sent");
}

// Events (or MIDI input only) as a handle receives them for a while.
void runEventMonitor(const MidiOptions& o, bool midiOnly) {
    // Also checked before the session, so a bad duration costs no boot.
    const kmachine::Time duration = durationOf(o.seconds, "--seconds");
    Session s(o.session);
    // The reader is made before the device's messages are injected, so that it is there to receive
    // them from the first one on.
    auto reader = std::make_unique<EventReader>();
    s.injectDeviceMessages();
    // Times are the driver's arrival stamps (performance counter), from the start of listening.
    const int64_t start = s.performanceCounter();
    // Converts stamps to milliseconds. At a frequency of 10,000,000 per second there are 10,000
    // ticks per ms, so a stamp 25,000 after the start prints as 2.500 ms.
    const double ticksPerMs = static_cast<double>(s.performanceFrequency()) / 1000.0;
    nlohmann::json rows = nlohmann::json::array();
    // Empties the reader. Text rows are printed as they are taken, while JSON rows are collected,
    // so that the output is one document at the end.
    auto take = [&] {
        for (const ReceivedEvent& e : reader->poll()) {
            if (midiOnly && e.code != kEventMidiInput) continue;
            // An event without a stamp is given the counter's present value, which is the time it
            // was taken and not the time it arrived.
            const int64_t at = e.timestamp != 0 ? static_cast<int64_t>(e.timestamp) : s.performanceCounter();
            const double ms = static_cast<double>(at - start) / ticksPerMs;
            const std::string bytes = hexText(e.payload.data(), e.payload.size());
            if (o.session.common.json) {
                nlohmann::json row = {{"code", e.code}, {"time_ms", ms}, {"bytes", bytes}};
                // A MIDI input event's payload is the port, the length and the MIDI bytes.
                if (e.code == kEventMidiInput && e.payload.size() >= 2) {
                    // For the payload 00 03 90 3C 40 the port is 0 and the MIDI bytes are 90 3C
                    // 40. The length byte is skipped and not compared with the bytes that follow.
                    row["port"] = e.payload[0];
                    row["midi"] = hexText(e.payload.data() + 2, e.payload.size() - 2);
                }
                rows.push_back(row);
            } else if (midiOnly && e.payload.size() >= 2) {
                // A MIDI event with fewer than 2 payload bytes has no port to show and falls
                // through to the general form below.
                std::printf("%10.3f ms  port %u  %s\n", ms, e.payload[0],
                            hexText(e.payload.data() + 2, e.payload.size() - 2).c_str());
            } else {
                std::printf("%10.3f ms  code %u  %s\n", ms, e.code, bytes.c_str());
            }
        }
    };
    const bool complete = s.run(duration, {take}, true);
    // Once more after the run, for events that came in since the last poll.
    take();
    // The reader is let go while the session is still open, since it depends on the session's
    // device.
    reader.reset();
    if (o.session.common.json) printJson({{midiOnly ? "midi" : "events", rows}});
    s.close();
    // An interrupted run still prints what it gathered and closes the session; only then does it
    // report the interruption.
    if (!complete) throw Interrupted(interruptRequested(), "interrupted");
}

struct DpcOptions {
    SessionOptions session;
    double seconds = 3;
    unsigned injectUs = 0;
    unsigned jitterUs = 0;
};

void runDpc(const DpcOptions& o) {
    const kmachine::Time duration = durationOf(o.seconds, "--seconds");
    if (o.injectUs > 100000) throw UsageError("--inject-us", "must be 0 to 100000 microseconds");
    if (o.jitterUs > 100000) throw UsageError("--jitter-us", "must be 0 to 100000 microseconds");
    Session s(o.session);
    // Set before the monitor starts, so that its first window already measures the delayed DPCs.
    // With both values 0 the session's own setting is left alone.
    if (o.injectUs != 0 || o.jitterUs != 0) s.setDpcLatency(o.injectUs, o.jitterUs);
    dpcControl(s.device(), IOCTL_DPC_LATENCY_START, "starting the DPC latency monitor");
    // The monitor's windows begin one timer period after it starts and publish their maximum as
    // they end: a few milliseconds more let the last window of the run close, so that S seconds
    // show S windows (and one second is not all zeros).
    const bool complete = s.run(duration + 10 * kMillisecond, {}, true);
    // Read while the monitor is still running, before the stop request below.
    const DpcStatistics st = dpcStatistics(s.device());
    dpcControl(s.device(), IOCTL_DPC_LATENCY_STOP, "stopping the DPC latency monitor");
    if (o.session.common.json) {
        printJson({{"injected_us", o.injectUs},
                   {"jitter_us", o.jitterUs},
                   {"max_latency_us", st.maxLatencyUs},
                   {"window_max_us", st.windowMaxUs}});
    } else {
        // Shows the injected delay next to the measured maximum so the two can be compared. The
        // jitter appears only in the JSON output.
        std::printf("injected: %u us\nmeasured maximum: %lld us\nwindow maxima (1 s each, oldest first):",
                    o.injectUs, static_cast<long long>(st.maxLatencyUs));
        for (int64_t v : st.windowMaxUs) std::printf(" %lld", static_cast<long long>(v));
        std::printf("\n");
    }
    s.close();
    if (!complete) throw Interrupted(interruptRequested(), "interrupted");
}

}  // namespace

void checkRate(unsigned rate) {
    // Two ways to fail: the rate is not in the table, or it is there but marked as not
    // requestable. The message lists the rates that can be asked for.
    const tSampleRate* row = findSampleRate(rate);
    if (row == nullptr || !row->m_bRequestable)
        throw UsageError("--rate " + std::to_string(rate),
                         "the driver's rate control takes " + sampleRatesText(true) + " Hz");
}

void checkBufferSize(unsigned frames) {
    // Both ends are allowed: 32 and 65535 pass, 31 and 65536 do not.
    if (frames < 32 || frames > 65535)
        throw UsageError("--buffer-size " + std::to_string(frames),
                         "must be 32 to 65535 frames (the driver's limits)");
}

void checkTransferMs(unsigned ms) {
    if (ms < 1 || ms > 4)
        throw UsageError("--transfer-ms " + std::to_string(ms), "must be 1 to 4 (the driver's limits)");
}

void StreamRequest::validate() const {
    // Options that were not given are empty and pass unchecked, so an empty request is valid and
    // changes nothing.
    if (rate) checkRate(*rate);
    if (bufferSize) checkBufferSize(*bufferSize);
    if (transferMs) checkTransferMs(*transferMs);
    if (preset && (*preset < 0 || *preset > kMaxPreset))
        throw UsageError("--preset " + std::to_string(*preset),
                         "must be 0 to 10 (the presets the driver's buffer-size control takes)");
    // A preset and a custom size exclude each other because both set the preset index in
    // applyStreamSettings(). The transfer time goes with either.
    if (preset && bufferSize) throw UsageError("--preset", "give --buffer-size or --preset, not both");
}

void addStreamOptions(CLI::App* cmd, StreamRequest& r, bool shortForms) {
    const std::string group = "Stream settings";
    // A callback fills the optional, so it stays empty when the option is absent; that is how
    // "unchanged" is told from a value. The callbacks keep a reference to r, which must therefore
    // live until the command line is parsed. Ranges are left to validate().
    cmd->add_option_function<unsigned>(
           shortForms ? "-r,--rate" : "--rate", [&r](const unsigned& v) { r.rate = v; },
           "Sample rate in Hz: " + sampleRatesText(true))
        ->default_str("unchanged")
        ->group(group);
    cmd->add_option_function<unsigned>(
           "--buffer-size", [&r](const unsigned& v) { r.bufferSize = v; },
           "Frames per client buffer, 32 to 65535 (a custom size)")
        ->default_str("unchanged")
        ->group(group);
    cmd->add_option_function<int>(
           "--preset", [&r](const int& v) { r.preset = v; }, "Buffer-size preset of the rate, 0 to 10")
        ->default_str("unchanged")
        ->group(group);
    cmd->add_option_function<unsigned>(
           "--transfer-ms", [&r](const unsigned& v) { r.transferMs = v; },
           "Milliseconds per isochronous transfer, 1 to 4")
        ->default_str("unchanged")
        ->group(group);
}

void applyStreamSettings(Session& s, const StreamRequest& r) {
    r.validate();
    // The rate goes first because the preset record read below has to be the one in force at the
    // new rate.
    if (r.rate)
        Session::check(s.device().setSampleRate(*r.rate), "setting the rate " + std::to_string(*r.rate));
    if (!r.bufferSize && !r.preset && !r.transferMs) return;
    // The driver takes the whole record at once, so the present one is read and only the requested
    // fields are replaced. With --transfer-ms 2 alone, index and size go back as they were read.
    tBufferSizePreset p = s.settings().preset;
    if (r.transferMs) p.m_nUSBBufferMS = *r.transferMs;
    if (r.bufferSize) {
        // The index must say "custom" for the size to count; otherwise a preset chosen earlier
        // would remain in the record.
        p.m_nPresetIndex = kCustomBufferSize;
        p.m_nBufferSize = *r.bufferSize;
    }
    if (r.preset) p.m_nPresetIndex = *r.preset;
    Session::check(s.device().setBufferSize(p), "setting the buffer size");
    // Read back because the driver may take a different size from the one asked for. That is only
    // a warning on stderr, so the command goes on and standard output stays usable as JSON.
    const tBufferSizePreset now = s.settings().preset;
    if (r.bufferSize && now.m_nBufferSize != *r.bufferSize)
        std::fprintf(
            stderr,
            "korva: warning: --buffer-size %u: the driver took %u frames (its smallest at this rate)\n",
            *r.bufferSize, now.m_nBufferSize);
}

void addSystemCommands(CLI::App& app) {
    {
        // The options live in a shared_ptr that the callback copies. The parser writes into them
        // after this function has returned, so a local object would be gone by then. The other
        // commands follow the same pattern.
        auto o = std::make_shared<InfoOptions>();
        CLI::App* c =
            app.add_subcommand("info",
                               "Descriptors, serial, release before and after the upload, features, "
                               "driver information and the child device");
        addSessionOptions(c, o->session);
        c->callback([o] { runInfo(*o); });
    }
    {
        auto o = std::make_shared<SettingsOptions>();
        CLI::App* c = app.add_subcommand("settings",
                                         "Change and print the stream settings and the latency record; "
                                         "they persist in the state folder");
        // This command also offers the short form -r for the rate.
        addStreamOptions(c, o->request, true);
        addSessionOptions(c, o->session);
        c->callback([o] { runSettings(*o); });
    }
    {
        auto o = std::make_shared<InfoOptions>();
        CLI::App* c = app.add_subcommand("status", "Streaming state, clients and the four error counters");
        addSessionOptions(c, o->session);
        c->callback([o] { runStatus(*o); });
    }
    {
        CLI::App* midi = app.add_subcommand("midi", "Send MIDI to the device or watch its MIDI input");
        // Plain "midi" does nothing by itself: either send or monitor must be named.
        midi->require_subcommand(1);
        auto o = std::make_shared<MidiOptions>();
        CLI::App* send = midi->add_subcommand("send", "Send MIDI bytes to an output port (ports from 0)");
        send->add_option("PORT", o->port, "Output port, from 0")->required();
        send->add_option("HEX", o->hex, "MIDI bytes in hex")->required();
        addSessionOptions(send, o->session);
        send->callback([o] { runMidiSend(*o); });
        // The monitor has its own options object, so that its session options and those of send
        // are not bound to the same fields.
        auto m = std::make_shared<MidiOptions>();
        CLI::App* monitor = midi->add_subcommand(
            "monitor", "Print the MIDI input a handle receives (give it with --midi-in)");
        monitor->add_option("--seconds", m->seconds, "How long to listen, virtual seconds");
        addSessionOptions(monitor, m->session);
        monitor->callback([m] { runEventMonitor(*m, true); });
    }
    {
        auto o = std::make_shared<MidiOptions>();
        CLI::App* c =
            app.add_subcommand("events", "Print the events a handle receives: code, virtual time, bytes");
        c->add_option("--seconds", o->seconds, "How long to listen, virtual seconds");
        addSessionOptions(c, o->session);
        // The same function as the MIDI monitor, but with false it keeps events of every code.
        c->callback([o] { runEventMonitor(*o, false); });
    }
    {
        auto o = std::make_shared<DpcOptions>();
        CLI::App* c = app.add_subcommand("dpc", "DPC latency statistics of the driver's monitor");
        c->add_option("--seconds", o->seconds, "How long to measure, virtual seconds");
        c->add_option("--inject-us", o->injectUs,
                      "Make the platform run every DPC this many microseconds late, 0 to 100000");
        c->add_option("--jitter-us", o->jitterUs,
                      "And up to this many microseconds more, drawn at random from --seed, 0 to 100000");
        addSessionOptions(c, o->session);
        c->callback([o] { runDpc(*o); });
    }
}

}  // namespace korvatool
