// The device's side of the audio wire formats: the input stream the device sends (its layout, marker
// order and start phase) and the output stream it parses. Written from the formats' definitions,
// independently of the driver's codecs. Plain objects, one per stream; not thread-safe.
//
//     simwire::InputWriter in(simwire::Format::Korva2, 4);
//     in.beginTransfer();                       // at the first packet of every transfer
//     auto w = in.writePacket(packetBytes, interleavedFrames);   // w.bytes written, w.frames taken
//
//     simwire::OutputParser out(simwire::Format::Korva2, 4);
//     out.beginTransfer();
//     auto r = out.parsePacket(packetBytes, framesOut);          // r.frames appended, r.markerErrors
//
// Frames are interleaved 32-bit samples, `channels` per frame; bits 23..0 travel. The Korva formats
// carry only the first 2 x (channels / 2) channels: an odd last channel is not sent, and parsed
// frames hold 0 there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace simwire {

enum class Format : uint32_t { Korva0 = 0, Korva2 = 2, Korva3 = 3, PCM24 = 129 };

// True for the four ids above.
bool isKnown(uint32_t formatId);
// Channels a format carries for a channel count (2..16).
unsigned carriedChannels(Format format, unsigned channels);
// Bytes of one frame on the wire.
size_t frameBytes(Format format, unsigned channels);

// Device to host. Row formats (Korva0, Korva2) form one byte stream whose phase carries on from
// packet to packet and returns to the format's input start phase at each transfer: Korva2 frames
// start with the odd channels' marker row (1, 3, ...), Korva0 transfers start with the row of the
// even channels' bits 7..0 that completes the frame the previous transfer left open (zeros at the
// start of a stream). Interleaved formats (Korva3, PCM24) put whole frames into each packet.
class InputWriter {
  public:
    InputWriter(Format format, unsigned channels);
    void reset();  // a new stream: no frame open
    // The phase returns to the start phase: Korva0 2h (row 2 of the open frame), Korva2 3h (a new
    // frame's first marker).
    void beginTransfer() { m_phase = (m_format == Format::Korva0 ? 2 : 3) * m_h; }

    struct Written {
        size_t bytes = 0;   // bytes written to the packet
        size_t frames = 0;  // frames taken from the input
    };
    // Writes at most out.size() bytes; stops where the next byte would need a frame the input does not
    // have (interleaved formats: where no whole frame fits or is left).
    Written writePacket(std::span<uint8_t> out, std::span<const int32_t> frames);

  private:
    Format m_format;
    unsigned m_channels;
    unsigned m_h;
    unsigned m_phase = 0;
    std::vector<int32_t> m_open;  // the frame whose bytes are being sent
    // m_open's bytes as a whole frame from row 3, made when a part of it is sent; stale otherwise.
    std::vector<uint8_t> m_openBytes;
    bool m_openBytesValid = false;
};

// Host to device. Row formats: the stream starts at the host encoder's start phase (Korva0 row 4,
// Korva2 row 5) in every transfer and continues the frame left open by the previous transfer; a
// frame is handed out when its last row has passed and every byte of it was seen (otherwise it is
// counted in partialFrames() and dropped, as the first frame of a stream is). Interleaved formats:
// whole frames per packet, a trailing part frame is dropped and counted. Korva2 and Korva3 check
// their markers, PCM24 its zero pad byte; each wrong byte counts once in markerErrors.
class OutputParser {
  public:
    OutputParser(Format format, unsigned channels);
    void reset();
    void beginTransfer();

    struct Parsed {
        size_t frames = 0;          // frames appended to out
        uint64_t markerErrors = 0;  // wrong marker or pad bytes in this packet
    };
    Parsed parsePacket(std::span<const uint8_t> packet, std::vector<int32_t>& out);
    // The same into out, which must have room for maxFrames(packet.size()) frames (throws
    // std::invalid_argument otherwise); r.frames frames are written from its start.
    Parsed parsePacket(std::span<const uint8_t> packet, std::span<int32_t> out);
    // The most frames a packet of packetBytes can hand out.
    size_t maxFrames(size_t packetBytes) const { return packetBytes / m_frameBytes + (m_rowFormat ? 1 : 0); }
    uint64_t partialFrames() const { return m_partial; }

  private:
    Format m_format;
    unsigned m_channels;
    unsigned m_h;
    unsigned m_phase = 0;
    uint64_t m_seen = 0;               // phases of the open frame received, one bit each
    std::vector<uint8_t> m_openBytes;  // the open frame's bytes by phase; only seen ones are read
    bool m_rowFormat = false;
    size_t m_frameBytes = 0;
    // Row formats: the marker bytes of a frame, by phase.
    struct Marker {
        uint8_t phase, marker;
    };
    Marker m_markers[16] = {};
    unsigned m_nMarkers = 0;
    unsigned wrongMarkers(const uint8_t* d, unsigned from, unsigned n) const;
    template <unsigned H>
    Parsed parseKorva2Packet(const uint8_t* d, size_t left, int32_t* f);
    Parsed parseKorva2Packet4(const uint8_t* packet, size_t size, int32_t* f);
    uint8_t m_open4[48] = {};  // Korva2, four channels: the open frame's bytes at 16..31
    uint64_t m_partial = 0;
};

}  // namespace simwire
