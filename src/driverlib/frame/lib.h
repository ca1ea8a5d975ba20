// Library start-up and teardown of the driver image. PASSIVE_LEVEL, from DriverEntry and the
// unload forwarder, which the system never runs concurrently.
#pragma once

#include "ntddk.h"

namespace QV::DRV {

// Set by Lib::init, cleared by Lib::shutdown. Plain variable: start-up and unload are serialised.
extern bool g_bLibInitialized;

namespace Lib {

// Marks the library initialised; a second call without shutdown is reported and goes on.
// Always returns true.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] bool init();
_IRQL_requires_(PASSIVE_LEVEL) void shutdown();

}  // namespace Lib

}  // namespace QV::DRV
