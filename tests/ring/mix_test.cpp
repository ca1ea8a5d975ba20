// Mixing clients into the mix buffer: copy for the first, add for the others, clamp after the last;
// underruns, compaction of the unread remainder and a remainder that leaves no room.
#include "ring_fixture.h"

#include <algorithm>

namespace ringtest {
namespace {

using Mix = Messages;

// A client's outBuffer of 2 channels holding n frames, every sample v.
void fill(Ring& s, ULONG n, LONG v, ULONG start = 0) {
    s.m_nReadIndex = s.m_nWriteIndex = start;
    for (ULONG i = 0; i < n; ++i) {
        for (ULONG c = 0; c < s.m_nNumChannels; ++c) s.m_arrChannels[c][s.m_nWriteIndex] = v + LONG(i);
        s.advanceWrite();
    }
}

TEST_F(Mix, TooManyFramesChangesNothing) {
    Ring mixBuffer(2, 8), src(2, 16);
    fill(src, 10, 1);
    mixBuffer.m_nReadIndex = 1, mixBuffer.m_nWriteIndex = 3;
    mixBuffer.mix(src, 8, 0, 1);
    EXPECT_EQ(text(), "QV::DRV::AudioBuffer::mix: mix buffer too small! (capacity: 7, needed: 8)\n");
    EXPECT_EQ(mixBuffer.m_nReadIndex, 1u);
    EXPECT_EQ(mixBuffer.m_nWriteIndex, 3u);
    EXPECT_EQ(src.available(), 10u);
}

TEST_F(Mix, SumsAreClampedOnlyAfterTheLastClient) {
    const LONG big = 5000000;  // two of them exceed 8388607
    // Two clients: the sum is clamped after the second, both ways.
    Ring two(1, 8), a(1, 8), b(1, 8);
    fill(a, 2, big), fill(b, 2, big);
    a.m_arrChannels[0][1] = b.m_arrChannels[0][1] = -big;
    two.mix(a, 2, 0, 2);
    two.mix(b, 2, 1, 2);
    EXPECT_EQ(two.unread(0, 2), (std::vector<LONG>{0x7FFFFF, -0x800000}));
    EXPECT_EQ(two.m_nWriteIndex, 2u);

    // Three clients big, big, -big: 2 x big stays unclamped until the third brings it back to big.
    Ring three(1, 8), c0(1, 8), c1(1, 8), c2(1, 8);
    fill(c0, 1, big), fill(c1, 1, big), fill(c2, 1, -big);
    three.mix(c0, 1, 0, 3);
    three.mix(c1, 1, 1, 3);
    EXPECT_EQ(three.m_arrChannels[0][0], 2 * big);
    EXPECT_EQ(three.m_nWriteIndex, 0u);  // advances after the last client only
    three.mix(c2, 1, 2, 3);
    EXPECT_EQ(three.unread(0, 1), std::vector<LONG>{big});
    EXPECT_EQ(three.m_nWriteIndex, 1u);
    for (Ring* r : {&a, &b, &c0, &c1, &c2}) EXPECT_TRUE(r->isEmpty());
    EXPECT_EQ(text(), "");
}

TEST_F(Mix, SingleClientIsCopiedNotClamped) {
    Ring mixBuffer(2, 8), src(2, 8);
    fill(src, 3, 0x7FFFFFF0);
    mixBuffer.mix(src, 3, 0, 1);
    EXPECT_EQ(mixBuffer.unread(1, 3), (std::vector<LONG>{0x7FFFFFF0, 0x7FFFFFF1, 0x7FFFFFF2}));
}

// An underrunning client leaves its source alone and contributes silence; the last client still
// advances the write index and clamps what the others summed.
TEST_F(Mix, UnderrunContributesSilence) {
    struct Case {
        const char* name;
        ULONG short_;  // which of three clients has too few frames
    };
    for (const Case& c : {Case{"first", 0}, Case{"middle", 1}, Case{"last", 2}}) {
        SCOPED_TRACE(c.name);
        kdebug::clear();
        Ring mixBuffer(1, 16);
        mixBuffer.pattern();  // stale samples must not reach the output
        Ring clients[3] = {Ring(1, 8), Ring(1, 8), Ring(1, 8)};
        for (ULONG i = 0; i < 3; ++i) fill(clients[i], i == c.short_ ? 2 : 4, 5000000);
        for (ULONG i = 0; i < 3; ++i) mixBuffer.mix(clients[i], 4, i, 3);
        EXPECT_EQ(text(), "QV::DRV::AudioBuffer::mix: output buffer underrun! (needed: 4, available: 2)\n");
        EXPECT_EQ(clients[c.short_].available(), 2u);
        EXPECT_EQ(mixBuffer.m_nWriteIndex, 4u);
        EXPECT_EQ(mixBuffer.unread(0, 4), std::vector<LONG>(4, 0x7FFFFF));  // two clients of 5000000 each
    }
    // A lone client without frames gives silence.
    Ring mixBuffer(1, 16), empty(1, 8);
    mixBuffer.pattern();
    mixBuffer.mix(empty, 3, 0, 1);
    EXPECT_EQ(mixBuffer.unread(0, 3), std::vector<LONG>(3, 0));
}

TEST_F(Mix, FirstClientCompactsTheUnreadRemainder) {
    struct Case {
        const char* name;
        ULONG read, write;
    };
    for (const Case& c : {Case{"plain", 3, 6}, Case{"wrapped", 8, 2}, Case{"empty", 5, 5}}) {
        SCOPED_TRACE(c.name);
        Ring mixBuffer(2, 10), src(2, 8);
        mixBuffer.pattern();
        mixBuffer.m_nReadIndex = c.read, mixBuffer.m_nWriteIndex = c.write;
        const ULONG d = mixBuffer.available();
        const auto remainder = mixBuffer.unread(1, d);
        fill(src, 4, -70, 6);  // wraps inside the source too
        mixBuffer.mix(src, 4, 0, 1);
        EXPECT_EQ(mixBuffer.m_nReadIndex, 0u);
        EXPECT_EQ(mixBuffer.m_nWriteIndex, d + 4);
        auto expected = remainder;
        for (LONG v : {-70, -69, -68, -67}) expected.push_back(v);
        EXPECT_EQ(mixBuffer.unread(1, d + 4), expected);
        EXPECT_EQ(src.m_nReadIndex, 2u);
    }
    EXPECT_EQ(text(), "");
}

TEST_F(Mix, RemainderWithoutRoomLosesItsOldestFrames) {
    Ring mixBuffer(1, 10), a(1, 8), b(1, 8);
    mixBuffer.pattern();
    mixBuffer.m_nReadIndex = 1, mixBuffer.m_nWriteIndex = 8;  // 7 unread, room for 2
    fill(a, 4, 100), fill(b, 4, 200);
    mixBuffer.mix(a, 4, 0, 2);
    mixBuffer.mix(b, 4, 1, 2);
    EXPECT_EQ(text(), "QV::DRV::AudioBuffer::mix: mix buffer too small! (capacity: 9, needed: 11)\n");
    EXPECT_EQ(mixBuffer.m_nReadIndex, 0u);
    EXPECT_EQ(mixBuffer.m_nWriteIndex, 9u);
    EXPECT_EQ(mixBuffer.unread(0, 9), (std::vector<LONG>{3, 4, 5, 6, 7, 300, 302, 304, 306}));
}

TEST_F(Mix, SourceWithFewerChannelsIsSilentThere) {
    Ring mixBuffer(3, 8), src(1, 8);
    mixBuffer.pattern();
    fill(src, 2, 9);
    mixBuffer.mix(src, 2, 0, 1);
    EXPECT_EQ(mixBuffer.unread(0, 2), (std::vector<LONG>{9, 10}));
    EXPECT_EQ(mixBuffer.unread(2, 2), (std::vector<LONG>{0, 0}));
}

TEST_F(Mix, OutOfRangeClientSamplesWrapInsteadOfOverflowing) {
    Ring mixBuffer(1, 8), a(1, 8), b(1, 8);
    fill(a, 1, 0x7FFFFFFF), fill(b, 1, 0x7FFFFFFF);
    mixBuffer.mix(a, 1, 0, 2);
    mixBuffer.mix(b, 1, 1, 2);
    EXPECT_EQ(mixBuffer.unread(0, 1), std::vector<LONG>{-2});
}

// Long runs, each source wrapping at its own frame, three clients of samples anywhere in 32 bits,
// and quiet ones whose sums need no clamp: every frame is the wrapped sum clamped to 24 bits,
// whatever its place in a run (the runs go through groups of samples with the rest one by one).
TEST_F(Mix, LongRunsSumAndClampEveryFrame) {
    struct Case {
        ULONG n;
        bool bLoud;
    };
    for (const Case& k : {Case{5, true}, Case{31, true}, Case{67, true}, Case{67, false}}) {
        const ULONG n = k.n;
        SCOPED_TRACE(testing::Message() << n << (k.bLoud ? " loud" : " quiet"));
        constexpr ULONG kClients = 3;
        Ring mixBuffer(2, 80);
        Ring clients[kClients] = {Ring(2, 71), Ring(2, 71), Ring(2, 71)};
        uint32_t seed = n;
        auto next = [&seed, &k] {
            seed = seed * 1664525u + 1013904223u;
            const uint32_t r = seed >> 8;
            // Quiet: three of them sum to less than 2^23 either way.
            if (!k.bLoud) return LONG(r % 0x500000) - 0x280000;
            // Mostly near the 24-bit limits, now and then far outside them.
            return (seed & 0xC0) == 0 ? LONG(seed) : LONG(r % 0x1000000) - 0x800000 + LONG(r % 3) * 0x300000;
        };
        for (ULONG i = 0; i < kClients; ++i) {
            Ring& s = clients[i];
            s.m_nReadIndex = s.m_nWriteIndex = 71 - 1 - 7 * i;  // wraps after 1, 8 and 15 frames
            for (ULONG f = 0; f < n; ++f) {
                for (ULONG c = 0; c < 2; ++c) s.m_arrChannels[c][s.m_nWriteIndex] = next();
                s.advanceWrite();
            }
        }
        std::vector<LONG> expected[2];
        for (ULONG c = 0; c < 2; ++c)
            for (ULONG f = 0; f < n; ++f) {
                uint32_t sum = 0;
                for (const Ring& s : clients) sum += uint32_t(s.unread(c, n)[f]);
                expected[c].push_back(std::min(std::max(LONG(sum), -0x800000), 0x7FFFFF));
            }
        for (ULONG i = 0; i < kClients; ++i) mixBuffer.mix(clients[i], n, i, kClients);
        for (ULONG c = 0; c < 2; ++c) EXPECT_EQ(mixBuffer.unread(c, n), expected[c]) << "channel " << c;
        EXPECT_EQ(mixBuffer.m_nWriteIndex, n);
    }
    EXPECT_EQ(text(), "");
}

// One sum out of range at each place of a run of 16 frames (two groups of eight, whose halves are
// tested together), above and below, every neighbour's sum in range, the first two of each group
// exactly at the limits: only that frame is clamped, every other keeps its exact sum.
TEST_F(Mix, OneOutOfRangeSumAtEveryPlaceIsClampedAloneAmongInRangeNeighbours) {
    constexpr ULONG kN = 16;
    for (const LONG sign : {1, -1}) {
        for (ULONG p = 0; p < kN; ++p) {
            SCOPED_TRACE(testing::Message() << "frame " << p << (sign > 0 ? " above" : " below"));
            Ring mixBuffer(1, 32), a(1, 32), b(1, 32);
            a.m_nReadIndex = a.m_nWriteIndex = b.m_nReadIndex = b.m_nWriteIndex = 0;
            std::vector<LONG> expected;
            for (ULONG f = 0; f < kN; ++f) {
                // In range: near the limit of one side, alternating; out of range: just past it.
                const LONG side = f % 2 == 0 ? sign : -sign;
                const LONG inRange = side > 0 ? 0x7FFFFF - LONG(f % 8 / 2) : -0x800000 + LONG(f % 8 / 2);
                const LONG sum = f == p ? (sign > 0 ? 0x800000 : -0x800001) : inRange;
                const LONG x = (sum > 0 ? 1 : -1) * 0x400000;
                a.m_arrChannels[0][a.m_nWriteIndex] = x;
                b.m_arrChannels[0][b.m_nWriteIndex] = sum - x;
                a.advanceWrite(), b.advanceWrite();
                expected.push_back(f == p ? (sign > 0 ? 0x7FFFFF : -0x800000) : sum);
            }
            mixBuffer.mix(a, kN, 0, 2);
            mixBuffer.mix(b, kN, 1, 2);
            EXPECT_EQ(mixBuffer.unread(0, kN), expected);
        }
    }
    EXPECT_EQ(text(), "");
}

}  // namespace
}  // namespace ringtest
