// The platform's internal mutexes: how a thread other than the machine's joins, so that the
// machine's thread stops entering their sections alone.
#include "control/internalmutex.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "eventslot.h"

namespace kmachine::detail {

SoloState g_solo;

namespace {
// This thread is counted among the others until it ends.
struct Joined {
    bool on = false;
    Joined() = default;
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    ~Joined() {
        if (on) g_solo.others.fetch_sub(1, std::memory_order_release);
        on = false;
    }
};
thread_local Joined t_joined;
}  // namespace

void joinOthers() {
    Joined& joined = t_joined;
    if (joined.on) return;
    joined.on = true;
    g_solo.others.fetch_add(1, std::memory_order_seq_cst);
    // The machine's thread counts its depth with a plain store and then looks at the others: the
    // barrier makes sure that either it sees this count or this thread sees its depth.
    if (g_solo.barrier.load(std::memory_order_relaxed) &&
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        fatal("the process-wide memory barrier failed after it was registered");
    while (g_solo.depth.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

void setSoloMachine(uint64_t serial) {
    if (serial != 0) {
        static const bool barrier =
            syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
        g_solo.barrier.store(barrier, std::memory_order_relaxed);
        // The machine's own thread no longer counts among the others (it holds none of the
        // mutexes while it creates the machine).
        Joined& joined = t_joined;
        if (joined.on) {
            joined.on = false;
            g_solo.others.fetch_sub(1, std::memory_order_release);
        }
    }
    g_solo.machine.store(serial, std::memory_order_release);
}

}  // namespace kmachine::detail
