// The simulated audio interface on the simulated USB bus: identity and FX2
// loader, the bulk control protocol, isochronous audio, MIDI and events.
// Every call runs on the machine's thread (the bus's, or a test's between runs).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "container/desctable.h"
#include "control/usbdevice.h"
#include "device/audioengine.h"

namespace korvasim {

struct DeviceConfig {
    uint16_t vendorId;  // of the device before and after an upload
    uint16_t productId;
    uint16_t release;  // bcdDevice of the firmware the device boots with
    std::optional<std::string> serial = std::string("KV2600000001");  // at most 30 characters; nullopt: none
    uint8_t midiOutPorts = 1;                                         // features byte 12
    uint8_t midiInPorts = 1;                                          // features byte 13
    uint8_t outputLatency = 24;  // frames of the DAC path; features bytes 8 and 10
    uint8_t inputLatency = 20;   // frames of the ADC path; features bytes 9 and 11
    int32_t driftPpb = 0;        // sample clock against the bus, parts per billion
    // The wire format the device streams in (features byte 6); the host's packet size must fit it.
    simwire::Format wireFormat = simwire::Format::Korva2;
    int64_t replyDelay = 2000;  // 100 ns units between a command and its reply
    // A hostile or broken device: the descriptors it returns, made from the model's own (at every
    // enumeration, before and after an upload). Unset: the model's own.
    std::function<simusb::Bytes(simusb::Bytes)> rewriteDeviceDescriptor;
    std::function<simusb::Bytes(uint8_t index, simusb::Bytes)> rewriteConfiguration;
    DeviceConfig();  // identity from the build settings
};

// How the next replies to commands are spoiled.
enum class ReplyFault {
    None,
    Drop,      // no reply is sent
    Truncate,  // only the code byte is sent
    Garble,    // the code byte is replaced by 0xEE, which no command has
};

struct ControlCounters {
    uint64_t commands = 0;      // well-formed messages acted on
    uint64_t malformed = 0;     // wrong length, bad port or bad field: rejected or ignored
    uint64_t unknown = 0;       // command bytes the device has no meaning for: ignored
    uint64_t whileInReset = 0;  // bulk messages that arrived while the CPU was held in reset
    uint64_t repliesSent = 0;
    uint64_t repliesSpoiled = 0;  // dropped, truncated or garbled by a fault knob
};

struct LoaderCounters {
    uint64_t ramWrites = 0;      // accepted 0xA0 writes into RAM
    uint64_t refusedWrites = 0;  // RAM writes while the CPU runs, addresses outside RAM, bad lengths
    uint64_t cpuStarts = 0;      // reset released
    uint64_t bootFailures = 0;   // released with no valid descriptor table in RAM
    uint64_t reenumerations = 0;
};

struct MidiOutMessage {
    uint8_t port = 0;
    std::vector<uint8_t> bytes;
};

class KorvaDevice : public simusb::Device {
  public:
    static constexpr size_t kRamSize = 0x4000;
    static constexpr uint8_t kEpControlOut = 0x01, kEpControlIn = 0x81;
    static constexpr uint8_t kEpAudioIn = 0x82, kEpAudioOut = 0x06;
    static constexpr size_t kBulkPacketSize = 512, kIsoPacketSize = 1024;

    explicit KorvaDevice(DeviceConfig config = {});
    ~KorvaDevice() override;

    // simusb::Device
    void plugged(simusb::Port& port) override;
    void unplugged() override;
    simusb::Bytes deviceDescriptor() override;
    simusb::Bytes configurationDescriptor(uint8_t index) override;
    std::optional<simusb::Bytes> stringDescriptor(uint8_t index, uint16_t languageId) override;
    void setConfiguration(uint8_t value) override;
    void setInterface(uint8_t interfaceNumber, uint8_t alternateSetting) override;
    simusb::ControlResult controlRequest(const simusb::SetupPacket& setup, std::span<const uint8_t> dataOut,
                                         simusb::Bytes& dataIn) override;
    void bulkOut(uint8_t endpoint, std::span<const uint8_t> data) override;
    size_t isoIn(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) override;
    void isoOut(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<const uint8_t> data) override;

    // Spontaneous messages on the control-in pipe; false when the device cannot send
    // now (not plugged, not configured, CPU in reset) or the message is not valid.
    bool injectMidiInput(uint8_t port, std::span<const uint8_t> bytes);  // split into 61-byte messages
    bool injectEvent(uint8_t code, std::span<const uint8_t> payload);    // codes 2, 3 and 4
    bool injectRaw(std::span<const uint8_t> packet);                     // anything up to 512 bytes

    // Fault knobs.
    void setReplyDelay(int64_t delay100ns) { m_config.replyDelay = delay100ns < 0 ? 0 : delay100ns; }
    void setReplyFault(ReplyFault fault, uint32_t count = UINT32_MAX);

    // Power off and on: RAM cleared, the boot firmware and its identity back.
    void powerCycle();

    // Observation.
    const DeviceConfig& config() const { return m_config; }
    bool cpuRunning() const { return m_cpuRunning; }
    bool runsLoadedFirmware() const { return m_loaded.has_value(); }
    uint16_t currentRelease() const;
    std::span<const uint8_t> ram() const { return m_ram; }
    const ControlCounters& controlCounters() const { return m_control; }
    const LoaderCounters& loaderCounters() const { return m_loader; }
    const std::vector<MidiOutMessage>& midiOut() const { return m_midiOut; }
    std::array<uint8_t, 15> features() const;
    AudioEngine& audio() { return m_audio; }
    const AudioEngine& audio() const { return m_audio; }
    uint8_t controlValue(uint8_t index) const { return m_controls[index]; }
    bool identifying() const { return m_identify; }

  private:
    void handleMessage(std::span<const uint8_t> m);
    void reply(simusb::Bytes packet);
    bool sendToHost(simusb::Bytes packet);
    bool canSend() const;
    void cpuControl(uint8_t value);
    simusb::Bytes ownDeviceDescriptor() const;
    simusb::Bytes ownConfigurationDescriptor(uint8_t index) const;

    DeviceConfig m_config;
    simusb::Port* m_port = nullptr;          // valid between plugged() and unplugged()
    std::shared_ptr<uint64_t> m_generation;  // bumped on unplug; scheduled replies of an old connection die
    uint8_t m_configuration = 0;
    uint8_t m_altSetting = 0;
    // The bus numbers frames with 32 bits; the audio engine counts microframes on without a wrap.
    uint64_t extendedMicroframe(uint32_t frame, uint8_t microframe);
    uint64_t m_frame = 0;  // the last frame seen, extended past every wrap of the bus's counter
    bool m_frameSeen = false;

    std::array<uint8_t, kRamSize> m_ram{};
    bool m_cpuRunning = true;                   // the boot firmware runs until the host resets the CPU
    std::optional<korvafw::Identity> m_loaded;  // identity of a started image; none: boot firmware

    ReplyFault m_replyFault = ReplyFault::None;
    uint32_t m_replyFaultsLeft = 0;
    ControlCounters m_control;
    LoaderCounters m_loader;
    std::vector<MidiOutMessage> m_midiOut;
    std::array<uint8_t, 256> m_controls{};  // set by command 0x05, by index
    bool m_identify = false;                // toggled by command 0x0B

    AudioEngine m_audio;
};

}  // namespace korvasim
