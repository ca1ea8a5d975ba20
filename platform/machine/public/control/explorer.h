// The schedule explorer: runs the machine's thread and a few actor threads one at a time and
// chooses, at every synchronisation point, which of them goes on (probabilistic concurrency
// testing: random thread priorities and a few priority change points). A schedule is a seed and a
// bound on the change points; the same scenario, seed and bound give the same interleaving.
// Without an explorer installed every point is one relaxed load and nothing else changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/machine.h"

namespace kmachine {

// Where a thread may be preempted.
enum class Point : uint8_t {
    SpinAcquire,      // before a spin lock is taken
    SpinRelease,      // after a spin lock is given back
    Wait,             // before a wait checks its condition
    Signal,           // after waitable state changed (an event set, a request completed to a waiter)
    IrqlRaise,        // after KeRaiseIrql
    IrqlLower,        // after KeLowerIrql
    RequestSend,      // before a request goes to its target
    RequestComplete,  // before a request is completed
    RequestCancel,    // before a sent request is cancelled
    Interlocked,      // before an interlocked operation of driver code on a shared word
    Time,             // the machine's thread is about to advance the clock
    Start,            // an actor's first step
};
const char* pointName(Point p);

struct Schedule {
    uint64_t seed = 1;
    int bound = 2;  // priority change points (preemptions the scheduler forces)
    // Steps of the scenario the change points are spread over; 0: measured by a run without change
    // points first (Explorer::explore does this).
    uint64_t horizon = 0;
};

// KORVA_SCHEDULE=seed:N (optionally seed:N:bound:B) from the environment, if set.
std::optional<Schedule> scheduleFromEnvironment();

class Explorer {
  public:
    // Installs the explorer on the current machine; the calling thread (the machine's) becomes the
    // first actor. One explorer at a time.
    explicit Explorer(const Schedule& schedule);
    // Releases every actor (see release()) and joins them.
    ~Explorer();
    Explorer(const Explorer&) = delete;
    Explorer& operator=(const Explorer&) = delete;

    // Starts an actor thread that runs fn under the explorer's control. Machine thread only.
    void spawn(const char* name, std::function<void()> fn);
    // Machine thread: runs the machine until every actor has ended or the clock passes limit.
    // False when an actor had not ended by then (a stuck waiter).
    bool runUntilActorsEnd(Time limit);
    // Gives up control: every thread runs freely again (waits on real synchronisation). Used before
    // a failing scenario is torn down.
    void release();
    // Names of actors that have not ended.
    [[nodiscard]] std::vector<std::string> unfinished() const;

    [[nodiscard]] uint64_t steps() const;     // points passed
    [[nodiscard]] uint64_t switches() const;  // times another thread was chosen
    [[nodiscard]] uint64_t stalls() const;    // times a thread blocked outside the explorer's view
    [[nodiscard]] const Schedule& schedule() const { return schedule_; }

    // Called from the hooks (see schedulePoint below).
    void point(Point p);
    void spinBlocked(const void* lockWord);  // the calling thread spins on a taken lock
    // Off the machine's thread, in place of blocking on the dispatcher's condition variable: parks
    // until the machine's state changed since seenChanges or the deadline passed. False when the
    // explorer does not run this thread (block as usual).
    bool waitParked(uint64_t seenChanges, std::optional<Time> deadline);
    // The machine's thread found nothing due: true when another actor could run, which it then did;
    // false when only the clock can move things on.
    bool machineIdle(uint64_t seenChanges, uint64_t seenPosts);
    bool released() const;

    struct Impl;

  private:
    Schedule schedule_;
    std::unique_ptr<Impl> impl_;
};

// Runs scenario(schedule) for seeds first, first+1, ... until count schedules ran or one failed
// (scenario returns an empty string on success, otherwise what broke). When horizon is 0 it is
// measured once by a run of seed 0 with no change points. Prints a failing schedule as
// "KORVA_SCHEDULE=seed:N:bound:B". Returns the first failure's text, or empty.
struct ExploreResult {
    uint64_t schedules = 0;
    uint64_t steps = 0;
    uint64_t stalls = 0;
    std::optional<Schedule> failing;
    std::string failure;
};
ExploreResult explore(const std::function<std::string(const Schedule&)>& scenario, uint64_t first,
                      uint64_t count, int bound, uint64_t horizon = 0);

inline void schedulePoint(Point p) {
    if (Explorer* e = activeExplorer()) e->point(p);
}

}  // namespace kmachine
