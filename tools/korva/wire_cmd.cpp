// korva wire encode | decode: placeholder until the codecs are linked in.
#include "korva/commands.h"

namespace korvatool {

void addWireCommands(CLI::App&) {}

}  // namespace korvatool
