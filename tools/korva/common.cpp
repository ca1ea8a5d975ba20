// The options every korva command takes and the state folder. User mode,
// single thread.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "korva/commands.h"

namespace korvatool {

// Returns an empty string when neither variable holds an absolute path. HOME=/home/ann gives
// /home/ann/.local/state/korva. Nothing is created here, so the help text can call it freely.
std::string defaultStateDirectory() {
    // An XDG variable that is unset, empty or relative is ignored.
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') return (std::filesystem::path(xdg) / "korva").string();
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return (std::filesystem::path(home) / ".local/state/korva").string();
    return {};
}

std::filesystem::path stateDirectory(const CommonOptions& o) {
    // A folder given with --state is taken as typed, so it may be relative; the absolute-path rule
    // covers only the defaults.
    const std::string dir = o.stateDir.empty() ? defaultStateDirectory() : o.stateDir;
    if (dir.empty()) throw ToolError("--state", "no folder given and neither XDG_STATE_HOME nor HOME is set");
    std::error_code ec;
    // The error_code form does not throw, and a folder that already exists is no error, so
    // repeated commands pass.
    std::filesystem::create_directories(dir, ec);
    if (ec) throw ToolError("--state " + dir, "cannot create the folder: " + ec.message());
    if (!std::filesystem::is_directory(dir)) throw ToolError("--state " + dir, "is not a folder");
    return dir;
}

void printJson(const nlohmann::json& j) {
    // Indent -1 keeps the object on one line. The default strict handler would throw on bytes that
    // are not UTF-8.
    std::printf("%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

// CLI11 keeps references to the fields of o, so o must outlive parsing.
void addCommonOptions(CLI::App* cmd, CommonOptions& o) {
    const std::string group = "Common options";
    const std::string state = defaultStateDirectory();
    // default_str changes only the help text; stateDir stays empty, and stateDirectory resolves
    // the default when it is called.
    cmd->add_option("--state", o.stateDir, "Folder where settings persist between commands")
        ->default_str("$XDG_STATE_HOME/korva" + (state.empty() ? std::string() : " (" + state + ")"))
        ->group(group);
    cmd->add_flag("--json", o.json, "Print the figures as one JSON object on standard output")->group(group);
    cmd->add_option("--debug-level", o.debugLevel,
                    "The driver's debug level: 0 quiet, 1 or more prints its messages on standard error")
        ->group(group);
    cmd->add_option("--seed", o.seed, "Seed of every pseudo-random choice of a run")->group(group);
}

}  // namespace korvatool
