// A running session (korva up): where its pid and control socket are kept in the state folder,
// and whether one runs there. User mode, any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include <CLI/CLI.hpp>

namespace korvatool {

std::filesystem::path sessionSocketPath(const std::filesystem::path& state);
std::filesystem::path sessionPidPath(const std::filesystem::path& state);
// The session's own log (its standard output and error) and the outcome of its last end.
std::filesystem::path sessionLogPath(const std::filesystem::path& state);
std::filesystem::path sessionResultPath(const std::filesystem::path& state);

// The pid of the session running on the state folder: its pid file names a live process that
// answers on the control socket. None otherwise (stale files are left for the next up).
std::optional<pid_t> runningSessionPid(const std::filesystem::path& state);
// Its control socket when one runs.
std::optional<std::string> runningSession(const std::filesystem::path& state);

// A --source assignment with its WAV file (if any) named from the root, for a session elsewhere.
std::string absoluteSource(const std::string& assignment);

// korva up, korva down.
void addLiveCommands(CLI::App& app);
// korva jack (in a build with libjack).
void addJackCommand(CLI::App& app);

}  // namespace korvatool
