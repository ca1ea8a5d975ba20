// Entry of the korva program: the command tree and the exit status.
// User mode, single thread.
#include <cstdio>

#include "korva/commands.h"

int main(int argc, char** argv) {
    CLI::App app{"korva: tools for the Korva USB audio interface, its firmware and its wire formats"};
    app.require_subcommand(1);
    korvatool::addFirmwareCommands(app);
    korvatool::addWireCommands(app);
    korvatool::addDeviceCommands(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::fprintf(stderr, "korva: %s (see --help)\n", e.what());
        return 2;
    } catch (const korvatool::ToolError& e) {
        std::fprintf(stderr, "korva: %s\n", e.what());
        return 1;
    }
    return 0;
}
