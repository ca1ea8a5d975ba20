// The bulk control protocol of the simulated interface: commands on endpoint
// 0x01, replies and spontaneous messages on 0x81, fault knobs. Machine thread only.
#include <algorithm>

#include "device/korvadevice.h"

namespace korvasim {
namespace {

// Decodes the host's bulk command packets, acts on them and queues the answers. A packet enters at
// bulkOut, which checks endpoint, setting and CPU state, then handleMessage selects by its first
// byte. Answers leave through reply, which applies the fault knob and schedules a delayed
// sendToHost; the inject methods call sendToHost directly, so neither the knob nor the delay
// touches them. Whether the device can send is tested when a packet is handed to the port, so a
// state change during the delay drops the reply.
enum Command : uint8_t {
    kStatus = 0x00,
    kReadFeatures = 0x01,
    kSetControl = 0x05,
    kMidiOut = 0x07,
    kConfigureStreaming = 0x09,
    kIdentify = 0x0B,
};
constexpr uint8_t kMidiInput = 0x06;
// With the three header bytes (code, port, length) a full MIDI message takes 64 bytes.
constexpr size_t kMaxMidiBytes = 61;
constexpr uint8_t kRateStop = 0xFF;
// Bytes 2 and 5 of the streaming command: the host always sends these, whatever the wire format.
constexpr uint8_t kStreamingByte2 = 0x02;
constexpr uint8_t kStreamingLastByte = 0x01;
constexpr uint8_t kGarbledCode = 0xEE;

bool isEchoCommand(uint8_t c) {
    return c == 13 || c == 16 || c == 18 || c == 20;
}
bool isSilentCommand(uint8_t c) {
    return c == 8 || c == 12 || c == 14 || c == 15 || c == 17 || c == 19;
}

}  // namespace

// The order is the layout of the reply on the wire, code byte first and the release low byte
// first. Byte 6 is the format set for the next stream, which can differ from that of a stream
// still running.
std::array<uint8_t, 15> KorvaDevice::features() const {
    const uint16_t release = currentRelease();
    return {kReadFeatures,
            0x01,  // protocol revision
            static_cast<uint8_t>(release),
            static_cast<uint8_t>(release >> 8),
            kAudioChannels,  // inputs
            kAudioChannels,  // outputs
            static_cast<uint8_t>(m_audio.wireFormat()),
            0x00,
            m_config.outputLatency,  // converter pair 1 and 2: DAC, ADC
            m_config.inputLatency,
            m_config.outputLatency,  // converter pair 3 and 4
            m_config.inputLatency,
            m_config.midiOutPorts,
            m_config.midiInPorts,
            0x00};
}

// None also zeroes the count, because reply decides by the count alone whether a fault is due.
void KorvaDevice::setReplyFault(ReplyFault fault, uint32_t count) {
    m_replyFault = fault;
    m_replyFaultsLeft = fault == ReplyFault::None ? 0 : count;
}

bool KorvaDevice::canSend() const {
    return m_port && m_configuration == 1 && m_altSetting == 1 && m_cpuRunning;
}

bool KorvaDevice::sendToHost(simusb::Bytes packet) {
    if (!canSend() || packet.empty() || packet.size() > kBulkPacketSize) return false;
    m_port->queueBulkIn(kEpControlIn, std::move(packet));
    return true;
}

void KorvaDevice::reply(simusb::Bytes packet) {
    // A fault is used up per call, before the port is looked at, so a dropped reply counts as
    // spoiled too. The callers pass at least the code byte, which Truncate and Garble rely on.
    if (m_replyFaultsLeft > 0) {
        --m_replyFaultsLeft;
        ++m_control.repliesSpoiled;
        switch (m_replyFault) {
            case ReplyFault::Drop:
                return;
            case ReplyFault::Truncate:
                packet.resize(1);
                break;
            case ReplyFault::Garble:
                packet[0] = kGarbledCode;
                break;
            case ReplyFault::None:
                break;
        }
    }
    if (!m_port) return;
    // The callback may run after an unplug or after the device is gone. The weak pointer then
    // fails to lock, or the number differs from the one captured here, and the callback returns
    // before it touches the device.
    std::weak_ptr<uint64_t> generation = m_generation;
    const uint64_t now = *m_generation;
    m_port->schedule(m_config.replyDelay, [this, generation, now, packet = std::move(packet)]() mutable {
        auto alive = generation.lock();
        if (!alive || *alive != now) return;
        if (sendToHost(std::move(packet))) ++m_control.repliesSent;
    });
}

void KorvaDevice::bulkOut(uint8_t endpoint, std::span<const uint8_t> data) {
    if (endpoint != kEpControlOut || m_configuration != 1 || m_altSetting != 1) {
        ++m_control.malformed;
        return;
    }
    if (!m_cpuRunning) {
        ++m_control.whileInReset;
        return;
    }
    handleMessage(data);
}

// Leaving the switch by break counts the message as malformed and sends nothing; a case that has
// done its own counting returns instead.
void KorvaDevice::handleMessage(std::span<const uint8_t> m) {
    if (m.empty()) {
        ++m_control.malformed;
        return;
    }
    const uint8_t command = m[0];
    switch (command) {
        case kStatus: {
            if (m.size() != 1) break;
            ++m_control.commands;
            const uint16_t release = currentRelease();
            uint8_t rateCode = kRateStop;
            // An unknown code yields no rate and so matches nothing; a stopped stream reports
            // 0xFF.
            for (uint8_t code = 0; code < 5; ++code) {
                if (m_audio.streaming() && sampleRateForCode(code) == m_audio.sampleRate()) rateCode = code;
            }
            reply({kStatus, static_cast<uint8_t>(m_audio.streaming() ? 1 : 0), rateCode,
                   static_cast<uint8_t>(release), static_cast<uint8_t>(release >> 8), m_config.midiOutPorts,
                   m_config.midiInPorts, static_cast<uint8_t>(m_identify ? 1 : 0)});
            return;
        }
        case kReadFeatures: {
            if (m.size() != 1) break;
            ++m_control.commands;
            const auto f = features();
            reply(simusb::Bytes(f.begin(), f.end()));
            return;
        }
        case kSetControl:
            if (m.size() != 3) break;
            ++m_control.commands;
            // The index is a byte and the table has 256 entries, so every index fits.
            m_controls[m[1]] = m[2];
            return;
        case kMidiOut: {
            // The length byte must agree with the packet: 3 data bytes need a 6-byte packet. A
            // length of 0 in a 3-byte packet is accepted and recorded as an empty message.
            if (m.size() < 3 || m[1] >= m_config.midiOutPorts || m[2] > kMaxMidiBytes ||
                m.size() != m[2] + 3u)
                break;
            ++m_control.commands;
            m_midiOut.push_back(MidiOutMessage{m[1], std::vector<uint8_t>(m.begin() + 3, m.end())});
            return;
        }
        case kConfigureStreaming: {
            // Unlike the other commands, a malformed one here is still answered, with 0 as its
            // result byte.
            if (m.size() != 6) {
                ++m_control.malformed;
                reply({kConfigureStreaming, 0x00});
                return;
            }
            // Another last byte is not a command the firmware knows: the stream goes on as it was.
            bool accepted = m[5] == kStreamingLastByte;
            // A stop needs only the right length and last byte; bytes 2 to 4 are not looked at.
            if (accepted && m[1] == kRateStop) {
                m_audio.stop();
            } else if (accepted) {
                // The size comes low byte first: 0x00, 0x02 is 512.
                const uint16_t packetSize = static_cast<uint16_t>(m[3] | m[4] << 8);
                accepted = m[2] == kStreamingByte2 && m_audio.configure(m[1], packetSize);
            }
            if (accepted)
                ++m_control.commands;
            else
                ++m_control.malformed;
            reply({kConfigureStreaming, static_cast<uint8_t>(accepted ? 1 : 0)});
            return;
        }
        case kIdentify:
            if (m.size() != 1) break;
            ++m_control.commands;
            m_identify = !m_identify;
            return;
        default:
            if (isEchoCommand(command)) {
                ++m_control.commands;
                reply(simusb::Bytes(m.begin(), m.begin() + std::min(m.size(), kBulkPacketSize)));
                return;
            }
            if (isSilentCommand(command)) {
                ++m_control.commands;
                return;
            }
            ++m_control.unknown;
            return;
    }
    ++m_control.malformed;
}

bool KorvaDevice::injectMidiInput(uint8_t port, std::span<const uint8_t> bytes) {
    if (port >= m_config.midiInPorts || bytes.empty() || !canSend()) return false;
    // 130 bytes go out as messages of 61, 61 and 8, each with its own header.
    for (size_t at = 0; at < bytes.size(); at += kMaxMidiBytes) {
        const size_t n = std::min(kMaxMidiBytes, bytes.size() - at);
        simusb::Bytes packet{kMidiInput, port, static_cast<uint8_t>(n)};
        packet.insert(packet.end(), bytes.begin() + at, bytes.begin() + at + n);
        sendToHost(std::move(packet));
    }
    return true;
}

bool KorvaDevice::injectEvent(uint8_t code, std::span<const uint8_t> payload) {
    // The code byte takes one of the 512 bytes, which leaves at most 511 for the payload.
    if (code < 2 || code > 4 || payload.size() + 1 > kBulkPacketSize) return false;
    simusb::Bytes packet{code};
    packet.insert(packet.end(), payload.begin(), payload.end());
    return sendToHost(std::move(packet));
}

bool KorvaDevice::injectRaw(std::span<const uint8_t> packet) {
    return sendToHost(simusb::Bytes(packet.begin(), packet.end()));
}

}  // namespace korvasim
