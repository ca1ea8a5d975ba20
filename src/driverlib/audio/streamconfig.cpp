// Stream configuration rules: rate classes, preset resolution and latency arithmetic.
// Every function here runs at any IRQL and touches only its arguments.
#include "audio/streamconfig.h"

namespace QV::DRV {

namespace {

// By tSampleRate::m_nRateClass.
constexpr tRateClass kRateClasses[] = {
    {0, 15, 867},  // 44100, 48000 Hz
    {2, 13, 717},  // 88200, 96000 Hz
    {4, 11, 650},  // 192000 Hz
};

}  // namespace

const tRateClass* findRateClass(ULONG nSampleRate) {
    const tSampleRate* pRate = findSampleRate(nSampleRate);
    return pRate != nullptr ? &kRateClasses[pRate->m_nRateClass] : nullptr;
}

bool resolveBufferSizePreset(tBufferSizePreset& preset, LONG nPresetIndex, ULONG nSampleRate,
                             ULONG nUSBBufferMS) {
    const tRateClass* rateClass = findRateClass(nSampleRate);
    if (rateClass == nullptr) {
        preset.m_nBufferSize = 1024;
        return false;
    }
    if (nUSBBufferMS > kMaxUSBBufferMS) return false;

    preset.m_nUSBBufferMS = nUSBBufferMS == 0 ? 1 : nUSBBufferMS;

    if (nPresetIndex == kCustomBufferSize) {
        const ULONG smallest = s_arrBufferSizes[rateClass->m_nFirstEntry];
        if (preset.m_nBufferSize < smallest) preset.m_nBufferSize = smallest;
        return true;
    }
    // Read as unsigned, so every other negative index lands on the last preset as well.
    ULONG index = ULONG(nPresetIndex);
    if (index >= rateClass->m_nNumPresets) index = rateClass->m_nNumPresets - 1;
    preset.m_nPresetIndex = LONG(index);
    preset.m_nBufferSize = s_arrBufferSizes[rateClass->m_nFirstEntry + index];
    return true;
}

void getLatencyInfo(const tStreamFormat& format, const tBufferSizePreset& preset, tLatencyInfo& info) {
    // Unsigned 32-bit throughout: at 192 kHz the largest product, R x D, is about 1.25e8.
    const ULONG R = format.m_nSampleRate;
    const ULONG B = preset.m_nBufferSize;
    const ULONG U = preset.m_nUSBBufferMS;
    const tRateClass* rateClass = findRateClass(R);
    const ULONG D = rateClass != nullptr ? rateClass->m_nConverterDelay : kUnknownRateConverterDelay;

    // Converter delay in frames; input adds one microframe, one transfer and the client buffer,
    // output adds U + 2 milliseconds; each term rounded to whole frames.
    const ULONG d = (R * D + 500) / 1000000;
    info.m_nSampleRate = R;
    info.m_nBufferSize = B;
    info.m_nInputLatency = d + (R + 500) / 8000 + (R * U + 500) / 1000 + B;
    info.m_nOutputLatency = d + (2 * R * (U + 2) + 500) / 2000;
}

}  // namespace QV::DRV
