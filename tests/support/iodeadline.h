// A virtual-time deadline for a test's I/O control. A control the driver never completes would
// otherwise keep the test waiting while the machine runs on (a stream keeps it busy) until ctest's
// time-out; with the deadline the test ends at the deadline with a message that names the control.
// Header-only, for the test fixtures' I/O control helpers; any thread.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "control/machine.h"

namespace testio {

// Longest a test's I/O control may take, in virtual time: far beyond any wait of the driver's own.
// A test that shows the deadline itself may lower it.
inline constexpr kmachine::Time kIoDeadline = 60 * kmachine::kSecond;
// For a test whose controls wait on the progress of its own application threads: a free-running
// machine with nothing else due jumps straight to the next event, so a virtual-time deadline would
// end such a wait that real time is still serving.
inline constexpr kmachine::Time kNoIoDeadline = 0;
inline kmachine::Time& ioDeadline() {
    static kmachine::Time limit = kIoDeadline;
    return limit;
}

class IoDeadline {
  public:
    explicit IoDeadline(unsigned long code, kmachine::Time limit = ioDeadline())
        : m_machine(kmachine::Machine::current()) {
        if (limit == kNoIoDeadline) return;
        m_event = m_machine.postAfter(limit, PASSIVE_LEVEL, "test I/O control deadline", [code, limit] {
            std::fprintf(
                stderr,
                "I/O control 0x%08lX was never completed: still waiting after %lld ms of virtual time\n",
                code, static_cast<long long>(limit / kmachine::kMillisecond));
            std::fflush(stderr);
            std::abort();
        });
    }
    ~IoDeadline() {
        if (m_event != 0) m_machine.cancel(m_event);
    }
    IoDeadline(const IoDeadline&) = delete;
    IoDeadline& operator=(const IoDeadline&) = delete;

  private:
    kmachine::Machine& m_machine;
    kmachine::EventId m_event = 0;
};

}  // namespace testio
