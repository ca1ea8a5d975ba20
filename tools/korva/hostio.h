// The host's side of isochronous transfers for the korva commands: a transfer
// laid out for the driver's codecs and the driver's sample ring. User mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korva_audiobuffer.h"
#include "audio/usbaudioformat.h"
#include "korva/commands.h"
#include "usb.h"

namespace korvatool {

// One transfer's URB, packet descriptors and buffer, as the driver's codecs take them.
class Transfer {
  public:
    Transfer(unsigned packets, unsigned packetSize)
        : m_urb(GET_ISO_URB_SIZE(packets) / sizeof(uint64_t) + 1), m_buffer(size_t{packets} * packetSize) {
        auto* urb = reinterpret_cast<_URB_ISOCH_TRANSFER*>(m_urb.data());
        urb->NumberOfPackets = packets;
        urb->TransferBufferLength = static_cast<ULONG>(m_buffer.size());
        for (unsigned i = 0; i < packets; ++i) {
            urb->IsoPacket[i].Offset = i * packetSize;
            urb->IsoPacket[i].Length = packetSize;
            urb->IsoPacket[i].Status = 0;
        }
        m_t.m_pUrb = urb;
        m_t.m_nMaxPackets = packets;
        m_t.m_pBuffer = m_buffer.data();
        m_t.m_nBufferSize = static_cast<ULONG>(m_buffer.size());
    }
    const QV::DRV::tIsoTransfer& get() const { return m_t; }
    std::vector<uint8_t>& bytes() { return m_buffer; }

  private:
    std::vector<uint64_t> m_urb;  // 8-byte aligned room for the URB
    std::vector<uint8_t> m_buffer;
    QV::DRV::tIsoTransfer m_t;
};

// The driver's ring, released on every way out.
struct Ring {
    Ring(unsigned channels, ULONG frames, const std::string& file) {
        if (!ring.init(channels, frames)) throw ToolError(file, "cannot allocate the sample ring");
    }
    ~Ring() { ring.release(); }
    void push(const int32_t* frame, unsigned channels) {
        for (unsigned c = 0; c < channels; ++c) ring.m_arrChannels[c][ring.m_nWriteIndex] = frame[c];
        ring.advanceWrite();
    }
    void drainInto(std::vector<int32_t>& out, unsigned channels) {
        while (!ring.isEmpty()) {
            for (unsigned c = 0; c < channels; ++c) out.push_back(ring.m_arrChannels[c][ring.m_nReadIndex]);
            ring.advanceRead();
        }
    }
    QV::DRV::AudioBuffer ring;
};

}  // namespace korvatool
