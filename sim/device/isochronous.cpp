// The isochronous endpoints of the simulated interface, handed to its audio
// engine while the streaming setting is selected. Machine thread only.
#include "device/korvadevice.h"

namespace korvasim {
namespace {

uint64_t microframeNumber(uint32_t frame, uint8_t microframe) {
    return static_cast<uint64_t>(frame) * 8 + (microframe & 7);
}

}  // namespace

size_t KorvaDevice::isoIn(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) {
    if ((endpoint & 0x7F) != (kEpAudioIn & 0x7F) || m_configuration != 1 || m_altSetting != 1 ||
        !m_cpuRunning)
        return 0;
    return m_audio.produce(microframeNumber(frame, microframe),
                           out.first(std::min(out.size(), kIsoPacketSize)));
}

void KorvaDevice::isoOut(uint8_t endpoint, uint32_t frame, uint8_t microframe,
                         std::span<const uint8_t> data) {
    if ((endpoint & 0x7F) != (kEpAudioOut & 0x7F) || m_configuration != 1 || m_altSetting != 1 ||
        !m_cpuRunning)
        return;
    m_audio.consume(microframeNumber(frame, microframe), data.first(std::min(data.size(), kIsoPacketSize)));
}

}  // namespace korvasim
