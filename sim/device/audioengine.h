// The device's audio side: its sample clock against the bus (with drift), the
// input sources per channel, the isochronous IN packets it sends and the OUT
// packets it parses, the converter FIFO and the stream's accounting.
// Machine thread only, called from the device's isochronous handlers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/korvawire.h"

namespace korvasim {

constexpr unsigned kAudioChannels = 4;
using AudioFrame = std::array<int32_t, kAudioChannels>;  // 24-bit samples, sign-extended

// The sample rates the device can run, by the rate code of the streaming command. The model keeps
// this table of its own on purpose, written from the device's side and not read from the driver's
// (include/korva_samplerates.h): a wrong code in the driver shows as a device that refuses the
// command or runs another rate, instead of both agreeing by construction.
std::optional<uint32_t> sampleRateForCode(uint8_t rateCode);

struct InputSource {
    enum class Kind { Silence, Tone, Samples, Loopback };
    Kind kind = Kind::Silence;
    double frequency = 1000.0;     // Hz, tone
    double amplitude = 0.5;        // of full scale, tone
    std::vector<int32_t> samples;  // one channel of recorded samples (a WAV file's), 24-bit values
    bool loop = true;              // samples: start again at the end, else silence after it
    uint32_t sampleRate = 0;       // samples: the file's rate, Hz; played at no other rate (0: any)
    unsigned outputChannel = 0;    // loopback: which output channel comes back

    static InputSource silence() { return {}; }
    static InputSource tone(double frequency, double amplitude);
    static InputSource fromSamples(std::vector<int32_t> samples, bool loop);
    static InputSource loopback(unsigned outputChannel);
};

struct AudioCounters {
    uint64_t inputMicroframes = 0;  // IN packets sent while streaming
    uint64_t inputFrames = 0;       // frames sent
    uint64_t inputFramesLost = 0;   // frames of microframes the host did not poll, or that did not fit
    uint64_t inputPollsOutOfOrder = 0;
    uint64_t outputMicroframes = 0;    // OUT packets with data while streaming
    uint64_t outputFrames = 0;         // complete frames parsed
    uint64_t outputMarkerErrors = 0;   // marker bytes that were not the channel's marker
    uint64_t outputEmptyPackets = 0;   // microframes without output once output had begun
    uint64_t outputMissingFrames = 0;  // frames the DAC had to play with its FIFO empty
    uint64_t outputOverrunFrames = 0;  // frames dropped because the FIFO was full
    uint64_t outputWhileStopped = 0;   // OUT packets with data while not streaming
};

class AudioEngine {
  public:
    static constexpr size_t kFifoFrames = 4096;     // converter FIFO of the output side
    static constexpr size_t kHistoryFrames = 8192;  // played frames kept for loopback
    static constexpr uint32_t kMaxLoopbackDelay = 4096;

    AudioEngine();

    // The wire format the device streams in both directions (Korva2 until set). Takes effect at the
    // next streaming command: a stream that runs keeps its format.
    void setWireFormat(simwire::Format format) { m_nextFormat = format; }
    simwire::Format wireFormat() const { return m_nextFormat; }
    // Bytes of one frame on the wire in the format a stream runs in (the format set, while stopped).
    size_t frameBytes() const { return m_frameBytes; }

    // Streaming command: false (nothing changes) for an unknown rate code or a packet size outside
    // [the bytes of the most frames a microframe carries in the wire format, 512]. Starts the
    // stream in the wire format set.
    [[nodiscard]] bool configure(uint8_t rateCode, uint16_t packetSize);
    void stop();
    bool streaming() const { return m_rate != 0; }
    uint32_t sampleRate() const { return m_rate; }
    uint16_t packetSize() const { return m_packetSize; }
    static uint32_t maxFramesPerMicroframe(uint32_t rate) { return (rate + 7999) / 8000; }

    // Above -1e9 ppb only: at -1e9 the clock stands still, below it would run backwards and the
    // frame arithmetic would wrap. False (nothing changes) for such a value.
    bool setDriftPpb(int32_t ppb);
    int32_t driftPpb() const { return m_driftPpb; }
    [[nodiscard]] bool setSource(unsigned channel, InputSource source);
    // WAV files as sources and sinks: sim/wavfile/wavfile.h.
    [[nodiscard]] bool setLoopbackDelay(uint32_t frames);
    uint32_t loopbackDelay() const { return m_loopbackDelay; }

    // One isochronous IN microframe: fills out with this microframe's frames, returns bytes.
    size_t produce(uint64_t microframe, std::span<uint8_t> out);
    // One isochronous OUT microframe (data may be empty).
    void consume(uint64_t microframe, std::span<const uint8_t> data);

    // Output sink: every parsed frame in order of arrival.
    const std::vector<AudioFrame>& outputFrames() const { return m_output; }
    void clearOutput() { m_output.clear(); }
    void setKeepOutput(bool keep) { m_keepOutput = keep; }

