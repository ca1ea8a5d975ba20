// libFuzzer's two entry points for a target whose harness is built and brought up once and then
// fed every input: the harness lives for the process, so the machine is reused across inputs.
// Use once per target, after its harness class: KORVA_FUZZ_ENTRY_POINTS(Harness, start).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytereader.h"

#define KORVA_FUZZ_ENTRY_POINTS(HarnessType, bringUp)                         \
    namespace {                                                               \
    HarnessType* g_pFuzzHarness = nullptr;                                    \
    }                                                                         \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                      \
        g_pFuzzHarness = new HarnessType;                                     \
        g_pFuzzHarness->bringUp();                                            \
        return 0;                                                             \
    }                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        korvafuzz::ByteReader r({data, size});                                \
        g_pFuzzHarness->one(r);                                               \
        return 0;                                                             \
    }
