// The device's sample clock, input sources, isochronous packets and stream
// accounting. Machine thread only.
#include "device/audioengine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace korvasim {
namespace {

// Simulates the device's audio stream on a clock counted in bus microframes. Both produce (IN) and
// consume (OUT) first move that clock forward, and each microframe passed plays frames from the
// output FIFO into a history ring, or silence when there are none. Input packets are then built
// from the sources, of which loopback reads that history back, while output packets are parsed
// into the FIFO. A stream begins with configure and ends with stop, and the first packet in either
// direction fixes microframe 0. Gaps, late polls, underruns and overruns end up in the counters.
constexpr int64_t kPpbScale = 1000000000;
constexpr uint16_t kMaxPacketSize = 512;
// At 8000 microframes a second, 80000 of them make ten seconds.
constexpr int64_t kMaxCatchUp = 80000;  // microframes (10 s) the clock replays one by one

}  // namespace

std::optional<uint32_t> sampleRateForCode(uint8_t rateCode) {
    switch (rateCode) {
        case 0:
            return 44100;
        case 1:
            return 48000;
        case 2:
            return 96000;
        case 3:
            return 192000;
        case 4:
            return 88200;
        default:
            return std::nullopt;
    }
}

InputSource InputSource::tone(double frequency, double amplitude) {
    InputSource s;
    s.kind = Kind::Tone;
    s.frequency = frequency;
    s.amplitude = amplitude;
    return s;
}

// Leaves sampleRate at 0, so the samples play at any stream rate unless the caller sets it, as
// loadWavSource does.
InputSource InputSource::fromSamples(std::vector<int32_t> samples, bool loop) {
    InputSource s;
    s.kind = Kind::Samples;
    s.samples = std::move(samples);
    s.loop = loop;
    return s;
}

InputSource InputSource::loopback(unsigned outputChannel) {
    InputSource s;
    s.kind = Kind::Loopback;
    s.outputChannel = outputChannel;
    return s;
}

AudioEngine::AudioEngine() {
    m_scratch.reserve(1024);
}

bool AudioEngine::configure(uint8_t rateCode, uint16_t packetSize) {
    const std::optional<uint32_t> rate = sampleRateForCode(rateCode);
    if (!rate) return false;
    // The host's packet size must hold the most frames a microframe can carry in the format.
    const size_t frameBytes = simwire::frameBytes(m_nextFormat, kAudioChannels);
    if (packetSize > kMaxPacketSize || packetSize < frameBytes * maxFramesPerMicroframe(*rate)) return false;
    stop();
    // The FIFO and the history are only used while streaming: a device that never streams (most
    // of those a test plugs) does without them.
    if (m_history.empty()) {
        m_fifo.assign(kFifoFrames * kAudioChannels, 0);
        m_history.assign(kHistoryFrames * kAudioChannels, 0);
    }
    if (m_format != m_nextFormat) {
        m_format = m_nextFormat;
        m_frameBytes = frameBytes;
        m_writer = simwire::InputWriter(m_format, kAudioChannels);
        m_parser = simwire::OutputParser(m_format, kAudioChannels);
        m_parser.beginTransfer();
    }
    m_rate = *rate;
    m_packetSize = packetSize;
    return true;
}

void AudioEngine::stop() {
    m_rate = 0;
    m_packetSize = 0;
    m_clockStarted = false;
    m_inputPolled = false;
    m_clockFrames = 0;
    m_writer.reset();
    m_parser.reset();
    m_parser.beginTransfer();
    m_outputBegun = false;
    m_dacRunning = false;
    m_fifoRead = m_fifoCount = 0;
    m_playedEnd = 0;
    // Only frames the DAC played make the history other than silence; a stream that never played
    // (or a second stop) leaves it as it is.
    if (m_historyPlayed) std::fill(m_history.begin(), m_history.end(), 0);
    m_historyPlayed = false;
}

bool AudioEngine::setSource(unsigned channel, InputSource source) {
    if (channel >= kAudioChannels) return false;
    if (source.kind == InputSource::Kind::Loopback && source.outputChannel >= kAudioChannels) return false;
    // Writing the amplitude test as a negated comparison also rejects NaN, which fails every
    // comparison.
    if (source.kind == InputSource::Kind::Tone &&
        (!std::isfinite(source.frequency) || source.frequency <= 0 || !(source.amplitude >= 0) ||
         source.amplitude > 1))
        return false;
    m_sources[channel] = std::move(source);
    // Worked out again over all channels after each change, since produce relies on it to bypass
    // the sources.
    m_straightLoopback = true;
    for (unsigned c = 0; c < kAudioChannels; ++c)
        m_straightLoopback &=
            m_sources[c].kind == InputSource::Kind::Loopback && m_sources[c].outputChannel == c;
    return true;
}

