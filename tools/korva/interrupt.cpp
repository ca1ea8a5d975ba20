// Signal handling for the korva program. The handler is async-signal-safe: it
// reads flags and fixed buffers and calls only unlink, signal and raise.
#include "korva/interrupt.h"

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>

namespace korvatool {
namespace {

constexpr size_t kMaxUnfinished = 8;
constexpr size_t kMaxPath = 4096;

struct Slot {
    volatile sig_atomic_t used = 0;
    char path[kMaxPath] = {};
};
std::array<Slot, kMaxUnfinished> g_unfinished;
volatile sig_atomic_t g_graceful = 0;
volatile sig_atomic_t g_requested = 0;

extern "C" void onSignal(int sig) {
    if (g_graceful) {
        g_requested = sig;
        return;
    }
    for (Slot& s : g_unfinished) {
        if (s.used) unlink(s.path);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void installInterruptHandler() {
    // A closed terminal or reader of standard output ends a run like Ctrl-C does.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) std::signal(sig, onSignal);
}

// A request stays once made: a signal that came in the last moments of one run (after its loop
// looked) stops the next one at once instead of being forgotten.
GracefulStop::GracefulStop() {
    g_graceful = 1;
}
GracefulStop::~GracefulStop() {
    g_graceful = 0;
}
int interruptRequested() {
    return g_requested;
}

void registerUnfinished(const std::string& path) {
    if (path.size() >= kMaxPath) return;
    for (Slot& s : g_unfinished) {
        if (!s.used) {
            std::memcpy(s.path, path.c_str(), path.size() + 1);
            s.used = 1;
            return;
        }
    }
}

void unregisterUnfinished(const std::string& path) {
    for (Slot& s : g_unfinished) {
        if (s.used && path == s.path) s.used = 0;
    }
}

}  // namespace korvatool
