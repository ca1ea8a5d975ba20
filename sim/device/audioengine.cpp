// The device's sample clock, input sources, isochronous packets and stream
// accounting. Machine thread only.
#include "device/audioengine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <sndfile.h>

namespace korvasim {
namespace {

constexpr int64_t kPpbScale = 1000000000;
constexpr uint16_t kMaxPacketSize = 512;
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

AudioEngine::AudioEngine() : m_fifo(kFifoFrames), m_history(kHistoryFrames) {
    m_scratch.reserve(1024);
}

bool AudioEngine::configure(uint8_t rateCode, uint16_t packetSize) {
    const std::optional<uint32_t> rate = sampleRateForCode(rateCode);
    if (!rate) return false;
    // The host's packet size must hold the most frames a microframe can carry.
    if (packetSize > kMaxPacketSize || packetSize < kFrameBytes * maxFramesPerMicroframe(*rate)) return false;
    stop();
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
    std::fill(m_history.begin(), m_history.end(), AudioFrame{});
}

bool AudioEngine::setSource(unsigned channel, InputSource source) {
    if (channel >= kAudioChannels) return false;
    if (source.kind == InputSource::Kind::Loopback && source.outputChannel >= kAudioChannels) return false;
    if (source.kind == InputSource::Kind::Tone &&
        (!std::isfinite(source.frequency) || source.frequency <= 0 || !(source.amplitude >= 0) ||
         source.amplitude > 1))
        return false;
    m_sources[channel] = std::move(source);
    return true;
}

bool AudioEngine::setLoopbackDelay(uint32_t frames) {
    if (frames == 0 || frames > kMaxLoopbackDelay) return false;
    m_loopbackDelay = frames;
    return true;
}

bool AudioEngine::loadWavSource(unsigned channel, const std::string& path, unsigned fileChannel, bool loop,
                                std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = path + ": " + why;
        return false;
    };
    if (channel >= kAudioChannels) return fail("no such input channel");
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return fail(sf_strerror(nullptr));
    if (fileChannel >= static_cast<unsigned>(info.channels)) {
        sf_close(f);
        return fail("the file has no channel " + std::to_string(fileChannel));
    }
    std::vector<int> frame(static_cast<size_t>(info.channels));
    std::vector<int32_t> samples;
    while (sf_readf_int(f, frame.data(), 1) == 1) samples.push_back(frame[fileChannel] >> 8);
    sf_close(f);
    InputSource source = InputSource::fromSamples(std::move(samples), loop);
    source.sampleRate = static_cast<uint32_t>(info.samplerate);
    return setSource(channel, std::move(source));
}

bool AudioEngine::setDriftPpb(int32_t ppb) {
    if (ppb <= -kPpbScale) return false;
    m_driftPpb = ppb;
    return true;
}

uint64_t AudioEngine::framesDue(uint64_t relative) const {
    for (const DueMemo& m : m_arrDue)
        if (m.microframe == relative && m.rate == m_rate && m.driftPpb == m_driftPpb) return m.frames;
    // Frames the device clock has produced by the end of microframe `relative` of the
    // stream: (relative + 1) x rate x (1 + drift) / 8000, floored, so that every
    // microframe carries rate / 8000 frames on average (5 or 6 at 44.1 kHz).
    const unsigned __int128 num =
        static_cast<unsigned __int128>(relative + 1) * m_rate * static_cast<uint64_t>(kPpbScale + m_driftPpb);
    const auto frames = static_cast<uint64_t>(num / (static_cast<unsigned __int128>(8000) * kPpbScale));
    m_arrDue[m_nNextDue] = {relative, m_rate, m_driftPpb, frames};
    m_nNextDue ^= 1;
    return frames;
}

void AudioEngine::advanceClock(uint64_t relative) {
    if (m_clockStarted && relative <= m_lastTick) return;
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
    for (uint64_t g = first; g < end; ++g) {
        AudioFrame f{};
        if (m_dacRunning) {
            if (m_fifoCount > 0) {
                f = m_fifo[m_fifoRead];
                m_fifoRead = (m_fifoRead + 1) % kFifoFrames;
                --m_fifoCount;
            } else {
                ++m_counters.outputMissingFrames;
            }
        }
        m_history[g % kHistoryFrames] = f;
    }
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
            const double phase = 2.0 * std::numbers::pi * s.frequency * static_cast<double>(frame) / m_rate;
            return static_cast<int32_t>(std::lround(s.amplitude * 8388607.0 * std::sin(phase)));
        }
        case InputSource::Kind::Samples:
            if (s.samples.empty() || (s.sampleRate != 0 && s.sampleRate != m_rate)) return 0;
            if (frame < s.samples.size()) return s.samples[frame];
            return s.loop ? s.samples[frame % s.samples.size()] : 0;
        case InputSource::Kind::Loopback: {
            if (frame < m_loopbackDelay) return 0;
            const uint64_t source = frame - m_loopbackDelay;
            if (source >= m_playedEnd || m_playedEnd - source > kHistoryFrames) return 0;
            return m_history[source % kHistoryFrames][s.outputChannel];
        }
    }
    return 0;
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
    const uint64_t sentBefore = m_inputPolled ? framesDue(m_lastIn) : 0;
    m_counters.inputFramesLost += first - sentBefore;

    // Whole frames only, so every packet starts with the odd channels' marker row.
    const size_t room = out.size() / kFrameBytes;
    const size_t n = std::min<size_t>(end - first, room);
    m_counters.inputFramesLost += (end - first) - n;
    m_scratch.clear();
    for (size_t i = 0; i < n; ++i) {
        for (unsigned c = 0; c < kAudioChannels; ++c) m_scratch.push_back(inputSample(c, first + i));
    }
    m_writer.beginTransfer();
    const simwire::InputWriter::Written w = m_writer.writePacket(out.first(n * kFrameBytes), m_scratch);
    const size_t bytes = w.bytes;
    m_counters.inputFrames += n;
    ++m_counters.inputMicroframes;
    m_lastIn = r;
    m_inputPolled = true;
    return bytes;
}

