// Round-trip measurement through the device model's loopback: an application client plays an
// impulse train on one output channel and finds each impulse again on its input. User mode, the
// machine's thread.
#pragma once

#include <cstdint>

#include "korva/session.h"

namespace korvatool {

struct LoopbackRow {
    uint32_t rate = 0;
    uint32_t bufferSize = 0;  // frames
    uint32_t transferMs = 0;
    int64_t measuredFrames = -1;  // output frame of an impulse to the input frame it came back in; -1: none
    bool steady = false;          // every impulse came back after the same number of frames
    uint32_t impulses = 0;        // impulses found again
    uint32_t reportedInput = 0;   // the driver's latency record
    uint32_t reportedOutput = 0;
    uint64_t lostBlocks = 0;  // input blocks the client missed; the count is then meaningless
};

// Streams with the settings in effect: impulses on output channel `channel`, found on the input
// channel of the same number (whose source must loop that output back). Registers its own
// client and leaves none behind. Throws ToolError on a failed control.
LoopbackRow measureLoopback(Session& s, unsigned channel = 0, uint32_t impulses = 4);

}  // namespace korvatool