    const AudioCounters& counters() const { return m_counters; }
    void resetCounters() { m_counters = {}; }
    // No lost input, no marker error, no missing or overrun output.
    bool clean() const;
    // Device frames of the stream so far (the sample clock's position).
    uint64_t deviceFrames() const { return m_clockFrames; }
    // Device frame at which the DAC began to play the stream's output; none before.
    std::optional<uint64_t> dacStartFrame() const {
        return m_dacRunning ? std::optional<uint64_t>(m_dacStart) : std::nullopt;
    }

  private:
    // F(k): frames by the end of microframe k.
    uint64_t framesDue(uint64_t microframe) const {
        if (m_due.rate == m_rate && m_due.driftPpb == m_driftPpb) {
            if (m_due.memo[0].microframe == microframe) return m_due.memo[0].frames;
            if (m_due.memo[1].microframe == microframe) return m_due.memo[1].frames;
        }
        return framesDueAfresh(microframe);
    }
    uint64_t framesDueAfresh(uint64_t microframe) const;
    // The last two F(k) computed at the rate and drift in m_due, with the remainder of their
    // division: a microframe asks for F(k - 1) and F(k), the next one for F(k) again and F(k + 1),
    // which steps on from F(k) without a 128-bit division.
    struct DueMemo {
        uint64_t microframe = UINT64_MAX;
        uint64_t frames = 0;
        uint64_t remainder = 0;  // of (microframe + 1) x rate x (1e9 + drift) by 8000 x 1e9
    };
    struct Due {
        uint32_t rate = 0;
        int32_t driftPpb = 0;
        uint64_t stepFrames = 0, stepRemainder = 0;  // rate x (1e9 + drift) by 8000 x 1e9
        DueMemo memo[2];
        unsigned next = 0;  // the entry to replace
    };
    mutable Due m_due;
    // Plays the DAC up to the end of microframe `microframe` of the stream (nothing when it has).
    void advanceClock(uint64_t microframe) {
        if (!m_clockStarted || microframe > m_lastTick) advanceClockTo(microframe);
    }
    void advanceClockTo(uint64_t microframe);
    void playMicroframe(uint64_t first, uint64_t end);
    int32_t inputSample(unsigned channel, uint64_t frame) const;
    // The output frame played m_loopbackDelay frames before, on one channel; 0 before the delay has
    // passed or once the history no longer holds it.
    int32_t loopbackSample(unsigned outputChannel, uint64_t frame) const;

    // Stream parameters; rate 0 while stopped.
    uint32_t m_rate = 0;        // Hz
    uint16_t m_packetSize = 0;  // bytes, as the host configured
    int32_t m_driftPpb = 0;

    // Sample clock: microframe numbers are frame x 8 + microframe of the bus.
    bool m_clockStarted = false;
    uint64_t m_origin = 0;       // microframe at which the stream's clock started
    uint64_t m_lastTick = 0;     // last microframe the DAC has played
    uint64_t m_clockFrames = 0;  // F(m_lastTick)
    bool m_inputPolled = false;
    uint64_t m_lastIn = 0;  // last microframe an IN packet was sent for

    void writeInput(uint64_t first, size_t n, std::span<uint8_t> out);
    void writeLoopbackInput(uint64_t first, size_t n, std::span<uint8_t> out);

    std::array<InputSource, kAudioChannels> m_sources;
    // Every channel loops its own output channel back: the input frames are the history's frames.
    bool m_straightLoopback = false;
    uint32_t m_loopbackDelay = 44;  // frames from DAC to ADC

    // The stream's wire format (m_format) and the one the next stream takes.
    simwire::Format m_nextFormat = simwire::Format::Korva2;
    simwire::Format m_format = simwire::Format::Korva2;
    size_t m_frameBytes = simwire::frameBytes(simwire::Format::Korva2, kAudioChannels);
    simwire::InputWriter m_writer{simwire::Format::Korva2, kAudioChannels};
    simwire::OutputParser m_parser{simwire::Format::Korva2, kAudioChannels};
    std::vector<int32_t> m_scratch;  // interleaved frames of one packet, either direction
    bool m_outputBegun = false;      // a packet with data has arrived in this stream
    bool m_dacRunning = false;       // the FIFO reached its start level
    uint64_t m_dacStart = 0;         // device frame of the DAC's first played output frame
    // Rings of interleaved frames, kAudioChannels samples each.
    std::vector<int32_t> m_fifo;  // kFifoFrames, from the first configure
    size_t m_fifoRead = 0, m_fifoCount = 0;
    std::vector<int32_t> m_history;  // kHistoryFrames, by device frame number, from the first configure
    bool m_historyPlayed = false;    // played frames went into m_history since it was last cleared
    uint64_t m_playedEnd = 0;        // device frames played so far
    std::vector<AudioFrame> m_output;
    bool m_keepOutput = true;

    AudioCounters m_counters;
};

}  // namespace korvasim
