// A lock for the kernel's short table look-ups (a few loads and stores held): one exchange to take,
// one store to give back, no call into the C library. Satisfies BasicLockable.
#pragma once

#include <atomic>
#include <thread>

namespace kmachine {

class SpinMutex {
  public:
    void lock() {
        while (held_.exchange(true, std::memory_order_acquire))
            while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> held_{false};
};

}  // namespace kmachine
