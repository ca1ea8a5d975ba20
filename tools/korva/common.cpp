// The options every korva command takes and the state folder. User mode,
// single thread.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "korva/commands.h"
#include "korva/progress.h"
#include "korva_samplerates.h"

namespace korvatool {

// Helpers shared by the commands: they resolve and create folders, print reports, word channel
// counts and sample rates, and register the common options. stateDirectory turns the parsed
// options into an existing folder, going through defaultStateDirectory when --state was left out;
// the same default also appears in the option's help. Unusable option values surface as UsageError
// and folder trouble as ToolError. Rate lists are built from kSampleRates, so help and error texts
// follow the driver's table.
std::string defaultStateDirectory() {
    // An XDG variable that is unset, empty or relative is ignored.
    const char* xdg = std::getenv("XDG_STATE_HOME");
    // The first character of an empty string is its terminator, so this one test rejects empty and
    // relative values alike.
    if (xdg && xdg[0] == '/') return (std::filesystem::path(xdg) / "korva").string();
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return (std::filesystem::path(home) / ".local/state/korva").string();
    // An empty result means there is no default: stateDirectory refuses it and the help omits the
    // resolved path.
    return {};
}

void makeFolder(const std::string& option, const std::string& dir) {
    if (dir.empty()) throw UsageError(option, "an empty folder name");
    namespace fs = std::filesystem;
    // The error_code overloads keep filesystem failures from escaping as filesystem_error.
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    // One rule for every folder the tool is given: the folder is made, its parent must exist.
    const fs::path parent = fs::path(dir).lexically_normal().parent_path();
    // A plain name such as korva-demo has an empty parent path, meaning the current folder, so
    // there is nothing to test.
    if (!parent.empty() && !fs::is_directory(parent, ec))
        throw ToolError(option + " " + dir, "folder " + parent.string() + " does not exist");
    fs::create_directory(dir, ec);
    if (ec) throw ToolError(option + " " + dir, "cannot create the folder: " + ec.message());
}

std::filesystem::path stateDirectory(const CommonOptions& o) {
    const std::string dir = o.stateDir.empty() ? defaultStateDirectory() : o.stateDir;
    if (dir.empty()) throw ToolError("--state", "no folder given and neither XDG_STATE_HOME nor HOME is set");
    std::error_code ec;
    // The default may gain several missing levels, while a folder the user named gains only its
    // last one.
    if (o.stateDir.empty()) {
        // The default's parents ($HOME/.local/state) are the desktop's convention: made when missing.
        std::filesystem::create_directories(dir, ec);
        if (ec) throw ToolError("--state " + dir, "cannot create the folder: " + ec.message());
    } else {
        makeFolder("--state", dir);
    }
    if (!std::filesystem::is_directory(dir)) throw ToolError("--state " + dir, "is not a folder");
    return dir;
}

void printJson(const nlohmann::json& j) {
    printJson(stdout, j);
}

void printJson(FILE* to, const nlohmann::json& j) {
    // An indent of -1 keeps the object on one line, and false leaves valid non-ASCII text
    // unescaped.
    std::fprintf(to, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

FILE* reportStream(const std::string& output) {
    return output == "-" ? stderr : stdout;
}

std::string outputName(const std::string& path) {
    return path == "-" ? "standard output" : path;
}

std::string channelsText(size_t n) {
    return std::to_string(n) + (n == 1 ? " channel" : " channels");
}

std::string sampleRatesText(bool requestableOnly, const char* lastJoin) {
    std::vector<std::string> rates;
    for (const tSampleRate& rate : kSampleRates)
        if (rate.m_bRequestable || !requestableOnly) rates.push_back(std::to_string(rate.m_nSampleRate));
    std::string text;
    // The first entry takes no joiner because i == 0 is tested first, so a single rate stands
    // alone; three rates become "a, b or c".
    for (size_t i = 0; i < rates.size(); ++i)
        text += (i == 0 ? "" : i + 1 == rates.size() ? lastJoin : ", ") + rates[i];
    return text;
}

void addCommonOptions(CLI::App* cmd, CommonOptions& o) {
    const std::string group = "Common options";
    const std::string state = defaultStateDirectory();
    cmd->add_option("--state", o.stateDir, "Folder where settings persist between commands")
        ->check(CLI::Validator(
            [](const std::string& v) {
                // An empty return means accepted to CLI11. An explicit empty value must be stopped
                // here, because stateDirectory would read it as an option not given.
                return v.empty() ? std::string("an empty folder name") : std::string();
            },
            ""))
        ->default_str("$XDG_STATE_HOME/korva" + (state.empty() ? std::string() : " (" + state + ")"))
        ->group(group);
    cmd->add_flag("--json", o.json, "Print the figures as one JSON object on standard output")->group(group);
    cmd->add_option("--debug-level", o.debugLevel,
                    "The driver's debug level: 0 quiet, 1 or more prints its messages on standard error")
        ->group(group);
    cmd->add_option("--seed", o.seed,
                    "Seed of the only random source of a run, the DPC jitter (dpc --jitter-us); the same "
                    "command and seed give the same result")
        ->group(group);
    cmd->add_flag_callback(
           "--progress", [] { forceProgress(); },
           "Report the progress of long runs on standard error also when it is not a terminal")
        ->group(group);
}

// Only the rates come from a table; the other limits are fixed text and must be edited by hand
// when their checks change.
std::string limitsFooter() {
    return "Where the limits come from: sample rates are those the device runs (" +
           sampleRatesText(false, ", ") + " Hz); the driver's rate control takes " + sampleRatesText(true) +
           ". Buffer sizes (32 to 65535 "
           "frames), presets and transfer lengths (1 to 4 ms) are the driver's. Channels (0 to 3), MIDI "
           "ports (1 out, 1 in) and the serial number (at most 16 characters: the firmware's serial "
           "field) are the device's. Clock drift (-1000 to 1000 ppm) and run lengths are the tool's "
           "own bounds, well past real hardware. Each command's --help names its options' ranges.";
}

}  // namespace korvatool
