// The device's side of its Korva2 wire format with four channels: the IN
// packets it sends and the OUT stream it parses. Machine thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace korvasim {

constexpr unsigned kAudioChannels = 4;
using AudioFrame = std::array<int32_t, kAudioChannels>;  // 24-bit samples, sign-extended

// Writes whole frames as one IN packet, so that every packet (and with it every
// transfer's first packet) starts with the odd channels' marker row. Returns the
// bytes written; frames that do not fit are not written.
size_t encodeInputPacket(std::span<const AudioFrame> frames, std::span<uint8_t> out);

// Parses the OUT stream, which starts at the host encoder's start phase when
// streaming starts and continues across packets and transfers.
class OutputParser {
  public:
    OutputParser();
    ~OutputParser();
    OutputParser(const OutputParser&) = delete;
    OutputParser& operator=(const OutputParser&) = delete;

    void reset();  // a new stream
    // Hands every completed frame to sink; returns the marker bytes that were wrong.
    template <class Sink>
    uint64_t parse(std::span<const uint8_t> data, Sink&& sink) {
        uint64_t errors = 0;
        while (!data.empty()) {
            const size_t chunk = data.size() < kChunk ? data.size() : kChunk;
            size_t count = 0;
            errors += parseChunk(data.first(chunk), m_frames.data(), count);
            for (size_t i = 0; i < count; ++i) sink(m_frames[i]);
            data = data.subspan(chunk);
        }
        return errors;
    }

  private:
    static constexpr size_t kChunk = 1024;
    uint64_t parseChunk(std::span<const uint8_t> data, AudioFrame* frames, size_t& count);

    struct State;
    State* m_pState;                                   // the wire decoder's phase and part-frame
    std::array<AudioFrame, kChunk / 16 + 1> m_frames;  // frames completed by one chunk
};

}  // namespace korvasim
