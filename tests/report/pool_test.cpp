// Kernel pool stand-in: accounting per tag, misuse detection and the allocation gate.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "control/pool.h"
#include "nt/pool.h"

namespace {

constexpr ULONG kTagA = kpool::makeTag("TstA");
constexpr ULONG kTagB = kpool::makeTag("TstB");

class PoolTest : public testing::Test {
  protected:
    void SetUp() override {
        kpool::clearErrors();
        kpool::resetCounters();
        base_ = kpool::outstandingTotal();
    }
    void TearDown() override {
        EXPECT_EQ(kpool::outstanding(kTagA), kpool::Usage{});
        EXPECT_EQ(kpool::outstanding(kTagB), kpool::Usage{});
        kpool::setGate({});
        kpool::setErrorHook({});
        kpool::clearErrors();
    }
    // Blocks and bytes outstanding under all tags when the test began. Totals are compared
    // relative to this, while the figures of the two test tags are compared as they are.
    kpool::Usage base_;
};

TEST_F(PoolTest, TagValueIsTheCharactersInMemoryOrder) {
    constexpr ULONG tag = kpool::makeTag("QVKC");
    // The first character is the lowest byte: Q is 0x51, V 0x56, K 0x4B and C 0x43, which reads as
    // 0x434B5651 on a little-endian machine.
    EXPECT_EQ(tag, 0x434B5651u);
    EXPECT_EQ(std::memcmp(&tag, "QVKC", 4), 0);
    EXPECT_EQ(kpool::tagText(tag), "QVKC");
    // Read from the lowest byte up, 0x43, 0x42 and 0x41 give CBA; the zero byte has no printable
    // form and becomes a dot.
    EXPECT_EQ(kpool::tagText(0x00414243u), "CBA.");
}

TEST_F(PoolTest, AccountsBlocksAndBytesPerTag) {
    void* a1 = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
    void* a2 = ExAllocatePoolWithTag(NonPagedPool, 28, kTagA);
    void* b1 = ExAllocatePoolWithTag(NonPagedPool, 7, kTagB);
    ASSERT_TRUE(a1 && a2 && b1);
    // The bytes are the sizes asked for, without rounding or overhead: 100 + 28 = 128.
    EXPECT_EQ(kpool::outstanding(kTagA), (kpool::Usage{2, 128}));
    EXPECT_EQ(kpool::outstanding(kTagB), (kpool::Usage{1, 7}));
    EXPECT_EQ(kpool::outstandingTotal().blocks, base_.blocks + 3);

    ExFreePoolWithTag(a1, kTagA);
    EXPECT_EQ(kpool::outstanding(kTagA), (kpool::Usage{1, 28}));
    ExFreePoolWithTag(a2, kTagA);
    ExFreePoolWithTag(b1, kTagB);
    EXPECT_EQ(kpool::outstandingTotal(), base_);
    EXPECT_TRUE(kpool::errors().empty());
}

TEST_F(PoolTest, OutstandingBlocksListsLeaksInAllocationOrder) {
    void* first = ExAllocatePoolWithTag(NonPagedPool, 3, kTagB);
    void* second = ExAllocatePoolWithTag(PagedPool, 5, kTagA);
    std::vector<kpool::Block> mine;
    // The list covers the whole pool, so blocks of other tags are filtered out. The filter keeps
    // the order, which lets the checks below rely on positions.
    for (const auto& b : kpool::outstandingBlocks())
        if (b.tag == kTagA || b.tag == kTagB) mine.push_back(b);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].address, first);
    EXPECT_EQ(mine[0].bytes, 3u);
    EXPECT_EQ(mine[1].address, second);
    EXPECT_EQ(mine[1].type, PagedPool);
    EXPECT_LT(mine[0].sequence, mine[1].sequence);
    ExFreePoolWithTag(first, kTagB);
    ExFreePoolWithTag(second, kTagA);
}

TEST_F(PoolTest, DetectsMisuseWithoutReleasingAnything) {
    void* live = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    void* gone = ExAllocatePoolWithTag(NonPagedPool, 24, kTagB);
    ExFreePoolWithTag(gone, kTagB);
    int onStack = 0;

    ExFreePoolWithTag(live, kTagB);  // wrong tag: the block stays outstanding
    ExFreePoolWithTag(gone, kTagB);  // double free
    ExFreePoolWithTag(&onStack, kTagA);
    ExFreePoolWithTag(nullptr, kTagA);

    using K = kpool::ErrorKind;
    // Each entry holds the kind, the address, the tag passed to the free, the tag the block was
    // allocated under and its size. The block freed twice still reports its own tag and 24 bytes,
    // so the pool remembers it after its release. For an unknown or null address the last two are
    // 0.
    std::vector<kpool::Error> expected = {
        {K::WrongTag, live, kTagB, kTagA, 16},
        {K::DoubleFree, gone, kTagB, kTagB, 24},
        {K::UnknownBlock, &onStack, kTagA, 0, 0},
        {K::NullPointer, nullptr, kTagA, 0, 0},
    };
    EXPECT_EQ(kpool::errors(), expected);
    EXPECT_EQ(kpool::outstanding(kTagA), (kpool::Usage{1, 16}));
    // A free refused for its tag is not counted, so the counter tells real releases only.
    EXPECT_EQ(kpool::counters(kTagA).frees, 0u);

    // The right tag still releases the block after the failed attempt and adds no error.
    ExFreePoolWithTag(live, kTagA);
    EXPECT_EQ(kpool::errors().size(), expected.size());
}

