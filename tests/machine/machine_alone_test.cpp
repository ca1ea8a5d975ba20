// The machine layer on its own: this program links the machine library and nothing above it, so
// a machine that needs the kernel, the framework or the bus fails to link here.
#include <gtest/gtest.h>

#include <vector>

#include "control/machine.h"
#include "control/spinlock.h"
#include "control/testing.h"
#include "control/verifier.h"

namespace kmachine {
namespace {

// Runs a bare Machine through posting, running and teardown. Posted events wait in the machine
// until runUntilIdle runs them in order of due time, moving the clock forward and setting each
// event's IRQL. Broken contracts go to the verifier, where a Capture opened before the run
// collects them for the test to read.
class MachineAlone : public MachineTest {};

TEST_F(MachineAlone, RunsEventsAtTheirLevelAndChecksTheirContracts) {
    std::vector<KIRQL> seen;
    Verifier::Capture capture(machine().verifier());
    // Posted first but due second: the run order comes from the due times, 1 ms before 2 ms.
    machine().post(2 * kMillisecond, DISPATCH_LEVEL, "dpc", [&] {
        seen.push_back(currentIrql());
        (void)requireIrql(PASSIVE_LEVEL, "a passive-only service");
    });
    machine().post(kMillisecond, PASSIVE_LEVEL, "work", [&] {
        seen.push_back(currentIrql());
        (void)requireMaxIrql(DISPATCH_LEVEL, "a dispatch service");
    });
    EXPECT_EQ(machine().runUntilIdle(), 2u);
    EXPECT_EQ(seen, (std::vector<KIRQL>{PASSIVE_LEVEL, DISPATCH_LEVEL}));
    EXPECT_EQ(machine().now(), 2 * kMillisecond);
    // The dispatch event asks for level 0 while at 2 and is reported; the passive one asks for at
    // most 2 while at 0 and passes.
    ASSERT_EQ(capture.rules(), std::vector<Rule>{Rule::IrqlTooHigh});
    EXPECT_EQ(capture.violations()[0].place, "a passive-only service");
}

TEST_F(MachineAlone, AnEventReturningWithALockHeldIsCaught) {
    SpinLock lock("m_hLeftHeld");
    Verifier::Capture capture(machine().verifier());
    machine().post(0, PASSIVE_LEVEL, "leaves its lock", [&] { lock.acquire(); });
    machine().runUntilIdle();
    ASSERT_EQ(capture.rules(), std::vector<Rule>{Rule::IrqlMismatch});
    EXPECT_EQ(capture.violations()[0].place, "leaves its lock");
    // The event's lock outlives the event, so the test must release it before the machine goes
    // away.
    lock.release();
}

TEST_F(MachineAlone, AttachedServicesTearDownOnceByStage) {
    std::vector<const char*> order;
    int key = 0;
    auto attach = [&](const void* k, const char* what, Machine::TeardownStage stage) {
        return machine().attachService(
            k, {}, [&order, what] { order.push_back(what); }, stage);
    };
    // A key that is already attached is refused, and its callback does not run at teardown. Null
    // keys are not matched against each other, so both later calls succeed.
    EXPECT_TRUE(attach(&key, "service", Machine::TeardownStage::Services));
    EXPECT_FALSE(attach(&key, "service again", Machine::TeardownStage::Services));
    EXPECT_TRUE(attach(nullptr, "later service", Machine::TeardownStage::Services));
    EXPECT_TRUE(attach(nullptr, "application", Machine::TeardownStage::Applications));
    machine_.reset();
    // Applications go before services, and within a stage the last attached goes first.
    EXPECT_EQ(order, (std::vector<const char*>{"application", "later service", "service"}));
}

}  // namespace
}  // namespace kmachine
