// Child processes for the live tests: a command started in the background with its output in a
// file, waited for with a time-out, stopped by its pid. Test thread only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace livetest {

struct Child {
    pid_t pid = -1;
    std::string log;  // standard output and error
    int status = -1;  // exit status once waited for; -1 while running or when killed by a signal

    // Waits up to seconds; false when the child still runs.
    bool wait(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string output() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Runs a shell command line in the background.
inline void start(Child& c, const std::string& command, const std::string& log) {
    c.log = log;
    c.pid = ::fork();
    if (c.pid == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec " + command + " >" + log + " 2>&1").c_str(), nullptr);
        ::_exit(127);
    }
}

}  // namespace livetest
