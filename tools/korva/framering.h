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
    // Frames pushed and not yet popped.
    [[nodiscard]] int64_t fill() const {
        return int64_t(m_put.load(std::memory_order_acquire) - m_get.load(std::memory_order_acquire));
    }
    // Producer: frames of silence. Returns how many fitted.
    size_t pushSilence(size_t frames) {
        return push(frames, [](unsigned, size_t) { return 0.0f; });
    }
    // Producer: frames from sample(channel, frame); those that do not fit are dropped. Returns how
    // many were stored.
    template <class Source>
    size_t push(size_t frames, const Source& sample) {
        const uint64_t put = m_put.load(std::memory_order_relaxed);
        const size_t n = std::min(frames, capacity() - size_t(put - m_get.load(std::memory_order_acquire)));
        for (size_t f = 0; f < n; ++f)
            for (unsigned c = 0; c < m_channels; ++c)
                m_data[((put + f) & m_mask) * m_channels + c] = sample(c, f);
        m_put.store(put + n, std::memory_order_release);
        return n;
    }
    // Consumer: up to frames frames handed to sink(channel, frame, value). Returns how many.
    template <class Sink>
    size_t pop(size_t frames, const Sink& sink) {
        const uint64_t get = m_get.load(std::memory_order_relaxed);
        const size_t n = std::min(frames, size_t(m_put.load(std::memory_order_acquire) - get));
        for (size_t f = 0; f < n; ++f)
            for (unsigned c = 0; c < m_channels; ++c)
                sink(c, f, m_data[((get + f) & m_mask) * m_channels + c]);
        m_get.store(get + n, std::memory_order_release);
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
