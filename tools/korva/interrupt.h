// Ctrl-C, SIGTERM, SIGHUP and SIGPIPE: a long run stops at its next step and keeps what it has
// written; any other command is ended at once, removing its unfinished output
// files. User mode; the handler only touches the fixed table below.
#pragma once

#include <string>

namespace korvatool {

// Installed once by main.
void installInterruptHandler();

// While one lives, a signal only sets the flag that interruptRequested() reads; the flag stays
// set for the rest of the program.
class GracefulStop {
  public:
    GracefulStop();
    ~GracefulStop();
    GracefulStop(const GracefulStop&) = delete;
    GracefulStop& operator=(const GracefulStop&) = delete;
};
// The signal that asked the run to stop, 0 while none has.
int interruptRequested();

// Unfinished files the handler removes when it ends the program; at most a few.
void registerUnfinished(const std::string& path);
void unregisterUnfinished(const std::string& path);

}  // namespace korvatool
