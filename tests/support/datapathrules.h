// The rules of the data path once streaming runs: what the completion routines run at
// DISPATCH_LEVEL (the codecs, the mix, the client pass) allocates no pool and waits for nothing.
// A DataPathRules scope opens the verifier's no-allocation region over a stretch of streaming
// through the bus; an allocation or a wait there is a verifier report, which fails the test (or
// lands in a Capture). The code under test marks where it runs (ranHere(), from a completion
// routine or a callback of the pass), and expectKept() checks that it ran, and ran at
// DISPATCH_LEVEL, so that a region over code that never ran there proves nothing unseen.
// Header-only; one scope at a time, on the machine's thread.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "control/machine.h"
#include "control/pool.h"
#include "control/verifier.h"
#include "ntddk.h"
#include "wdf.h"

namespace testsupport {

class DataPathRules {
  public:
    // tag: the pool tag whose allocations must not grow meanwhile, at any IRQL (0: none checked).
    explicit DataPathRules(const char* what, ULONG tag = 0)
        : m_what(what), m_tag(tag), m_allocations(tag != 0 ? kpool::counters(tag).allocations : 0) {
        active() = this;
        kmachine::Machine::current().verifier().beginNoAllocation(what);
    }
    ~DataPathRules() {
        close();
        if (active() == this) active() = nullptr;
    }
    DataPathRules(const DataPathRules&) = delete;
    DataPathRules& operator=(const DataPathRules&) = delete;

    // The scope open now, or null; for callbacks that have no context of the test's.
    static DataPathRules*& active() {
        static DataPathRules* scope = nullptr;
        return scope;
    }
    // Marks one run of the code under test where it stands.
    void ranHere() {
        ++m_runs;
        if (kmachine::currentIrql() != DISPATCH_LEVEL) ++m_runsBelowDispatch;
    }
    // Closes the region (once); what runs afterwards is outside it.
    void close() {
        if (!m_open) return;
        m_open = false;
        kmachine::Machine::current().verifier().endNoAllocation();
    }

    // Closes the region and checks that the code under test ran at least minRuns times, every
    // time at DISPATCH_LEVEL, and that the tag's pool saw no allocation.
    void expectKept(uint64_t minRuns = 1) {
        close();
        EXPECT_GE(m_runs, minRuns) << m_what << ": the data path did not run inside the region";
        EXPECT_EQ(m_runsBelowDispatch, 0u)
            << m_what << ": ran below DISPATCH_LEVEL, where the rules do not hold";
        if (m_tag != 0) {
            EXPECT_EQ(kpool::counters(m_tag).allocations, m_allocations) << m_what << ": allocated pool";
        }
    }
    [[nodiscard]] uint64_t runs() const { return m_runs; }

  private:
    std::string m_what;
    ULONG m_tag;
    uint64_t m_allocations;
    bool m_open = true;
    uint64_t m_runs = 0;
    uint64_t m_runsBelowDispatch = 0;
};

// The client pass takes the device's client lock inside its input lock; once it has run, taking
// them the other way round (the test device's takeClientLockThenInputLock) is exactly one
// lock-order inversion.
template <class Device>
void expectClientLockInsideInputLock(kmachine::Verifier& verifier, Device& device) {
    kmachine::Verifier::Capture capture(verifier);
    device.takeClientLockThenInputLock();
    EXPECT_EQ(capture.count(kmachine::Rule::LockOrderInversion), 1u);
}

}  // namespace testsupport