void AudioEngine::consume(uint64_t microframe, std::span<const uint8_t> data) {
    if (!streaming()) {
        if (!data.empty()) ++m_counters.outputWhileStopped;
        return;
    }
    if (!m_clockStarted) m_origin = microframe;
    if (microframe < m_origin) return;
    advanceClock(microframe - m_origin);
    if (data.empty()) {
        if (m_outputBegun) ++m_counters.outputEmptyPackets;
        return;
    }
    m_outputBegun = true;
    ++m_counters.outputMicroframes;
    m_scratch.clear();
    const simwire::OutputParser::Parsed parsed = m_parser.parsePacket(data, m_scratch);
    m_counters.outputMarkerErrors += parsed.markerErrors;
    for (size_t i = 0; i < parsed.frames; ++i) {
        AudioFrame f;
        std::copy_n(m_scratch.begin() + static_cast<std::ptrdiff_t>(i * kAudioChannels), kAudioChannels,
                    f.begin());
        ++m_counters.outputFrames;
        if (m_keepOutput) m_output.push_back(f);
        if (m_fifoCount == kFifoFrames) {
            ++m_counters.outputOverrunFrames;
            continue;
        }
        m_fifo[(m_fifoRead + m_fifoCount) % kFifoFrames] = f;
        ++m_fifoCount;
    }
}

bool AudioEngine::clean() const {
    const AudioCounters& c = m_counters;
    return c.inputFramesLost == 0 && c.inputPollsOutOfOrder == 0 && c.outputMarkerErrors == 0 &&
           c.outputEmptyPackets == 0 && c.outputMissingFrames == 0 && c.outputOverrunFrames == 0;
}

bool AudioEngine::saveOutputWav(const std::string& path, std::string* error) const {
    SF_INFO info{};
    info.samplerate = m_rate ? static_cast<int>(m_rate) : 48000;
    info.channels = kAudioChannels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        if (error) *error = path + ": " + sf_strerror(nullptr);
        return false;
    }
    std::vector<int> buffer;
    buffer.reserve(m_output.size() * kAudioChannels);
    for (const AudioFrame& fr : m_output) {
        for (int32_t s : fr) buffer.push_back(static_cast<int>(static_cast<uint32_t>(s) << 8));
    }
    const sf_count_t written = sf_writef_int(f, buffer.data(), static_cast<sf_count_t>(m_output.size()));
    sf_close(f);
    if (written != static_cast<sf_count_t>(m_output.size())) {
        if (error) *error = path + ": short write";
        return false;
    }
    return true;
}

}  // namespace korvasim