// The upper limit is half the history ring, which leaves room for the delayed frames to be still
// there when an IN packet asks for them.
bool AudioEngine::setLoopbackDelay(uint32_t frames) {
    if (frames == 0 || frames > kMaxLoopbackDelay) return false;
    m_loopbackDelay = frames;
    return true;
}

// Stores the drift only; framesDue notices that it differs from the cached one and computes
// afresh.
bool AudioEngine::setDriftPpb(int32_t ppb) {
    if (ppb <= -kPpbScale) return false;
    m_driftPpb = ppb;
    return true;
}

uint64_t AudioEngine::framesDueAfresh(uint64_t relative) const {
    // Frames the device clock has produced by the end of microframe `relative` of the
    // stream: (relative + 1) x rate x (1 + drift) / 8000, floored, so that every
    // microframe carries rate / 8000 frames on average (5 or 6 at 44.1 kHz).
    constexpr uint64_t kDivisor = 8000 * static_cast<uint64_t>(kPpbScale);
    Due& due = m_due;
    // Below 192 kHz x 3.2e9: a step fits 64 bits.
    const uint64_t step = uint64_t{m_rate} * static_cast<uint64_t>(kPpbScale + m_driftPpb);
    if (due.rate != m_rate || due.driftPpb != m_driftPpb) {
        due = {m_rate, m_driftPpb, step / kDivisor, step % kDivisor, {}, 0};
    }
    const DueMemo* previous = nullptr;
    if (const DueMemo& last = due.memo[due.next ^ 1];
        last.microframe + 1 == relative && last.microframe != UINT64_MAX) {
        // The clock moving on by a microframe: the last value is the one before (and the other one,
        // older, is not this microframe's).
        previous = &last;
    } else {
        for (const DueMemo& m : due.memo) {
            if (m.microframe == relative) return m.frames;  // the rate or drift had changed
            if (m.microframe + 1 == relative && m.microframe != UINT64_MAX) previous = &m;
        }
    }
    DueMemo next{relative, 0, 0};
    if (previous != nullptr) {
        const uint64_t remainder = previous->remainder + due.stepRemainder;
        const bool carry = remainder >= kDivisor;
        next.frames = previous->frames + due.stepFrames + (carry ? 1 : 0);
        next.remainder = carry ? remainder - kDivisor : remainder;
    } else {
        const unsigned __int128 num = static_cast<unsigned __int128>(relative + 1) * step;
        next.frames = static_cast<uint64_t>(num / kDivisor);
        next.remainder = static_cast<uint64_t>(num % kDivisor);
    }
    due.memo[due.next] = next;
    due.next ^= 1;
    return next.frames;
}

void AudioEngine::advanceClockTo(uint64_t relative) {
    uint64_t from = m_clockStarted ? m_lastTick + 1 : 0;
    if (relative - from > static_cast<uint64_t>(kMaxCatchUp)) {
        // A long silence of the bus: the FIFO ran dry long ago; count it and jump.
        const uint64_t skipTo = relative - kMaxCatchUp;
        const uint64_t skippedEnd = framesDue(skipTo - 1);
        if (m_dacRunning) m_counters.outputMissingFrames += skippedEnd - m_playedEnd;
        m_playedEnd = skippedEnd;
        m_dacRunning = false;
        m_fifoCount = 0;
        from = skipTo;
    }
    for (uint64_t j = from; j <= relative; ++j) {
        const uint64_t end = framesDue(j);
        playMicroframe(m_playedEnd, end);
    }
    m_lastTick = relative;
    m_clockFrames = m_playedEnd;
    m_clockStarted = true;
}

void AudioEngine::playMicroframe(uint64_t first, uint64_t end) {
    constexpr size_t C = kAudioChannels;
    uint64_t g = first;
    if (m_dacRunning && end > first) {
        const uint64_t nPlayed = std::min<uint64_t>(end - first, m_fifoCount);
        // In runs that neither ring wraps inside.
        for (uint64_t left = nPlayed; left != 0;) {
            const size_t at = g % kHistoryFrames;
            const size_t n =
                std::min({left, uint64_t{kFifoFrames - m_fifoRead}, uint64_t{kHistoryFrames - at}});
            std::copy_n(&m_fifo[m_fifoRead * C], n * C, &m_history[at * C]);
            m_fifoRead = (m_fifoRead + n) % kFifoFrames;
            g += n;
            left -= n;
        }
        m_fifoCount -= nPlayed;
        m_historyPlayed |= nPlayed != 0;
        m_counters.outputMissingFrames += end - g;
    }
    for (; g < end; ++g) std::fill_n(&m_history[(g % kHistoryFrames) * C], C, 0);
    m_playedEnd = end;
    // The DAC starts once two milliseconds of output wait, so arrival jitter of a
    // frame or two per microframe never empties it.
    if (!m_dacRunning && m_fifoCount >= m_rate / 500) {
        m_dacRunning = true;
        m_dacStart = end;
    }
}

