// Persisted stream settings: sample rate, buffer size, preset and transfer length as DWORD values
// in the device's driver key. Both functions run at PASSIVE_LEVEL (registry access).
#pragma once

#include "ntddk.h"
#include "wdf.h"
#include "korva_stream.h"

namespace QV::DRV {

// Applies the settings stored under hDevice's driver key to format (sample rate only) and preset.
// Needs the "Version" value; each other value is applied only when present and in range, and
// "BufferSizePreset" last, through resolveBufferSizePreset. Returns the status of opening the key
// or of reading "Version" (nothing changes then), else STATUS_SUCCESS.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    loadSettings(WDFDEVICE hDevice, tStreamFormat& format, tBufferSizePreset& preset);

// Writes "Version" = 2 and the four current values. Failures are ignored: the settings in memory
// stay as they are.
_IRQL_requires_(PASSIVE_LEVEL) void saveSettings(WDFDEVICE hDevice, const tStreamFormat& format,
                                                 const tBufferSizePreset& preset);

}  // namespace QV::DRV
