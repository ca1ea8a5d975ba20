// The product's built-in firmware container, generated at build time from
// firmware/image. Read-only data; callable at any IRQL.
#pragma once

#include <stddef.h>

#include "korva_firmware.h"

// The container (header and loader data, laid out as on disk); never modified.
const tFirmwareImage* korvaBuiltInFirmware();
// Bytes of the whole container, header included.
size_t korvaBuiltInFirmwareSize();
