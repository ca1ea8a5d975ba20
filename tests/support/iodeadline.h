// A virtual-time deadline for a test's I/O control. A control the driver never completes would
// otherwise keep the test waiting while the machine runs on (a stream keeps it busy) until ctest's
// time-out; with the deadline the test ends with a message that names the control once the machine
// has run that long on its own work.
//
// The deadline posts nothing to the machine. A free-running machine jumps to its next event, so a
// deadline event would be the next event whenever the control waits on an application thread
// (real time) and nothing else is due, and it would end a wait that is still being served. A
// watchdog thread instead compares each outstanding control's start with the machine's clock,
// which then moves only through the machine's own events (and the timed waits of its threads).
// Header-only, for the test fixtures' I/O control helpers; any thread.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "control/machine.h"

namespace testio {

// Longest a test's I/O control may take, in virtual time: far beyond any wait of the driver's own.
// A test that shows the deadline itself may lower it.
inline constexpr kmachine::Time kIoDeadline = 60 * kmachine::kSecond;
inline kmachine::Time& ioDeadline() {
    static kmachine::Time limit = kIoDeadline;
    return limit;
}

namespace detail {

// Every control outstanding in the process, looked at every few milliseconds of wall time.
class IoWatchdog {
  public:
    // The process's watchdog; a forked child (a death test) gets its own, with its own thread.
    static IoWatchdog& instance() {
        static std::mutex creation;
        static IoWatchdog* watchdog = nullptr;
        static pid_t owner = 0;
        std::lock_guard g(creation);
        if (watchdog == nullptr || owner != getpid()) {
            watchdog = new IoWatchdog();  // lives as long as the process, as its thread does
            owner = getpid();
            std::thread([w = watchdog] { w->watch(); }).detach();
        }
        return *watchdog;
    }

    uint64_t add(unsigned long code, kmachine::Machine& machine, kmachine::Time limit) {
        std::lock_guard g(lock_);
        entries_.push_back({++lastId_, code, &machine, machine.now(), limit});
        changed_.notify_one();
        return lastId_;
    }
    void remove(uint64_t id) {
        std::lock_guard g(lock_);
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].id != id) continue;
            entries_[i] = entries_.back();
            entries_.pop_back();
            return;
        }
    }

  private:
    struct Entry {
        uint64_t id;
        unsigned long code;
        kmachine::Machine* machine;  // exists while the entry does
        kmachine::Time start;
        kmachine::Time limit;
    };

    void watch() {
        std::unique_lock lk(lock_);
        for (;;) {
            if (entries_.empty())
                changed_.wait(lk);
            else
                changed_.wait_for(lk, std::chrono::milliseconds(5));
            for (const Entry& e : entries_) {
                if (e.machine->now() - e.start < e.limit) continue;
                std::fprintf(stderr,
                             "I/O control 0x%08lX was never completed: still waiting after %lld ms of "
                             "virtual time\n",
                             e.code, static_cast<long long>(e.limit / kmachine::kMillisecond));
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;  // guarded by lock_
    uint64_t lastId_ = 0;         // guarded by lock_
};

}  // namespace detail

// Watches one control from construction to destruction.
class IoDeadline {
  public:
    explicit IoDeadline(unsigned long code, kmachine::Time limit = ioDeadline())
        : m_watchdog(detail::IoWatchdog::instance()),
          m_id(m_watchdog.add(code, kmachine::Machine::current(), limit)) {}
    ~IoDeadline() { m_watchdog.remove(m_id); }
    IoDeadline(const IoDeadline&) = delete;
    IoDeadline& operator=(const IoDeadline&) = delete;

  private:
    detail::IoWatchdog& m_watchdog;
    uint64_t m_id;
};

}  // namespace testio
