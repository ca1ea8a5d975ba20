// The mutex of the platform's own bookkeeping (the framework's object trees, requests and sends,
// the kernel's handle tables): taken several times per request, and in most runs by one thread
// only, the machine's, which runs every event.
//
// While no other thread uses these mutexes, the machine's thread enters their sections without
// taking the mutex: it counts its depth in such sections (a word it alone writes) and checks that
// nobody else has come. The first time any other thread takes one of them, that thread is counted
// among the others for as long as it lives, and it waits until the machine's thread has left every
// section it entered without the mutex; from then on every thread takes the real mutexes. The
// counting is ordered by the process-wide memory barrier (the same one the event queue uses) or,
// where the system has none, by locked instructions on the machine's thread.
//
// Only for sections that neither wait nor call a driver: a thread arriving meanwhile waits for
// the section's end. The driver's spin locks are not these and keep every verifier check.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "control/machine.h"

namespace kmachine {

namespace detail {
struct SoloState {
    // Serial of the machine whose thread may enter sections without the mutex (0: none).
    std::atomic<uint64_t> machine{0};
    // Sections the machine's thread is in without the mutex; written by that thread alone.
    std::atomic<uint32_t> depth{0};
    // Living threads, other than the machine's, that have taken one of these mutexes.
    std::atomic<uint32_t> others{0};
    // The process-wide barrier is registered: the machine's thread orders with plain stores.
    std::atomic<bool> barrier{false};
};
extern SoloState g_solo;
// Counts the calling thread among the others (once per thread) and waits until the machine's
// thread is outside every section it entered without the mutex.
void joinOthers();
// Machine creation and teardown: the thread of machine `serial` (0: none) may go alone.
void setSoloMachine(uint64_t serial);

// The machine's thread enters a section alone; false when it must take the mutex.
inline bool enterSolo() {
    const uint64_t me = t_machineSerial;
    if (me == 0 || me != g_solo.machine.load(std::memory_order_relaxed)) return false;
    if (activeExplorer() != nullptr) return false;
    const uint32_t depth = g_solo.depth.load(std::memory_order_relaxed);
    if (g_solo.barrier.load(std::memory_order_relaxed)) {
        g_solo.depth.store(depth + 1, std::memory_order_relaxed);
        // A joining thread's barrier orders this store before its look at the depth, or the look
        // at the others below after its count.
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        g_solo.depth.exchange(depth + 1, std::memory_order_seq_cst);
    }
    if (g_solo.others.load(std::memory_order_seq_cst) == 0) return true;
    g_solo.depth.store(depth, std::memory_order_release);
    return false;
}
inline void leaveSolo() {
    g_solo.depth.store(g_solo.depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}
}  // namespace detail

class InternalMutex {
  public:
    constexpr InternalMutex() = default;
    InternalMutex(const InternalMutex&) = delete;
    InternalMutex& operator=(const InternalMutex&) = delete;

    void lock() {
        if (detail::enterSolo()) {
            solo_ = true;
            return;
        }
        if (detail::t_machineSerial == 0 ||
            detail::t_machineSerial != detail::g_solo.machine.load(std::memory_order_relaxed))
            detail::joinOthers();
        mutex_.lock();
    }
    void unlock() {
        if (solo_) {
            solo_ = false;
            detail::leaveSolo();
            return;
        }
        mutex_.unlock();
    }

  private:
    std::mutex mutex_;
    bool solo_ = false;  // held by the machine's thread without the mutex; written by the holder
};

}  // namespace kmachine
