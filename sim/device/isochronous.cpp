// The isochronous endpoints of the simulated interface, handed to its audio
// engine while the streaming setting is selected. Machine thread only.
#include "device/korvadevice.h"

namespace korvasim {

uint64_t KorvaDevice::extendedMicroframe(uint32_t frame, uint8_t microframe) {
    // Frames come near the last one seen, before or after it: the signed 32-bit distance carries
    // the count across the wrap.
    if (!m_frameSeen) {
        m_frame = frame;
        m_frameSeen = true;
    } else {
        const int64_t step = static_cast<int32_t>(frame - static_cast<uint32_t>(m_frame));
        if (step < 0 && static_cast<uint64_t>(-step) > m_frame) {
            m_frame = frame;  // before the first frame seen: nothing to carry
        } else {
            m_frame = static_cast<uint64_t>(static_cast<int64_t>(m_frame) + step);
        }
    }
    return m_frame * 8 + (microframe & 7);
}

size_t KorvaDevice::isoIn(uint8_t endpoint, uint32_t frame, uint8_t microframe, std::span<uint8_t> out) {
    if ((endpoint & 0x7F) != (kEpAudioIn & 0x7F) || m_configuration != 1 || m_altSetting != 1 ||
        !m_cpuRunning)
        return 0;
    return m_audio.produce(extendedMicroframe(frame, microframe),
                           out.first(std::min(out.size(), kIsoPacketSize)));
}

void KorvaDevice::isoOut(uint8_t endpoint, uint32_t frame, uint8_t microframe,
                         std::span<const uint8_t> data) {
    if ((endpoint & 0x7F) != (kEpAudioOut & 0x7F) || m_configuration != 1 || m_altSetting != 1 ||
        !m_cpuRunning)
        return;
    m_audio.consume(extendedMicroframe(frame, microframe), data.first(std::min(data.size(), kIsoPacketSize)));
}

}  // namespace korvasim
