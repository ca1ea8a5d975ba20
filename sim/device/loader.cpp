// The FX2 loader of the simulated interface: vendor request 0xA0 into RAM and
// the CPU control register, and the start of a loaded image. Machine thread only.
#include "device/korvadevice.h"

namespace korvasim {
namespace {

constexpr uint8_t kRequestFirmwareLoad = 0xA0;
constexpr uint8_t kTypeVendorOut = 0x40;  // host to device, vendor, device
constexpr uint8_t kTypeVendorIn = 0xC0;
constexpr uint16_t kCpuControl = 0xE600;
constexpr int64_t kRenumerateDelay = 10000;  // 1 ms from CPU start to disconnect

}  // namespace

simusb::ControlResult KorvaDevice::controlRequest(const simusb::SetupPacket& setup,
                                                  std::span<const uint8_t> dataOut, simusb::Bytes& dataIn) {
    if (setup.bRequest != kRequestFirmwareLoad) return simusb::ControlResult::Stall;
    const uint32_t address = setup.wValue;

    if (setup.bmRequestType == kTypeVendorIn) {
        // Reading back: RAM only, and only what lies inside it.
        if (address + setup.wLength > kRamSize) {
            ++m_loader.refusedWrites;
            return simusb::ControlResult::Stall;
        }
        dataIn.assign(m_ram.begin() + address, m_ram.begin() + address + setup.wLength);
        return simusb::ControlResult::Ack;
    }
    if (setup.bmRequestType != kTypeVendorOut) return simusb::ControlResult::Stall;

    if (address == kCpuControl) {
        if (dataOut.size() != 1) {
            ++m_loader.refusedWrites;
            return simusb::ControlResult::Stall;
        }
        cpuControl(dataOut[0]);
        return simusb::ControlResult::Ack;
    }
    if (dataOut.empty()) return simusb::ControlResult::Ack;
    if (m_cpuRunning || address + dataOut.size() > kRamSize) {
        ++m_loader.refusedWrites;
        return simusb::ControlResult::Stall;
    }
    std::copy(dataOut.begin(), dataOut.end(), m_ram.begin() + address);
    ++m_loader.ramWrites;
    return simusb::ControlResult::Ack;
}

void KorvaDevice::cpuControl(uint8_t value) {
    const bool hold = (value & 0x01) != 0;
    if (hold) {
        // The running firmware stops with its streams; the bus interface keeps answering EP0.
        m_cpuRunning = false;
        m_audio.stop();
        return;
    }
    if (m_cpuRunning) return;
    m_cpuRunning = true;
    ++m_loader.cpuStarts;
    std::string why;
    std::optional<korvafw::Identity> identity = korvafw::readDescTable(m_ram, &why);
    if (!identity) {
        // The boot code checks the table before it hands over; without one it keeps
        // the firmware that ran before, with its identity, and stays connected.
        ++m_loader.bootFailures;
        return;
    }
    m_loaded = std::move(identity);
    if (!m_port) return;
    std::weak_ptr<uint64_t> generation = m_generation;
    const uint64_t now = *m_generation;
    m_port->schedule(kRenumerateDelay, [this, generation, now] {
        auto alive = generation.lock();
        if (!alive || *alive != now || !m_port) return;
        ++m_loader.reenumerations;
        m_port->reenumerate();
    });
}

}  // namespace korvasim
