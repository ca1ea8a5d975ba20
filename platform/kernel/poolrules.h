// The machine's rules on pool use, applied by the pool when a machine exists. Any IRQL.
#pragma once

#include "control/pool.h"

namespace kpool {

// IRQL and no-allocation-region checks and fault injection ("pool" site) for one allocation;
// false refuses it. Without a machine everything is allowed.
bool machineAllows(const Request& request);
// Reports a misuse of the pool as a verifier violation of the machine, if one exists.
void machineReport(const Error& error);

}  // namespace kpool
