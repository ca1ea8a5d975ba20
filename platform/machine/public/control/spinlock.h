// The machine's spin lock: a real lock that raises the holder to DISPATCH_LEVEL and feeds the
// verifier's recursion, ownership and lock-order checks. Callable at IRQL <= DISPATCH_LEVEL.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "ntdef.h"

namespace kmachine {

// Interned lock-class name for the lock-order graph. Locks sharing a name (the same field of
// several devices) are one node; holding two of one name together is not checked.
using LockClass = uint32_t;
LockClass lockClass(std::string_view name);
const std::string& lockClassName(LockClass id);

class SpinLock {
  public:
    // name: the lock's role, e.g. "m_hClientLock" or "wdf.queue"; it is the node of the order graph.
    explicit SpinLock(std::string_view name = "unnamed");
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    // Raises to DISPATCH_LEVEL and spins until the lock is free. Re-acquiring a lock the thread
    // holds is reported and counted instead of deadlocking. place names the caller in reports.
    void acquire(const char* place = "SpinLock::acquire");
    // Restores the IRQL saved by acquire. Releasing a lock the thread does not hold is reported
    // and does nothing.
    void release(const char* place = "SpinLock::release");
    [[nodiscard]] bool heldByCurrentThread() const;
    [[nodiscard]] LockClass lockClassId() const { return class_; }
    [[nodiscard]] const std::string& name() const { return lockClassName(class_); }

  private:
    LockClass class_;
    std::atomic<uint64_t> owner_{0};   // token of the holding thread, 0 when free
    KIRQL savedIrql_ = PASSIVE_LEVEL;  // written by the holder only
    int recursion_ = 0;                // reported re-acquisitions; holder only
};

namespace detail {
// Spin locks the calling thread holds (may exceed what is tracked by name); inline because every
// event and driver callback reads it twice.
extern constinit __attribute__((tls_model("initial-exec"))) thread_local size_t t_spinLocksHeld;
}  // namespace detail
// Number of spin locks (of any kind) the calling thread holds.
[[nodiscard]] inline size_t spinLocksHeld() {
    return detail::t_spinLocksHeld;
}
// Names of the held locks, innermost last (for reports).
[[nodiscard]] std::string spinLocksHeldText();

// Building blocks for other lock kinds (the kernel's KSPIN_LOCK): a unique nonzero token of the
// calling thread, and the bookkeeping a lock does when taken and given back. noteAcquire returns
// false (after reporting) when the thread already holds `lock`.
uint64_t threadToken();
bool noteAcquire(const void* lock, LockClass cls, const char* place);
bool noteRelease(const void* lock, const char* place);

}  // namespace kmachine