int32_t AudioEngine::inputSample(unsigned channel, uint64_t frame) const {
    const InputSource& s = m_sources[channel];
    switch (s.kind) {
        case InputSource::Kind::Silence:
            return 0;
        case InputSource::Kind::Tone: {
            // The phase comes from the absolute frame number, so the tone runs on unbroken across
            // packets. The factor 8388607 is the largest 24-bit sample, which amplitude 1 reaches
            // without overflow.
            const double phase = 2.0 * std::numbers::pi * s.frequency * static_cast<double>(frame) / m_rate;
            return static_cast<int32_t>(std::lround(s.amplitude * 8388607.0 * std::sin(phase)));
        }
        case InputSource::Kind::Samples:
            // Returning here on an empty list also keeps the modulo below from dividing by zero.
            if (s.samples.empty() || (s.sampleRate != 0 && s.sampleRate != m_rate)) return 0;
            if (frame < s.samples.size()) return s.samples[frame];
            return s.loop ? s.samples[frame % s.samples.size()] : 0;
        case InputSource::Kind::Loopback:
            return loopbackSample(s.outputChannel, frame);
    }
    return 0;
}

int32_t AudioEngine::loopbackSample(unsigned outputChannel, uint64_t frame) const {
    // With the default delay of 44, frame 100 returns what was played as frame 56. Frames before
    // 44 have no source, and this test keeps the subtraction from wrapping.
    if (frame < m_loopbackDelay) return 0;
    const uint64_t source = frame - m_loopbackDelay;
    if (source >= m_playedEnd || m_playedEnd - source > kHistoryFrames) return 0;
    return m_history[(source % kHistoryFrames) * kAudioChannels + outputChannel];
}

size_t AudioEngine::produce(uint64_t microframe, std::span<uint8_t> out) {
    if (!streaming()) return 0;
    if (!m_clockStarted) {
        m_origin = microframe;
    }
    if (microframe < m_origin || (m_inputPolled && microframe - m_origin <= m_lastIn)) {
        ++m_counters.inputPollsOutOfOrder;
        return 0;
    }
    const uint64_t r = microframe - m_origin;
    advanceClock(r);
    const uint64_t first = r == 0 ? 0 : framesDue(r - 1);
    const uint64_t end = framesDue(r);
    // Polled microframe after microframe, the frames sent before are this one's first.
    const uint64_t sentBefore = !m_inputPolled ? 0 : m_lastIn + 1 == r ? first : framesDue(m_lastIn);
    m_counters.inputFramesLost += first - sentBefore;

    // A frame's worth of bytes per frame, so every packet starts at the format's input start phase
    // (Korva2: the odd channels' marker row; Korva0: the row that completes the open frame).
    const size_t room = out.size() / m_frameBytes;
    const size_t n = std::min<size_t>(end - first, room);
    m_counters.inputFramesLost += (end - first) - n;
    m_writer.beginTransfer();
    if (m_straightLoopback)
        writeLoopbackInput(first, n, out.first(n * m_frameBytes));
    else
        writeInput(first, n, out.first(n * m_frameBytes));
    const size_t bytes = n * m_frameBytes;
    m_counters.inputFrames += n;
    ++m_counters.inputMicroframes;
    m_lastIn = r;
    m_inputPolled = true;
    return bytes;
}

void AudioEngine::writeInput(uint64_t first, size_t n, std::span<uint8_t> out) {
    // Channel by channel, so the source's kind is looked at once per packet, not once per sample.
    m_scratch.resize(n * kAudioChannels);
    for (unsigned c = 0; c < kAudioChannels; ++c) {
        const InputSource& s = m_sources[c];
        int32_t* d = m_scratch.data() + c;
        if (s.kind == InputSource::Kind::Silence) {
            for (size_t i = 0; i < n; ++i) d[i * kAudioChannels] = 0;
        } else if (s.kind == InputSource::Kind::Loopback) {
            for (size_t i = 0; i < n; ++i) d[i * kAudioChannels] = loopbackSample(s.outputChannel, first + i);
        } else {
            for (size_t i = 0; i < n; ++i) d[i * kAudioChannels] = inputSample(c, first + i);
        }
    }
    m_writer.writePacket(out, m_scratch);
}

