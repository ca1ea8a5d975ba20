// The machine's knobs: DPC latency, the system timer's resolution and its requests, the
// performance counter and the event log. Any thread; each knob is guarded by its own lock.
#include <algorithm>

#include "control/machine.h"

namespace kmachine {

// Holds the settings that shape simulated time, and the optional event log. Setters work under
// knobLock_, while the granted timer resolution is also published atomically so that rounding a
// time needs no lock. A latency function and a fixed delay with jitter replace each other, and
// dpcKnob_ records whether either is in force.
void Machine::setDpcLatency(Time delay, Time jitter) {
    std::lock_guard g(knobLock_);
    dpcDelay_ = std::max<Time>(delay, 0);
    dpcJitter_ = std::max<Time>(jitter, 0);
    dpcLatencyFn_ = nullptr;
    dpcKnob_ = dpcDelay_ || dpcJitter_;
}

void Machine::setDpcLatencyFunction(std::function<Time(Time)> fn) {
    std::lock_guard g(knobLock_);
    dpcLatencyFn_ = std::move(fn);
    dpcDelay_ = dpcJitter_ = 0;
    dpcKnob_ = bool(dpcLatencyFn_);
}

Time Machine::timerResolution() const {
    return resolution_.load(std::memory_order_acquire);
}

// The raw request is stored and only the grant is clamped, so it can be judged again when the
// capabilities change. With default 100 and finest 10, requests of 3, 50 and 500 are granted 10,
// 50 and 100.
Time Machine::requestTimerResolution(Time desired, bool set) {
    std::lock_guard g(knobLock_);
    if (set)
        resolutionRequest_ = desired;
    else
        resolutionRequest_.reset();
    Time r = defaultResolution_;
    if (resolutionRequest_)
        r = std::clamp(*resolutionRequest_, finestResolution_,
                       std::max(finestResolution_, defaultResolution_));
    resolution_.store(r, std::memory_order_release);
    return r;
}

void Machine::setTimerCapabilities(Time defaultResolution, Time finestResolution) {
    {
        std::lock_guard g(knobLock_);
        // At least 1, because roundToTimerTick divides by the resolution.
        defaultResolution_ = std::max<Time>(defaultResolution, 1);
        finestResolution_ = std::max<Time>(finestResolution, 1);
    }
    // Re-grant the standing request (if any) under the new capabilities.
    std::optional<Time> request;
    {
        std::lock_guard g(knobLock_);
        request = resolutionRequest_;
    }
    requestTimerResolution(request.value_or(0), request.has_value());
}

// Rounds up: with resolution 10, 21 becomes 30 and 30 stays. Times too close to kForever are
// returned unchanged, as the addition could overflow.
Time Machine::roundToTimerTick(Time at) const {
    Time r = timerResolution();
    if (at <= 0) return 0;
    if (at > kForever - r) return at;
    return (at + r - 1) / r * r;
}

int64_t Machine::performanceCounter() const {
    // The product is formed in 128 bits because it can exceed 64 before the division.
    __int128 ticks = __int128(now() + config_.bootUptime) * config_.performanceFrequency / kSecond;
    return int64_t(ticks);
}

void Machine::setLogging(bool on) {
    logging_ = on;
}

std::vector<LogEntry> Machine::log() const {
    std::lock_guard g(logLock_);
    return log_;
}

void Machine::note(const char* what) {
    if (!logging_.load(std::memory_order_relaxed)) return;
    std::lock_guard g(logLock_);
    log_.push_back(LogEntry{now(), currentIrql(), what});
}

}  // namespace kmachine