TEST_F(PoolTest, ReusedAddressIsLiveAgainNotDoubleFreed) {
    // The heap tends to hand the same address back; the pool must treat it as a fresh block.
    void* p = ExAllocatePoolWithTag(NonPagedPool, 40, kTagA);
    ExFreePoolWithTag(p, kTagA);
    // Repetition makes it likely that an address comes back. If the record of its earlier free
    // outlived the new allocation, the next free would be reported as a double free.
    for (int i = 0; i < 64; ++i) {
        void* q = ExAllocatePoolWithTag(NonPagedPool, 40, kTagA);
        ExFreePoolWithTag(q, kTagA);
    }
    EXPECT_TRUE(kpool::errors().empty());
}

TEST_F(PoolTest, InstalledErrorHookReplacesRecording) {
    std::vector<kpool::ErrorKind> seen;
    kpool::setErrorHook([&](const kpool::Error& e) { seen.push_back(e.kind); });
    ExFreePoolWithTag(nullptr, kTagA);
    EXPECT_EQ(seen, std::vector{kpool::ErrorKind::NullPointer});
    EXPECT_TRUE(kpool::errors().empty());
}

TEST_F(PoolTest, GateSeesEachRequestAndMayRefuseIt) {
    std::vector<kpool::Request> asked;
    kpool::setGate([&](const kpool::Request& r) {
        asked.push_back(r);
        // The gate runs without the pool's lock, so it may look at the accounting.
        return kpool::outstanding(kTagA).blocks == 0;
    });
    // The gate finds 0 blocks outstanding and grants this request; the next one finds 1 and is
    // refused.
    void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    void* refused = ExAllocatePoolWithTag(PagedPool, 9, kTagA);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(refused, nullptr);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1].type, PagedPool);
    EXPECT_EQ(asked[1].bytes, 9u);
    EXPECT_EQ(asked[1].tag, kTagA);
    // The refused 9 bytes never enter the usage; they show only in the refusal counter.
    EXPECT_EQ(kpool::outstanding(kTagA), (kpool::Usage{1, 8}));
    EXPECT_EQ(kpool::counters(kTagA).refusals, 1u);
    ExFreePoolWithTag(p, kTagA);
}

TEST_F(PoolTest, ImpossibleSizesFailLikeAnExhaustedPool) {
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_MAX, kTagA), nullptr);
    // Adding anything to SIZE_MAX would wrap, while 2^40 bytes, one TiB, is an ordinary number
    // that is simply too large. Both have to end in a null pointer.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_T(1) << 40, kTagA), nullptr);
    EXPECT_EQ(kpool::outstanding(kTagA), kpool::Usage{});
}

TEST_F(PoolTest, FreshMemoryIsNotCleared) {
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 32, kTagA));
    ASSERT_NE(p, nullptr);
    bool anyNonZero = false;
    // One non-zero byte among the 32 is enough, so the test does not depend on a particular fill
    // pattern.
    for (int i = 0; i < 32; ++i) anyNonZero |= p[i] != 0;
    EXPECT_TRUE(anyNonZero);
    ExFreePoolWithTag(p, kTagA);
}

TEST_F(PoolTest, ConcurrentUseKeepsTheAccountingExact) {
    std::vector<std::thread> threads;
    // Odd threads use the first tag and even threads the second, so two threads compete for the
    // books of each tag while all four share the pool.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            std::vector<void*> held;
            for (int i = 0; i < 2000; ++i) {
                held.push_back(ExAllocatePoolWithTag(NonPagedPool, 8 + i % 64, t % 2 ? kTagA : kTagB));
                // Each thread keeps at most 16 blocks between rounds and frees its oldest first,
                // so allocations and frees of different threads interleave throughout.
                if (held.size() > 16) {
                    ExFreePoolWithTag(held.front(), t % 2 ? kTagA : kTagB);
                    held.erase(held.begin());
                }
            }
            for (void* p : held) ExFreePoolWithTag(p, t % 2 ? kTagA : kTagB);
        });
    }
    for (auto& th : threads) th.join();
    // Read after the joins, when no thread can still change the counters. The teardown adds that
    // nothing is outstanding under either tag.
    EXPECT_EQ(kpool::counters(kTagA).allocations, kpool::counters(kTagA).frees);
    EXPECT_TRUE(kpool::errors().empty());
}

}  // namespace