// Frames [first, first + n) with every channel looping its own output back: the history's frames
// go to the writer as they are, in at most two runs (the ring's wrap), with silence before the
// loopback delay has passed and where the history no longer holds the frame.
void AudioEngine::writeLoopbackInput(uint64_t first, size_t n, std::span<uint8_t> out) {
    constexpr size_t C = kAudioChannels;
    static constexpr size_t kZeroFrames = 64;
    static constexpr int32_t kZeros[kZeroFrames * C] = {};
    const uint64_t end = first + n;
    // The frames whose source frame - delay lies in [m_playedEnd - kHistoryFrames, m_playedEnd).
    uint64_t lo = std::max<uint64_t>(first, m_loopbackDelay);
    if (m_playedEnd > kHistoryFrames)
        lo = std::max<uint64_t>(lo, m_playedEnd - kHistoryFrames + m_loopbackDelay);
    lo = std::min(lo, end);
    const uint64_t hi = std::max(lo, std::min(end, m_playedEnd + m_loopbackDelay));
    const size_t index = (lo - m_loopbackDelay) % kHistoryFrames;
    if (lo == first && hi == end && index + n <= kHistoryFrames) {
        // While streaming: every frame from the history, in one run.
        m_writer.writePacket(out, {&m_history[index * C], n * C});
        return;
    }
    size_t at = 0;
    auto put = [&](const int32_t* frames, size_t count) {
        at += m_writer.writePacket(out.subspan(at, count * m_frameBytes), {frames, count * C}).bytes;
    };
    auto silence = [&](uint64_t count) {
        for (; count > kZeroFrames; count -= kZeroFrames) put(kZeros, kZeroFrames);
        if (count != 0) put(kZeros, count);
    };
    silence(lo - first);
    for (uint64_t g = lo; g < hi;) {
        const size_t index = (g - m_loopbackDelay) % kHistoryFrames;
        const size_t count = std::min<uint64_t>(hi - g, kHistoryFrames - index);
        put(&m_history[index * C], count);
        g += count;
    }
    silence(end - hi);
}

void AudioEngine::consume(uint64_t microframe, std::span<const uint8_t> data) {
    if (!streaming()) {
        if (!data.empty()) ++m_counters.outputWhileStopped;
        return;
    }
    if (!m_clockStarted) m_origin = microframe;
    if (microframe < m_origin) return;
    // The clock runs before the data is queued, so a packet's frames can be played from the next
    // microframe at the earliest.
    advanceClock(microframe - m_origin);
    if (data.empty()) {
        // Empty packets before the first data are the normal lead-in of a stream and are not
        // counted.
        if (m_outputBegun) ++m_counters.outputEmptyPackets;
        return;
    }
    m_outputBegun = true;
    ++m_counters.outputMicroframes;
    constexpr size_t C = kAudioChannels;
    const size_t most = m_parser.maxFrames(data.size());
    const size_t write = (m_fifoRead + m_fifoCount) % kFifoFrames;
    // The test uses the most frames the packet could hold, since the real number is known only
    // after parsing. Slots beyond parsed.frames may be touched but stay outside m_fifoCount.
    if (m_fifoCount + most <= kFifoFrames && write + most <= kFifoFrames) {
        // Room for every frame the packet can hold in one run of free slots: parsed in place.
        const simwire::OutputParser::Parsed parsed =
            m_parser.parsePacket(data, std::span(m_fifo).subspan(write * C, most * C));
        m_counters.outputMarkerErrors += parsed.markerErrors;
        m_counters.outputFrames += parsed.frames;
        if (m_keepOutput) {
            for (size_t i = 0; i < parsed.frames; ++i) {
                AudioFrame& f = m_output.emplace_back();
                std::copy_n(&m_fifo[(write + i) * C], C, f.begin());
            }
        }
        m_fifoCount += parsed.frames;
        return;
    }
    // Near the ring's end or when the FIFO is nearly full, frames go through the scratch buffer
    // one by one, so each can wrap or be dropped.
    m_scratch.resize(most * C);
    const simwire::OutputParser::Parsed parsed = m_parser.parsePacket(data, std::span(m_scratch));
    m_counters.outputMarkerErrors += parsed.markerErrors;
    for (size_t i = 0; i < parsed.frames; ++i) {
        const int32_t* f = &m_scratch[i * C];
        ++m_counters.outputFrames;
        // Kept before the overrun test: a frame the full FIFO drops still appears in the kept
        // output and in outputFrames.
        if (m_keepOutput) std::copy_n(f, C, m_output.emplace_back().begin());
        if (m_fifoCount == kFifoFrames) {
            ++m_counters.outputOverrunFrames;
            continue;
        }
        std::copy_n(f, C, &m_fifo[((m_fifoRead + m_fifoCount) % kFifoFrames) * C]);
        ++m_fifoCount;
    }
}

// Data that arrives while stopped is left out of this judgement.
bool AudioEngine::clean() const {
    const AudioCounters& c = m_counters;
    return c.inputFramesLost == 0 && c.inputPollsOutOfOrder == 0 && c.outputMarkerErrors == 0 &&
           c.outputEmptyPackets == 0 && c.outputMissingFrames == 0 && c.outputOverrunFrames == 0;
}

}  // namespace korvasim
