// Virtual time for a port that stands in for the bus (tests, tools, fuzzers): a clock in
// 100 ns units and the events scheduled on it, run in time order. One thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace korvasim {

class VirtualClock {
  public:
    int64_t now() const { return m_now; }
    uint32_t frameNumber() const { return static_cast<uint32_t>(m_now / 10000); }
    void schedule(int64_t delay, std::function<void()> fn) { m_events.emplace(m_now + delay, std::move(fn)); }

    // Runs everything scheduled up to now + duration (100 ns units), then sets the clock there.
    // Stops early, returning false, when maxEvents have run and more are still due.
    bool run(int64_t duration, uint64_t maxEvents = UINT64_MAX) {
        const int64_t until = m_now + duration;
        for (uint64_t n = 0; !m_events.empty() && m_events.begin()->first <= until; ++n) {
            if (n >= maxEvents) return false;
            auto node = m_events.extract(m_events.begin());
            m_now = node.key();
            node.mapped()();
        }
        m_now = until;
        return true;
    }

  private:
    int64_t m_now = 0;
    std::multimap<int64_t, std::function<void()>> m_events;
};

}  // namespace korvasim
