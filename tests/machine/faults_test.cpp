// Fault injection: the Nth hit, tag-and-size rules, and a walk over every allocation failure of
// a small scenario, which must end each time in a clean error with nothing leaked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "control/faults.h"
#include "control/machine.h"
#include "control/pool.h"
#include "control/testing.h"
#include "control/verifier.h"
#include "ntddk.h"

namespace kmachine {
namespace {

constexpr ULONG kTag = kpool::makeTag("QVKC");
constexpr ULONG kOther = kpool::makeTag("Othr");

class FaultsTest : public MachineTest {};

TEST_F(FaultsTest, NthHitCountsFromArmingAndFailsOnce) {
    void* before = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    machine().faults().failNth("pool", 2);
    std::vector<bool> got;
    std::vector<void*> blocks{before};
    for (int i = 0; i < 4; ++i) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
        got.push_back(p != nullptr);
        if (p) blocks.push_back(p);
    }
    EXPECT_EQ(got, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(machine().faults().hits("pool"), 5u);
    EXPECT_EQ(machine().faults().injected("pool"), 1u);
    for (void* p : blocks) ExFreePoolWithTag(p, kTag);
}

// A machine reused for many runs puts its fault sites back as they were after its bring-up: the
// counts of every site (zero for a site first hit later) and no rule left armed.
TEST_F(FaultsTest, RestoredCountsAreTheTakenOnesAndNoRuleStaysArmed) {
    Faults& f = machine().faults();
    const FaultPoint pool{"pool", kTag, 8, {}};
    const FaultPoint timer{"wdf.timer.create", 0, 0, {}};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(f.shouldFail(pool));
    const std::vector<Faults::Counts> taken = f.counts();
    const uint64_t poolHits = f.hits("pool");
    ASSERT_GE(poolHits, 3u);

    f.failNth("pool", 1);
    f.failWhen("wdf.timer.create", [](const FaultPoint&) { return true; });
    EXPECT_TRUE(f.shouldFail(pool));
    EXPECT_TRUE(f.shouldFail(timer));
    EXPECT_NE(f.counts(), taken);

    f.restore(taken);
    EXPECT_EQ(f.hits("pool"), poolHits);
    EXPECT_EQ(f.injected("pool"), 0u);
    EXPECT_EQ(f.hits("wdf.timer.create"), 0u);
    EXPECT_EQ(f.injected("wdf.timer.create"), 0u);
    EXPECT_FALSE(f.shouldFail(pool));
    EXPECT_FALSE(f.shouldFail(timer));
    EXPECT_EQ(f.hits("pool"), poolHits + 1);
    // An nth-hit rule armed after the restore counts from it.
    f.failNth("pool", 2);
    EXPECT_FALSE(f.shouldFail(pool));
    EXPECT_TRUE(f.shouldFail(pool));
}

TEST_F(FaultsTest, RuleFailsMatchingTagAndSizeOnly) {
    machine().faults().failWhen("pool", Faults::tagAndSize(kTag, 100, 200), 2);
    struct Case {
        ULONG tag;
        size_t size;
        bool fails;
    };
    const Case cases[] = {
        {kTag, 99, false},  {kTag, 100, true}, {kOther, 150, false},
        {kTag, 201, false}, {kTag, 200, true}, {kTag, 150, false},  // the rule's two failures are used up
    };
    for (const Case& c : cases) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, c.size, c.tag);
        EXPECT_EQ(p == nullptr, c.fails) << kpool::tagText(c.tag) << " " << c.size;
        if (p) ExFreePoolWithTag(p, c.tag);
    }
}

TEST_F(FaultsTest, SitesOfOtherServicesShareTheRegistry) {
    machine().faults().failNth("io.mdl", 1);
    char buffer[64];
    EXPECT_EQ(IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr), nullptr);
    PMDL mdl = IoAllocateMdl(buffer, sizeof buffer, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    IoFreeMdl(mdl);
    EXPECT_TRUE(injectFault("wdf.request.create") == false);
    EXPECT_EQ(machine().faults().sites(), (std::vector<std::string>{"io.mdl", "wdf.request.create"}));
}

