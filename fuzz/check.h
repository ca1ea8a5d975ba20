// What a fuzz target does when an invariant breaks: says which, and aborts so the fuzzer keeps
// the input. User mode.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace korvafuzz {

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace korvafuzz
