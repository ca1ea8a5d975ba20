// Controls of the kernel debugger stand-in: the captured debugger output and the breakpoint counter.
// Thread-safe; callable from any thread. Nothing here ever stops the process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ntdef.h"

namespace kdebug {

// One call of vDbgPrintEx / DbgPrintEx / DbgPrint, its text formatted and cut to 512 bytes.
struct Line {
    ULONG componentId = 0;
    ULONG level = 0;
    std::string text;  // as formatted, including its newline if the format had one
};

// Captured output, oldest first. The capture keeps the last 65536 calls; total() counts all since clear().
[[nodiscard]] std::vector<Line> lines();
[[nodiscard]] std::string text();  // every kept line's text joined
[[nodiscard]] uint64_t total();
void clear();

// Also writes every line's text to stream as it arrives (nullptr stops it); used by tools and by
// tests that want to see the driver's output. Returns the previous stream.
FILE* setEcho(FILE* stream);

// Called with every line as it arrives, outside the capture's lock. An empty one removes it.
using Sink = std::function<void(const Line&)>;
Sink setSink(Sink sink);

// DbgBreakPoint calls: counted, never fatal.
[[nodiscard]] uint64_t breakpoints();
void resetBreakpoints();
// Called on every DbgBreakPoint after counting (e.g. to record where the machine stood); an empty
// one removes it. Returns the previous one.
using BreakHook = std::function<void()>;
BreakHook setBreakHook(BreakHook hook);

}  // namespace kdebug
