// Entry of the korva program: the command tree and the exit status.
// User mode, single thread.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "korva/commands.h"
#include "korva/interrupt.h"

namespace {

// Everything printed must reach its reader: a full disk or a closed reader of
// standard output is a failure like any other.
int finishStdout(int status) {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        const int error = errno;
        std::fprintf(stderr, "korva: standard output: write error: %s\n", std::strerror(error));
        return status == 0 ? 1 : status;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"korva: tools for the Korva USB audio interface, its firmware and its wire formats"};
    app.option_defaults()->always_capture_default();  // every --help shows the defaults
    app.require_subcommand(1);
    korvatool::addFirmwareCommands(app);
    korvatool::addWireCommands(app);
    korvatool::addDeviceCommands(app);
    korvatool::addSystemCommands(app);
    korvatool::addAudioCommands(app);
    korvatool::addDemoCommand(app);
    korvatool::installInterruptHandler();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return finishStdout(app.exit(e));  // --help
        std::fprintf(stderr, "korva: %s (see --help)\n", e.what());
        return 2;
    } catch (const korvatool::ToolError& e) {
        std::fprintf(stderr, "korva: %s\n", e.what());
        return finishStdout(1);
    } catch (const korvatool::Interrupted& e) {
        std::fprintf(stderr, "korva: %s\n", e.what());
        return finishStdout(128 + e.signal);
    } catch (const std::exception& e) {
        // Nothing a command does should end here; if it does, still one line and a failure.
        std::fprintf(stderr, "korva: %s\n", e.what());
        return finishStdout(1);
    }
    return finishStdout(0);
}
