// Stream configuration rules: supported sample rates and their rate classes, buffer-size presets
// and the latencies reported to clients. Pure functions of their arguments; callable at any IRQL.
#pragma once

#include "ntddk.h"
#include "korva_samplerates.h"
#include "korva_stream.h"

namespace QV::DRV {

// Frames per buffer of every preset, shared by all rate classes; a class starts at its own entry.
inline constexpr ULONG s_arrBufferSizes[15] = {32,  48,  64,   96,   128,  192,  256, 384,
                                               512, 768, 1024, 1536, 2048, 3072, 4096};

// Rate class of a supported sample rate: which presets it offers and the converter delay of the
// device at that rate.
struct tRateClass {
    ULONG m_nFirstEntry;      // index into s_arrBufferSizes of preset 0
    ULONG m_nNumPresets;      // presets 0 .. m_nNumPresets - 1
    ULONG m_nConverterDelay;  // microseconds
};

// Converter delay used for a rate outside the supported ones, microseconds.
inline constexpr ULONG kUnknownRateConverterDelay = 125;
// Preset and transfer length chosen before the persisted settings are applied.
inline constexpr LONG kDefaultPresetIndex = 6;
inline constexpr ULONG kMaxUSBBufferMS = 4;

// The class of a rate of kSampleRates, or null for any other rate.
const tRateClass* findRateClass(ULONG nSampleRate);
inline bool isSupportedSampleRate(ULONG nSampleRate) {
    return findRateClass(nSampleRate) != nullptr;
}

// Applies a preset index (or kCustomBufferSize) and a transfer length in milliseconds (0 means 1)
// to preset at nSampleRate. Returns false for an unsupported rate (the buffer size then becomes
// 1024 frames, the other fields stay) and for a transfer length above 4 (nothing changes). An index
// past the class's last preset, and any negative index but kCustomBufferSize, selects the last one;
// a custom size is raised to the class's smallest preset.
bool resolveBufferSizePreset(tBufferSizePreset& preset, LONG nPresetIndex, ULONG nSampleRate,
                             ULONG nUSBBufferMS);

// Fills info with the current rate and buffer size and the input and output latencies in frames.
void getLatencyInfo(const tStreamFormat& format, const tBufferSizePreset& preset, tLatencyInfo& info);

}  // namespace QV::DRV
