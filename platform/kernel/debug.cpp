// Kernel debugger stand-in: captures debugger output for tests and tools and counts breakpoint traps.
// Runs at any IRQL; never waits on anything but its own short lock.
#include "nt/debug.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

#include "control/debug.h"
#include "ntstatus.h"

namespace kdebug {
namespace {

constexpr size_t kMaxText = 512;  // the kernel debugger's own limit per call
constexpr size_t kKeptLines = 65536;

struct State {
    std::mutex lock;
    std::deque<Line> lines;  // guarded by lock
    uint64_t total = 0;      // guarded by lock
    FILE* echo = nullptr;    // guarded by lock
    Sink sink;               // guarded by lock
    BreakHook breakHook;     // guarded by lock
    std::atomic<uint64_t> breakpoints{0};
};

State& state() {
    static State* s = new State;  // never destroyed: output may arrive from static destructors
    return *s;
}

void capture(ULONG componentId, ULONG level, PCSTR format, va_list args) {
    char buffer[kMaxText + 1];
    int n = std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
    Line line{componentId, level, n < 0 ? std::string() : std::string(buffer)};
    Sink sink;
    {
        std::lock_guard g(state().lock);
        State& s = state();
        if (s.echo) {
            std::fputs(line.text.c_str(), s.echo);
            std::fflush(s.echo);
        }
        sink = s.sink;
        if (s.lines.size() == kKeptLines) s.lines.pop_front();
        s.lines.push_back(line);
        ++s.total;
    }
    if (sink) sink(line);
}

}  // namespace

std::vector<Line> lines() {
    std::lock_guard g(state().lock);
    return {state().lines.begin(), state().lines.end()};
}

std::string text() {
    std::lock_guard g(state().lock);
    std::string all;
    for (const Line& l : state().lines) all += l.text;
    return all;
}

uint64_t total() {
    std::lock_guard g(state().lock);
    return state().total;
}

void clear() {
    std::lock_guard g(state().lock);
    state().lines.clear();
    state().total = 0;
}

FILE* setEcho(FILE* stream) {
    std::lock_guard g(state().lock);
    std::swap(state().echo, stream);
    return stream;
}

Sink setSink(Sink sink) {
    std::lock_guard g(state().lock);
    std::swap(state().sink, sink);
    return sink;
}

uint64_t breakpoints() {
    return state().breakpoints.load();
}

void resetBreakpoints() {
    state().breakpoints.store(0);
}

BreakHook setBreakHook(BreakHook hook) {
    std::lock_guard g(state().lock);
    std::swap(state().breakHook, hook);
    return hook;
}

}  // namespace kdebug

using namespace kdebug;

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist) {
    capture(ComponentId, Level, Format, arglist);
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    capture(ComponentId, Level, Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...) {
    va_list args;
    va_start(args, Format);
    capture(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

VOID DbgBreakPoint(VOID) {
    state().breakpoints.fetch_add(1);
    BreakHook hook;
    {
        std::lock_guard g(state().lock);
        hook = state().breakHook;
    }
    if (hook) hook();
}
