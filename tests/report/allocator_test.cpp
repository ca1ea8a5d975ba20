// The driver's pool allocator: block layout with its marker, the tag, and failures that touch nothing.
#include <gtest/gtest.h>

#include <cstring>

#include "control/pool.h"
#include "frame/pool.h"

namespace {

using namespace QV::DRV;

class AllocatorTest : public testing::Test {
  protected:
    void TearDown() override {
        kpool::setGate({});
        EXPECT_EQ(kpool::outstanding(kPoolTag), kpool::Usage{});
    }
};

TEST_F(AllocatorTest, BlockCarriesMarkerBehindCallersBytesUnderTagQVKC) {
    EXPECT_EQ(kPoolTag, kpool::makeTag("QVKC"));
    for (ULONG64 size : {0ull, 1ull, 16ull, 1000ull}) {
        SCOPED_TRACE(size);
        kpool::Request seen{};
        kpool::setGate([&](const kpool::Request& r) {
            seen = r;
            return true;
        });
        auto* p = static_cast<unsigned char*>(allocatePool(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(seen.type, NonPagedPool);
        // The eight extra bytes hold the marker directly behind the caller's bytes: a size of 1000
        // asks for 1008, and a size of 0 still takes a block of 8.
        EXPECT_EQ(seen.bytes, size + 8);
        EXPECT_EQ(seen.tag, kPoolTag);
        const unsigned char marker[8] = {0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF};
        EXPECT_EQ(std::memcmp(p + size, marker, 8), 0);
        EXPECT_EQ(kpool::outstanding(kPoolTag), (kpool::Usage{1, size + 8}));
        freePool(p);
    }
}

TEST_F(AllocatorTest, FailuresReturnNullWithoutReachingThePool) {
    int asked = 0;
    kpool::setGate([&](const kpool::Request&) {
        ++asked;
        return false;
    });
    EXPECT_EQ(allocatePool(16), nullptr);
    EXPECT_EQ(asked, 1);
    // size + 8 would wrap: refused before the pool is asked.
    for (ULONG64 size : {~0ull, ~0ull - 7}) EXPECT_EQ(allocatePool(size), nullptr);
    // The count stays at 1. The smaller size, 2^64 - 8, is the first one that wraps, since adding
    // 8 gives 0.
    EXPECT_EQ(asked, 1);
}

}  // namespace
