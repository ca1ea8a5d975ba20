// Subcommands of the korva program and the one way they report a failure.
// User mode, single thread.
#pragma once

#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>

namespace korvatool {

// Thrown by a command; main prints "korva: <what>" on one line and exits with 1.
// The message names the file and the problem.
struct ToolError : std::runtime_error {
    ToolError(const std::string& file, const std::string& problem)
        : std::runtime_error(file + ": " + problem) {}
};

void addFirmwareCommands(CLI::App& app);
void addWireCommands(CLI::App& app);
void addDeviceCommands(CLI::App& app);

}  // namespace korvatool