// A site is one site however its name is passed: a literal, a copy elsewhere in memory, or a
// buffer that held another site's name before.
TEST_F(FaultsTest, ASiteIsFoundByItsNameWhereverTheNameLives) {
    Faults& f = machine().faults();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(injectFault("wdf.timer.create"));
    const std::string copy = "wdf.timer.create";
    EXPECT_FALSE(injectFault(copy));
    char buffer[32] = "wdf.timer.create";
    EXPECT_FALSE(injectFault(buffer));
    std::strcpy(buffer, "wdf.memory.create");  // the same address, another name
    f.failNth("wdf.memory.create", 2);
    EXPECT_FALSE(injectFault(buffer));
    EXPECT_TRUE(injectFault("wdf.memory.create"));
    std::strcpy(buffer, "wdf.timer.create");
    EXPECT_FALSE(injectFault(buffer));
    EXPECT_EQ(f.hits("wdf.timer.create"), 6u);
    EXPECT_EQ(f.hits("wdf.memory.create"), 2u);
    EXPECT_EQ(f.injected("wdf.memory.create"), 1u);
    EXPECT_EQ(f.injected("wdf.timer.create"), 0u);
    // More names than the address cache holds, hit in turn: each keeps its own count.
    std::vector<std::string> names;
    for (int i = 0; i < 600; ++i) names.push_back("site." + std::to_string(i));
    f.failNth("site.599", 2);
    for (int round = 0; round < 2; ++round)
        for (const std::string& n : names) EXPECT_EQ(injectFault(n), round == 1 && n == "site.599") << n;
    for (const std::string& n : names) ASSERT_EQ(f.hits(n), 2u) << n;
    EXPECT_EQ(f.sites().size(), names.size() + 2);
}

// Hits on other threads count without the lock while nothing is armed; rules armed among them
// still fail exactly the hits they name, once each.
TEST_F(FaultsTest, RulesArmedWhileOtherThreadsHitFailOnceEach) {
    Faults& f = machine().faults();
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop.load())
                if (f.shouldFail(FaultPoint{"usb.iso", 0, 0, {}})) ++failed;
        });
    auto waitForHits = [&](uint64_t n) {
        while (f.hits("usb.iso") < n) std::this_thread::yield();
    };
    waitForHits(1000);
    f.failNth("usb.iso", 500);
    waitForHits(f.hits("usb.iso") + 2000);
    f.failWhen(
        "usb.iso", [](const FaultPoint&) { return true; }, 1);
    waitForHits(f.hits("usb.iso") + 2000);
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failed.load(), 2);
    EXPECT_EQ(f.injected("usb.iso"), 2u);
    EXPECT_FALSE(f.shouldFail(FaultPoint{"usb.iso", 0, 0, {}}));
}

// A device start in miniature: three allocations, rolled back on failure. `leaky` forgets to free
// the first block when the third allocation fails.
NTSTATUS startDevice(bool leaky) {
    void* context = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    if (!context) return STATUS_INSUFFICIENT_RESOURCES;
    void* ring = ExAllocatePoolWithTag(NonPagedPool, 4096, kTag);
    if (!ring) {
        ExFreePoolWithTag(context, kTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    void* mix = ExAllocatePoolWithTag(NonPagedPool, 512, kTag);
    if (!mix) {
        ExFreePoolWithTag(ring, kTag);
        if (!leaky) ExFreePoolWithTag(context, kTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ExFreePoolWithTag(mix, kTag);
    ExFreePoolWithTag(ring, kTag);
    ExFreePoolWithTag(context, kTag);
    return STATUS_SUCCESS;
}

struct WalkOutcome {
    uint64_t injectedRuns = 0;
    std::vector<NTSTATUS> statuses;
    std::vector<uint64_t> leakingRuns;
};

WalkOutcome walk(bool leaky) {
    WalkOutcome out;
    out.injectedRuns = walkFaults(
        "pool", Config{}, [&](Machine&) { return startDevice(leaky); },
        [&](const WalkStep& step, Machine& m) {
            out.statuses.push_back(step.status);
            Verifier::Capture capture(m.verifier());
            m.verifier().requirePoolEmpty(kTag, "device removed");
            if (capture.count(Rule::PoolLeak)) out.leakingRuns.push_back(step.n);
        });
    return out;
}

TEST(FaultWalk, EveryAllocationFailureEndsInACleanError) {
    WalkOutcome sound = walk(false);
    EXPECT_EQ(sound.injectedRuns, 3u);
    EXPECT_EQ(sound.statuses,
              (std::vector<NTSTATUS>{STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES,
                                     STATUS_INSUFFICIENT_RESOURCES, STATUS_SUCCESS}));
    EXPECT_TRUE(sound.leakingRuns.empty());
}

TEST(FaultWalk, FindsTheFailurePathThatLeaks) {
    WalkOutcome leaky = walk(true);
    EXPECT_EQ(leaky.leakingRuns, std::vector<uint64_t>{3});
    for (const kpool::Block& b : kpool::outstandingBlocks())
        if (b.tag == kTag) ExFreePoolWithTag(const_cast<void*>(b.address), kTag);
}

}  // namespace
}  // namespace kmachine
