// Internals shared by the machine's source files: the event slot, its state word and the
// ordering of queued entries. Machine thread unless noted.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "control/machine.h"

namespace kmachine::detail {

[[noreturn]] inline void fatal(const char* message) {
    std::fprintf(stderr, "machine: %s\n", message);
    std::abort();
}

// Queue order: earlier time first, then posting order.
inline bool later(const auto& a, const auto& b) {
    return a.time > b.time || (a.time == b.time && a.order > b.order);
}

// State word of a slot: generation << 2 | one of these.
constexpr uint64_t kFree = 0, kPending = 1, kTaken = 2, kCancelled = 3;

}  // namespace kmachine::detail

namespace kmachine {

// What runs: the payload of a taken slot.
struct Machine::Ready {
    KIRQL level = PASSIVE_LEVEL;
    const char* what = "";
    void (*routine)(void*) = nullptr;
    void* context = nullptr;
    std::function<void()> fn;
};

// Any thread may reach a slot; its state word is what a cancel races on.
struct Machine::Slot {
    std::atomic<uint64_t> state{0};
    std::atomic<uint32_t> cancelWon{0};  // generation + 1 of the cancel that beat a plain take
    Ready event;
};

// Machine thread: moves the clock on to t (if later) and wakes the threads waiting on it.
inline void Machine::advanceTo(Time t) {
    if (t <= now_.load(std::memory_order_relaxed)) return;
    now_.store(t, std::memory_order_release);
    if (externalWaiters_.load() > 0) notifyWaiters();
}

}  // namespace kmachine
