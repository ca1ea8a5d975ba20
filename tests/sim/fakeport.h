// A minimal bus port for driving the device model directly: virtual time, a
// schedule, the bulk IN queue and re-enumeration. Test thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/usbdevice.h"
#include "device/virtualclock.h"
#include "korva_firmware.h"

namespace simtest {

class FakePort : public simusb::Port {
  public:
    explicit FakePort(simusb::Device& device) : m_device(device) { m_device.plugged(*this); }

    void queueBulkIn(uint8_t endpoint, simusb::Bytes packet) override {
        bulkIn.push_back({endpoint, std::move(packet)});
    }
    int64_t now() const override { return m_clock.now(); }
    uint32_t frameNumber() const override { return m_clock.frameNumber(); }
    void schedule(int64_t delay, std::function<void()> fn) override {
        m_clock.schedule(delay, std::move(fn));
    }
    void reenumerate() override {
        ++reenumerations;
        m_device.unplugged();
        m_device.plugged(*this);
    }

    // Runs everything scheduled up to now + duration (100 ns units).
    void run(int64_t duration) { m_clock.run(duration); }

    // Packets the device queued on endpoint, oldest first, and forgets them.
    std::vector<simusb::Bytes> take(uint8_t endpoint = 0x81) {
        std::vector<simusb::Bytes> out;
        for (auto it = bulkIn.begin(); it != bulkIn.end();) {
            if (it->first == endpoint) {
                out.push_back(std::move(it->second));
                it = bulkIn.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }

    std::deque<std::pair<uint8_t, simusb::Bytes>> bulkIn;
    int reenumerations = 0;

  private:
    simusb::Device& m_device;
    korvasim::VirtualClock m_clock;
};

// Standard requests as a host makes them after enumeration: configuration 1, setting 1.
inline void selectStreamingSetting(simusb::Device& d) {
    d.setConfiguration(1);
    d.setInterface(0, 1);
}

inline simusb::ControlResult vendorWrite(simusb::Device& d, uint16_t address, std::span<const uint8_t> data) {
    simusb::SetupPacket s{0x40, 0xA0, address, 0, static_cast<uint16_t>(data.size())};
    simusb::Bytes in;
    return d.controlRequest(s, data, in);
}

// Loads a container the way the product's driver does: serial patched into a copy,
// CPU held in reset, records in 16-byte chunks (end record not sent), CPU released.
inline void uploadImage(simusb::Device& d, std::span<const uint8_t> container, const std::string& serial) {
    std::vector<uint8_t> data(container.begin() + kFirmwareHeaderSize, container.end());
    std::vector<uint8_t> placeholder;
    for (char c : std::string_view(kFirmwareSerialPlaceholder)) {
        placeholder.push_back(static_cast<uint8_t>(c));
        placeholder.push_back(0);
    }
    auto hit = std::search(data.begin(), data.end(), placeholder.begin(), placeholder.end());
    if (hit != data.end()) {
        for (size_t i = 0; i < kFirmwareSerialChars; ++i) {
            hit[2 * i] = i < serial.size() ? static_cast<uint8_t>(serial[i]) : 0;
            hit[2 * i + 1] = 0;
        }
    }
    const uint8_t reset = 1, run = 0;
    (void)vendorWrite(d, 0xE600, {&reset, 1});
    size_t off = kFirmwareBootHeaderSize;
    const size_t end = data.size() - kFirmwareEndRecordSize;
    while (off + 4 <= end) {
        const size_t len = static_cast<size_t>(data[off] << 8 | data[off + 1]);
        const uint16_t address = static_cast<uint16_t>(data[off + 2] << 8 | data[off + 3]);
        if (off + 4 + len > end) break;
        for (size_t i = 0; i < len; i += 16) {
            const size_t n = std::min<size_t>(16, len - i);
            (void)vendorWrite(d, static_cast<uint16_t>(address + i), {data.data() + off + 4 + i, n});
        }
        off += 4 + len;
    }
    (void)vendorWrite(d, 0xE600, {&reset, 1});
    (void)vendorWrite(d, 0xE600, {&run, 1});
}

inline std::string stringText(const std::optional<simusb::Bytes>& d) {
    std::string out;
    if (!d) return out;
    for (size_t i = 2; i + 1 < d->size(); i += 2) out.push_back(static_cast<char>((*d)[i]));
    return out;
}

}  // namespace simtest
