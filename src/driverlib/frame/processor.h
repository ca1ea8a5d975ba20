// Processor features the driver's vector code needs. A driver has no C runtime to run dynamic
// initialisers, so nothing is found at load time by itself: the image's DriverEntry runs
// detectProcessorFeatures first (driverEntry does), and until then every feature reads absent.
#pragma once

#include "ntddk.h"

namespace QV::DRV {

// Reads the processor's features once more; any number of calls. PASSIVE_LEVEL, from DriverEntry.
_IRQL_requires_(PASSIVE_LEVEL) void detectProcessorFeatures();

// The processor has SSSE3 and SSE4.1 (the vector codecs' byte shuffles and blends), as found by the
// last detectProcessorFeatures; false before the first. Any IRQL.
[[nodiscard]] bool processorHasVector();

}  // namespace QV::DRV
