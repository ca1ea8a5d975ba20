// Subcommands of the korva program, the options every command takes and the
// one way they report a failure. User mode, single thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

namespace korvatool {

// Thrown by a command; main prints "korva: <what>" on one line and exits with 1.
// The message names the file (or the option) and the problem.
struct ToolError : std::runtime_error {
    ToolError(const std::string& file, const std::string& problem)
        : std::runtime_error(file + ": " + problem) {}
};

// A command line that asks for something out of range: main prints "korva: <option>: <problem>
// (see --help)" on one line and exits with 2, as for a command line CLI11 cannot parse. The
// problem names the allowed range.
struct UsageError : std::runtime_error {
    UsageError(const std::string& option, const std::string& problem)
        : std::runtime_error(option + ": " + problem) {}
};

// Thrown when a long run stopped on a signal after keeping what it had written;
// main prints the message and exits with 128 + the signal (130 for Ctrl-C).
struct Interrupted : std::runtime_error {
    Interrupted(int sig, const std::string& what) : std::runtime_error(what), signal(sig) {}
    int signal;
};

// Options every command takes, so scripts can pass them uniformly.
struct CommonOptions {
    std::string stateDir;     // empty: the user's state folder (stateDirectory)
    bool json = false;        // figures as one JSON object on standard output
    uint32_t debugLevel = 0;  // the driver's debug level; its messages go to standard error
    uint64_t seed = 1;        // of the simulated machine's scheduling choices
};

// The tool's version: the version of the driver it is built with.
constexpr const char* kToolVersion = "2.3";
// The end of the top-level --help: where the limits of the options come from.
std::string limitsFooter();

// Adds the common options to a command, in their own group of its --help.
void addCommonOptions(CLI::App* cmd, CommonOptions& o);

// The folder where settings persist between commands: --state, else
// $XDG_STATE_HOME/korva, else $HOME/.local/state/korva. Created when missing;
// throws ToolError naming --state when it cannot be.
std::filesystem::path stateDirectory(const CommonOptions& o);
// Makes a folder the user named (--out, --state); its parent must exist. Throws ToolError
// naming the option.
void makeFolder(const std::string& option, const std::string& dir);
// Prints a command's figures (--json) as one line; bytes of file names that are
// not UTF-8 are replaced rather than failing the command.
void printJson(const nlohmann::json& j);
void printJson(FILE* to, const nlohmann::json& j);
// Where a command's report goes: standard output, or standard error when the command's output
// file is standard output ("-").
FILE* reportStream(const std::string& output);
// A file's name as a report shows it: "standard output" for "-".
std::string outputName(const std::string& path);
// "1 channel", "3 channels".
std::string channelsText(size_t n);
// The rates of the driver's rate table, all the device runs or only those a client may ask for:
// "44100, 48000, 88200 or 96000", with lastJoin before the last one.
std::string sampleRatesText(bool requestableOnly, const char* lastJoin = " or ");

// The default of --state as it would resolve now, for --help.
std::string defaultStateDirectory();

void addFirmwareCommands(CLI::App& app);
void addWireCommands(CLI::App& app);
void addDeviceCommands(CLI::App& app);
// info, settings, status, midi, events, dpc; record, play, loopback; demo.
void addSystemCommands(CLI::App& app);
void addAudioCommands(CLI::App& app);
void addDemoCommand(CLI::App& app);

}  // namespace korvatool
