// Contracts that check themselves: PAGED_CODE and NT_ASSERT in driver code, and driver callbacks
// that must return at the level they were called at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "control/machine.h"
#include "control/system.h"
#include "control/testing.h"
#include "control/verifier.h"
#include "ntddk.h"
#include "wdf.h"

namespace kmachine {
namespace {

// A pageable function of a driver.
void pagedWork() {
    PAGED_CODE();
}

class Contracts : public MachineTest {};

TEST_F(Contracts, PagedCodeIsAViolationAboveApcLevel) {
    struct Case {
        KIRQL level;
        bool violation;
    };
    for (const Case& c : {Case{PASSIVE_LEVEL, false}, Case{APC_LEVEL, false}, Case{DISPATCH_LEVEL, true}}) {
        SCOPED_TRACE(int(c.level));
        Verifier::Capture capture(machine().verifier());
        machine().post(0, c.level, "paged call", pagedWork);
        machine().runUntilIdle();
        if (!c.violation) {
            EXPECT_TRUE(capture.violations().empty());
            continue;
        }
        ASSERT_EQ(capture.rules(), std::vector<Rule>{Rule::IrqlTooHigh});
        EXPECT_EQ(capture.violations()[0].place, "pagedWork");
        EXPECT_EQ(capture.violations()[0].irql, DISPATCH_LEVEL);
    }
}

TEST_F(Contracts, AFailedAssertionIsReportedWithItsExpressionAndTheCodeCarriesOn) {
    Verifier::Capture capture(machine().verifier());
    int reached = 0;
    const int packets = 3;
    NT_ASSERT(packets > 0);
    EXPECT_TRUE(capture.violations().empty());
    NT_ASSERT(packets > 8);
    ++reached;
    ASSERT_EQ(capture.rules(), std::vector<Rule>{Rule::AssertionFailed});
    EXPECT_EQ(capture.violations()[0].objects, "packets > 8");
    EXPECT_THAT(capture.violations()[0].place, ::testing::HasSubstr("contracts_test.cpp:"));
    EXPECT_EQ(reached, 1);
}

// A driver whose unload callback returns with a spin lock still held, so at DISPATCH_LEVEL
// although the framework called it at PASSIVE_LEVEL.
KSPIN_LOCK g_lock;
KIRQL g_oldIrql;

VOID unloadHoldingLock(WDFDRIVER) {
    KeAcquireSpinLock(&g_lock, &g_oldIrql);
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.EvtDriverUnload = unloadHoldingLock;
    return WdfDriverCreate(driver, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

TEST_F(Contracts, ACallbackReturningWithASpinLockHeldIsCaughtAndItsLevelRestored) {
    KeInitializeSpinLock(&g_lock);
    wdfsim::System system;
    ASSERT_EQ(system.loadDriver("holder", entry), STATUS_SUCCESS);
    {
        Verifier::Capture capture(machine().verifier());
        system.unloadDriver("holder");
        ASSERT_EQ(capture.rules(), std::vector<Rule>{Rule::IrqlMismatch});
        const Violation v = capture.violations()[0];
        EXPECT_EQ(v.place, "EvtDriverUnload");
        EXPECT_THAT(v.objects, ::testing::HasSubstr("returned at IRQL 2 (called at 0)"));
        EXPECT_THAT(v.objects, ::testing::HasSubstr("KSPIN_LOCK"));
        // The framework carries on at the level of the call.
        EXPECT_EQ(currentIrql(), PASSIVE_LEVEL);
    }
    // The test gives the lock back itself so the machine's teardown finds none held.
    KeReleaseSpinLock(&g_lock, PASSIVE_LEVEL);
}

}  // namespace
}  // namespace kmachine
