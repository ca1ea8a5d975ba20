// Identity, descriptors and connection state of the simulated interface.
// Machine thread only.
#include "device/korvadevice.h"

#include "korva_build_ids.h"

namespace korvasim {

// Answers the host's enumeration requests and keeps the connection state that the control and
// isochronous handlers test before they act. Descriptors come from the configuration while the
// boot firmware runs and from the loaded image's identity once there is one; the device and
// configuration descriptors then pass through the optional rewrite hooks. Selecting a
// configuration, changing the alternate setting, unplugging and power cycling each stop the audio
// stream, so a new stream needs another streaming command.
DeviceConfig::DeviceConfig()
    : vendorId(korvaids::kVendorId), productId(korvaids::kProductId), release(korvaids::kOldRelease) {}

namespace {

constexpr const char* kManufacturer = "Korva";
constexpr const char* kBootProduct = "Korva USB Audio (boot)";
// Keeps the descriptor at 2 + 2 x 30 = 62 bytes, well within its one-byte length field.
constexpr size_t kMaxSerialChars = 30;

// Each char becomes one 16-bit unit with a zero high byte, which is right for ASCII text only.
// "Korva" gives 2 + 2 x 5 = 12 bytes.
simusb::Bytes stringDescriptorOf(const std::string& text) {
    simusb::Bytes d{static_cast<uint8_t>(2 + 2 * text.size()), 0x03};
    for (char ch : text) {
        d.push_back(static_cast<uint8_t>(ch));
        d.push_back(0);
    }
    return d;
}

}  // namespace

KorvaDevice::KorvaDevice(DeviceConfig config)
    : m_config(std::move(config)), m_generation(std::make_shared<uint64_t>(0)) {
    // A serial longer than the descriptor field the boot firmware keeps is cut, as the EEPROM would.
    if (m_config.serial && m_config.serial->size() > kMaxSerialChars)
        m_config.serial->resize(kMaxSerialChars);
    // These settings are handed over once, here. The loopback delay is the sum of both converter
    // paths, 24 + 20 = 44 frames by default, and at most 510 since each is a byte.
    m_audio.setDriftPpb(m_config.driftPpb);
    m_audio.setWireFormat(m_config.wireFormat);
    (void)m_audio.setLoopbackDelay(uint32_t{m_config.outputLatency} + m_config.inputLatency);
}

KorvaDevice::~KorvaDevice() = default;

void KorvaDevice::plugged(simusb::Port& port) {
    m_port = &port;
}

void KorvaDevice::unplugged() {
    m_port = nullptr;
    // Replies scheduled before this carry the old number and are discarded when their delay ends,
    // even if the device has been plugged in again by then.
    ++*m_generation;
    m_configuration = 0;
    m_altSetting = 0;
    m_audio.stop();
}

uint16_t KorvaDevice::currentRelease() const {
    return m_loaded ? m_loaded->release() : m_config.release;
}

simusb::Bytes KorvaDevice::deviceDescriptor() {
    simusb::Bytes d = ownDeviceDescriptor();
    // The hook gets the model's own bytes, and its result is returned unchecked, so a test can
    // hand the host a descriptor of any length or content.
    return m_config.rewriteDeviceDescriptor ? m_config.rewriteDeviceDescriptor(std::move(d)) : d;
}

simusb::Bytes KorvaDevice::configurationDescriptor(uint8_t index) {
    simusb::Bytes d = ownConfigurationDescriptor(index);
    return m_config.rewriteConfiguration ? m_config.rewriteConfiguration(index, std::move(d)) : d;
}

simusb::Bytes KorvaDevice::ownDeviceDescriptor() const {
    if (m_loaded) return m_loaded->deviceDescriptor;
    const uint16_t vid = m_config.vendorId, pid = m_config.productId, rel = m_config.release;
    return {18,
            0x01,
            0x00,
            0x02,  // USB 2.00
            0x00,
            0x00,
            0x00,
            64,
            static_cast<uint8_t>(vid),
            static_cast<uint8_t>(vid >> 8),
            static_cast<uint8_t>(pid),
            static_cast<uint8_t>(pid >> 8),
            static_cast<uint8_t>(rel),
            static_cast<uint8_t>(rel >> 8),
            1,
            2,
            static_cast<uint8_t>(m_config.serial ? 3 : 0),
            1};
}

simusb::Bytes KorvaDevice::ownConfigurationDescriptor(uint8_t index) const {
    // An index other than 0 gives an empty descriptor, which still goes through the rewrite hook.
    if (index != 0) return {};
    auto endpoint = [](uint8_t address, uint8_t attributes, uint16_t size) {
        return simusb::Bytes{7,
                             0x05,
                             address,
                             attributes,
                             static_cast<uint8_t>(size),
                             static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(attributes == 0x02 ? 0 : 1)};
    };
    // Bytes 2 and 3, the total length, stay 0 until everything has been appended.
    simusb::Bytes d = {9, 0x02, 0, 0, 1, 1, 0, 0x80, 250};  // one interface, bus powered, 500 mA
    // Setting 0: no endpoints, so no bandwidth; setting 1: the four pipes.
    const simusb::Bytes alt0 = {9, 0x04, 0, 0, 0, 0xFF, 0x00, 0x00, 0};
    const simusb::Bytes alt1 = {9, 0x04, 0, 1, 4, 0xFF, 0x00, 0x00, 0};
    d.insert(d.end(), alt0.begin(), alt0.end());
    d.insert(d.end(), alt1.begin(), alt1.end());
    for (const simusb::Bytes& ep :
         {endpoint(kEpControlOut, 0x02, kBulkPacketSize), endpoint(kEpControlIn, 0x02, kBulkPacketSize),
          endpoint(kEpAudioIn, 0x01, kIsoPacketSize), endpoint(kEpAudioOut, 0x01, kIsoPacketSize)}) {
        d.insert(d.end(), ep.begin(), ep.end());
    }
    // 9 for the configuration, 2 x 9 for the settings and 4 x 7 for the endpoints make 46, so the
    // bytes are 46 and 0.
    d[2] = static_cast<uint8_t>(d.size());
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

std::optional<simusb::Bytes> KorvaDevice::stringDescriptor(uint8_t index, uint16_t languageId) {
    // The firmware has one language; like most device firmware it also answers a request
    // that names language 0, which hosts send when they ask without a language.
    if (languageId == 0) languageId = 0x0409;
    if (m_loaded) {
        // The image's table is indexed directly, entry 0 being the language list, which is
        // returned whatever language was asked for.
        if (index >= m_loaded->strings.size()) return std::nullopt;
        if (index != 0 && languageId != 0x0409) return std::nullopt;
        return m_loaded->strings[index];
    }
    if (index == 0) return simusb::Bytes{4, 0x03, 0x09, 0x04};
    if (languageId != 0x0409) return std::nullopt;
    switch (index) {
        case 1:
            return stringDescriptorOf(kManufacturer);
        case 2:
            return stringDescriptorOf(kBootProduct);
        case 3:
            if (m_config.serial) return stringDescriptorOf(*m_config.serial);
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

void KorvaDevice::setConfiguration(uint8_t value) {
    // Any value but 1 leaves the device unconfigured. The setting goes back to 0, so the host must
    // select setting 1 again before the pipes work.
    m_configuration = value == 1 ? 1 : 0;
    m_altSetting = 0;
    m_audio.stop();
}

void KorvaDevice::setInterface(uint8_t interfaceNumber, uint8_t alternateSetting) {
    if (interfaceNumber != 0 || alternateSetting > 1) return;
    // Selecting the current setting again leaves a running stream alone.
    if (alternateSetting != m_altSetting) m_audio.stop();
    m_altSetting = alternateSetting;
}

void KorvaDevice::powerCycle() {
    // The boot state is restored before the port is told to enumerate again, so that the host
    // reads the boot identity. Counters, control values and recorded MIDI are kept.
    m_ram.fill(0);
    m_loaded.reset();
    m_cpuRunning = true;
    m_audio.stop();
    m_configuration = 0;
    m_altSetting = 0;
    if (m_port) {
        ++m_loader.reenumerations;
        m_port->reenumerate();
    }
}

}  // namespace korvasim
