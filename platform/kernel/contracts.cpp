// The driver's run-time contracts: NT_ASSERT and PAGED_CODE. A breach is a verifier violation on
// the machine (printed on stderr without one); the driver's code carries on. Any IRQL.
#include <cstdio>
#include <string>

#include "control/machine.h"
#include "control/verifier.h"
#include "nt/debug.h"

VOID PlatformAssertionFailed(PCSTR Expression, PCSTR File, ULONG Line) {
    const std::string place = std::string(File != nullptr ? File : "?") + ":" + std::to_string(Line);
    if (kmachine::Machine::currentOrNull() == nullptr) {
        std::fprintf(stderr, "assertion failed at %s: %s\n", place.c_str(), Expression);
        return;
    }
    kmachine::verify(kmachine::Rule::AssertionFailed, place, Expression != nullptr ? Expression : "");
}

VOID PlatformCheckPagedCode(PCSTR Function) {
    // Pageable code may fault its pages in, which only a thread at APC_LEVEL or below can wait for.
    (void)kmachine::requireMaxIrql(APC_LEVEL, Function);
}
