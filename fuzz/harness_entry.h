// libFuzzer's two entry points for a target whose harness is built and brought up once and then
// fed every input: the harness lives for the process, so the machine is reused across inputs.
// Use once per target, after its harness class: KORVA_FUZZ_ENTRY_POINTS(Harness, start).
//
// After every input the machine is reset and checked against its state after the bring-up
// (fuzz/machine_state.h): fault rules, pool errors and the debug log cleared; framework objects of
// every type, pool blocks of every tag, the application's handles and the bus's ports as they were
// (each harness checks the driver's own pool tag at its own moment besides). libFuzzer's own check after an
// input (-detect_leaks) is off by default for these targets: the machine keeps records of freed blocks and
// deleted objects to catch double frees and stale handles, so every input ends with more allocations than
// frees, and libFuzzer would then run every input twice plus a scan of the whole heap. The sanitizer's leak
// check at exit stays; -detect_leaks=1 on the command line still turns it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytereader.h"
#include "check.h"
#include "control/framework.h"
#include "machine_state.h"

namespace korvafuzz {

// libFuzzer reads its flags after LLVMFuzzerInitialize: a default placed first yields to the
// command line's own.
inline void defaultNoLeakCheckPerInput(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char flag[] = "-detect_leaks=0";
    args.assign(*argv, *argv + *argc);
    args.insert(args.begin() + (args.empty() ? 0 : 1), flag);
    args.push_back(nullptr);
    *argc = int(args.size() - 1);
    *argv = args.data();
}

}  // namespace korvafuzz

#define KORVA_FUZZ_ENTRY_POINTS(HarnessType, bringUp)                         \
    namespace {                                                               \
    HarnessType* g_pFuzzHarness = nullptr;                                    \
    korvafuzz::MachineState g_fuzzMachineState;                               \
    }                                                                         \
    extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {            \
        korvafuzz::defaultNoLeakCheckPerInput(argc, argv);                    \
        g_pFuzzHarness = new HarnessType;                                     \
        g_pFuzzHarness->bringUp();                                            \
        g_fuzzMachineState.take();                                            \
        return 0;                                                             \
    }                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        korvafuzz::ByteReader r({data, size});                                \
        g_pFuzzHarness->one(r);                                               \
        g_fuzzMachineState.resetAndCheck();                                   \
        return 0;                                                             \
    }
