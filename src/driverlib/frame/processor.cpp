// Processor features, found with cpuid. PASSIVE_LEVEL to detect, any IRQL to read.
#include "frame/processor.h"

#include "frame/compiler.h"

#if defined(KORVA_X86) && defined(_MSC_VER)
#include <intrin.h>
#elif defined(KORVA_X86)
#include <cpuid.h>
#endif

namespace QV::DRV {

namespace {

// Constant-initialised: written by detectProcessorFeatures only.
volatile LONG g_nProcessorHasVector = 0;

#ifdef KORVA_X86
constexpr unsigned kEcxSSSE3 = 1u << 9;
constexpr unsigned kEcxSSE41 = 1u << 19;

// ECX of cpuid leaf 1, or 0 where the processor has no such leaf.
unsigned featureEcx() {
#ifdef _MSC_VER
    int regs[4] = {};
    __cpuid(regs, 0);
    if (regs[0] < 1) return 0;
    __cpuid(regs, 1);
    return unsigned(regs[2]);
#else
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) ? c : 0;
#endif
}
#endif

}  // namespace

void detectProcessorFeatures() {
#ifdef KORVA_X86
    const unsigned c = featureEcx();
    WriteNoFence(&g_nProcessorHasVector, (c & kEcxSSSE3) != 0 && (c & kEcxSSE41) != 0 ? 1 : 0);
#endif
}

bool processorHasVector() {
    return ReadNoFence(&g_nProcessorHasVector) != 0;
}

}  // namespace QV::DRV
