// Helpers shared by the kernel's and the applications' waits. Called at the waiter's IRQL.
#pragma once

#include <optional>

#include "control/machine.h"
#include "nt/ke.h"

namespace kmachine {

// Reports a blocking call at DISPATCH_LEVEL or with a spin lock held (a zero time-out only polls and
// is allowed). Returns false when it reported.
bool checkWaitContext(const char* place, bool zeroTimeout);
// Takes a signaled event: true when signaled; a synchronization event is reset. Dispatcher lock held.
bool tryConsume(PRKEVENT event);
// The virtual deadline of a kernel time-out, rounded up to a tick of the system timer.
std::optional<Time> waitDeadline(Machine& m, const LARGE_INTEGER* timeout);

}  // namespace kmachine
