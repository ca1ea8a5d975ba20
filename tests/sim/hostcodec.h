// The host's side of the audio stream for tests of the device model: the
// driver's Korva2 codecs on one-transfer buffers. Test thread only.
#pragma once

#include <cstring>
#include <vector>

#include "korva_audiobuffer.h"
#include "audio/usbaudioformat.h"
#include "device/audioengine.h"
#include "usb.h"

namespace simtest {

// One isochronous transfer with room for nPackets packets of up to packetSize bytes.
class HostTransfer {
  public:
    HostTransfer(ULONG nPackets, ULONG packetSize)
        : m_urb(GET_ISO_URB_SIZE(nPackets)), m_buffer(nPackets * packetSize), m_nPacketSize(packetSize) {
        m_t.m_pUrb = reinterpret_cast<_URB_ISOCH_TRANSFER*>(m_urb.data());
        m_t.m_nMaxPackets = nPackets;
        m_t.m_pBuffer = m_buffer.data();
        m_t.m_nBufferSize = static_cast<ULONG>(m_buffer.size());
    }
    // Lays out packets of the given lengths back to back (output) or at fixed slots (input).
    void layout(const std::vector<ULONG>& lengths, bool packed) {
        _URB_ISOCH_TRANSFER* u = m_t.m_pUrb;
        u->NumberOfPackets = static_cast<ULONG>(lengths.size());
        ULONG at = 0;
        for (size_t i = 0; i < lengths.size(); ++i) {
            u->IsoPacket[i].Offset = packed ? at : static_cast<ULONG>(i) * m_nPacketSize;
            u->IsoPacket[i].Length = lengths[i];
            u->IsoPacket[i].Status = 0;
            at += lengths[i];
        }
        u->TransferBufferLength = packed ? at : static_cast<ULONG>(lengths.size()) * m_nPacketSize;
    }
    uint8_t* packet(size_t i) { return m_buffer.data() + m_t.m_pUrb->IsoPacket[i].Offset; }
    const QV::DRV::tIsoTransfer& transfer() const { return m_t; }

  private:
    alignas(8) std::vector<uint8_t> m_urb;
    std::vector<uint8_t> m_buffer;
    ULONG m_nPacketSize;
    QV::DRV::tIsoTransfer m_t;
};

// A four-channel ring of the driver's kind.
struct HostRing {
    explicit HostRing(ULONG frames) { ok = ring.init(4, frames); }
    ~HostRing() { ring.release(); }
    void push(const korvasim::AudioFrame& f) {
        for (unsigned c = 0; c < 4; ++c) ring.m_arrChannels[c][ring.m_nWriteIndex] = f[c];
        ring.advanceWrite();
    }
    korvasim::AudioFrame pop() {
        korvasim::AudioFrame f;
        for (unsigned c = 0; c < 4; ++c) f[c] = ring.m_arrChannels[c][ring.m_nReadIndex];
        ring.advanceRead();
        return f;
    }
    QV::DRV::AudioBuffer ring;
    bool ok = false;
};

}  // namespace simtest
