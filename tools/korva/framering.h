// A single-producer single-consumer ring of audio frames (channels interleaved, float), allocated
// once: push and pop never block, lock or allocate, so a real-time callback may call either.
// One thread pushes, one pops; any two threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvatool {

class FrameRing {
  public:
    // Room for at least capacityFrames frames (rounded up to a power of two).
    FrameRing(size_t capacityFrames, unsigned channels) : m_channels(channels) {
        size_t n = 1;
        while (n < capacityFrames) n <<= 1;
        m_mask = n - 1;
        m_data.assign(n * channels, 0.0f);
    }
    [[nodiscard]] size_t capacity() const { return m_mask + 1; }
    // Frames pushed and not yet popped; below 0 while the consumer is ahead of the producer.
    [[nodiscard]] int64_t fill() const {
        return int64_t(m_put.load(std::memory_order_acquire) - m_get.load(std::memory_order_acquire));
    }
    // Producer: frames of silence, as a start's buffering. Returns how many fitted.
    size_t pushSilence(size_t frames) {
        return push(frames, [](unsigned, size_t) { return 0.0f; });
    }
    // Producer: frames from sample(channel, frame). Frames the consumer already passed (it found
    // them missing and played silence in their place) are dropped, so every frame keeps its place
    // in the stream; frames that do not fit are dropped too. Returns how many were stored.
    template <class Source>
    size_t push(size_t frames, const Source& sample) {
        const uint64_t put = m_put.load(std::memory_order_relaxed);
        const uint64_t get = m_get.load(std::memory_order_acquire);
        const size_t late = get > put ? size_t(std::min<uint64_t>(frames, get - put)) : 0;
        const uint64_t from = put + late;
        const size_t used = from > get ? size_t(from - get) : 0;
        const size_t n = std::min(frames - late, capacity() - used);
        for (size_t f = 0; f < n; ++f)
            for (unsigned c = 0; c < m_channels; ++c)
                m_data[((from + f) & m_mask) * m_channels + c] = sample(c, late + f);
        m_put.store(from + n, std::memory_order_release);
        return n;
    }
    // Consumer: the next frames frames; those there go to sink(channel, frame, value) and the count
    // of them is returned. The consumer moves on by frames in any case: the caller fills the rest
    // with silence, and the producer's frames for those places are dropped when they come.
    template <class Sink>
    size_t pop(size_t frames, const Sink& sink) {
        const uint64_t get = m_get.load(std::memory_order_relaxed);
        const uint64_t put = m_put.load(std::memory_order_acquire);
        const size_t n = put > get ? size_t(std::min<uint64_t>(frames, put - get)) : 0;
        for (size_t f = 0; f < n; ++f)
            for (unsigned c = 0; c < m_channels; ++c)
                sink(c, f, m_data[((get + f) & m_mask) * m_channels + c]);
        m_get.store(get + frames, std::memory_order_release);
        return n;
    }

  private:
    const unsigned m_channels;
    size_t m_mask = 0;
    std::vector<float> m_data;       // capacity() frames; written before the put index moves
    std::atomic<uint64_t> m_put{0};  // frames pushed; the producer's
    std::atomic<uint64_t> m_get{0};  // frames popped; the consumer's
};

}  // namespace korvatool
