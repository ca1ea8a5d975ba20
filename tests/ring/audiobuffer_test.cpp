// Ring geometry: init, clear and release, and what each keeps.
#include "ring_fixture.h"

namespace ringtest {
namespace {

using AudioBufferTest = Messages;

// Pins down what init, clear and release do to the ring's channel arrays, frame count and two
// indexes, seen through the fields and the driver's pool accounting. init provides the arrays,
// keeping them when the geometry is unchanged; clear silences them and sets the fill; release
// frees them and leaves the indexes alone. One frame stays unused, so a ring of N frames holds N -
// 1.
TEST_F(AudioBufferTest, InitRefusesBadGeometryAndChangesNothing) {
    Ring ring(2, 10);
    ring.m_nReadIndex = 3, ring.m_nWriteIndex = 7;
    for (auto [channels, frames] : {std::pair{17u, 10u}, std::pair{2u, 2u}, std::pair{0u, 0u}}) {
        EXPECT_FALSE(ring.init(channels, frames));
        EXPECT_EQ(ring.m_nNumChannels, 2u);
        EXPECT_EQ(ring.m_nNumFrames, 10u);
        EXPECT_EQ(ring.m_nReadIndex, 3u);
        EXPECT_EQ(ring.m_nWriteIndex, 7u);
    }
    EXPECT_EQ(text(), "");
}

TEST_F(AudioBufferTest, SixteenChannelsOfThreeFramesHoldTwo) {
    Ring ring(16, 3);
    EXPECT_EQ(ring.capacity(), 2u);
    for (ULONG c = 0; c < 16; ++c) EXPECT_EQ(ring.channel(c), std::vector<LONG>(3, 0));
    // Two writes fill the three frames: a third would bring the write index round to the read
    // index, which is how an empty ring looks.
    ring.advanceWrite();
    ring.advanceWrite();
    EXPECT_TRUE(ring.isFull());
}

TEST_F(AudioBufferTest, SameGeometryKeepsSamplesAndResetsIndexes) {
    Ring ring(3, 8);
    ring.pattern();
    // The addresses are kept to show that the arrays themselves are reused and not replaced by
    // copies.
    LONG* arrays[3] = {ring.m_arrChannels[0], ring.m_arrChannels[1], ring.m_arrChannels[2]};
    ring.m_nReadIndex = 2, ring.m_nWriteIndex = 5;
    ASSERT_TRUE(ring.init(3, 8));
    EXPECT_EQ(ring.m_nReadIndex, 0u);
    EXPECT_EQ(ring.m_nWriteIndex, 0u);
    EXPECT_EQ(ring.m_arrChannels[1], arrays[1]);
    // The sample from before is still there, so a caller that wants silence after such an init has
    // to call clear.
    EXPECT_EQ(ring.channel(2)[5], 2005);
    // Another geometry gets fresh, silent arrays and nothing leaks.
    const auto before = kpool::outstanding(QV::DRV::kPoolTag);
    ASSERT_TRUE(ring.init(2, 8));
    EXPECT_EQ(ring.channel(0), std::vector<LONG>(8, 0));
    EXPECT_EQ(ring.m_arrChannels[2], nullptr);
    // Three arrays are given back and two are taken, which leaves one block fewer.
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, before.blocks - 1);
}

TEST_F(AudioBufferTest, FailedAllocationLeavesNoArrays) {
    Ring ring;
    const auto before = kpool::outstanding(QV::DRV::kPoolTag);
    // With one block per channel, two of the four arrays are granted and the third is refused, so
    // init has to give back the two it already holds.
    int allowed = 2;
    kpool::setGate([&](const kpool::Request&) { return allowed-- > 0; });
    EXPECT_FALSE(ring.init(4, 100));
    EXPECT_EQ(ring.m_nNumChannels, 0u);
    EXPECT_EQ(ring.m_nNumFrames, 0u);
    for (LONG* p : ring.m_arrChannels) EXPECT_EQ(p, nullptr);
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag), before);
    // A ring without arrays is full to writers and empty to readers.
    EXPECT_TRUE(ring.isFull());
    EXPECT_TRUE(ring.isEmpty());
    EXPECT_EQ(ring.available(), 0u);
}

TEST_F(AudioBufferTest, ZeroChannelsKeepTheFrameCount) {
    // Zero channels are accepted when the frame count is valid, unlike the pair of zeros refused
    // in the first test.
    Ring ring(0, 5);
    EXPECT_EQ(ring.m_nNumChannels, 0u);
    EXPECT_EQ(ring.m_nNumFrames, 5u);
}

TEST_F(AudioBufferTest, ClearSilencesAndSetsTheFill) {
    struct Case {
        ULONG fill;
        ULONG write;  // expected write index, from 6
    };
    // A fill below the 10 frames becomes the write index, with the read index at 0: a fill of 3
    // gives 3, and 9 is the most the ring holds. From 10 up the fill cannot be represented, and
    // the write index keeps its old value of 6.
    for (const Case& c : {Case{0, 0}, Case{3, 3}, Case{9, 9}, Case{10, 6}, Case{1000, 6}}) {
        SCOPED_TRACE(c.fill);
        Ring ring(2, 10);
        ring.pattern();
        ring.m_nReadIndex = 4, ring.m_nWriteIndex = 6;
        ring.clear(c.fill);
        EXPECT_EQ(ring.m_nReadIndex, 0u);
        EXPECT_EQ(ring.m_nWriteIndex, c.write);
        EXPECT_EQ(ring.channel(1), std::vector<LONG>(10, 0));
    }
}

TEST_F(AudioBufferTest, ReleaseFreesEverythingOnceAndKeepsIndexes) {
    const auto before = kpool::outstanding(QV::DRV::kPoolTag);
    // Errors left by earlier tests are dropped, so the last check sees only the frees made here.
    kpool::clearErrors();
    {
        AudioBuffer ring;
        ASSERT_TRUE(ring.init(5, 64));
        // Every channel has a block of its own, so five channels take five.
        EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, before.blocks + 5);
        ring.m_nReadIndex = 1, ring.m_nWriteIndex = 2;
        ring.release();
        // The second call, and the end of the ring's scope after it, must find nothing left to
        // free; a repeated free would be recorded as an error.
        ring.release();
        EXPECT_EQ(ring.m_nNumFrames, 0u);
        EXPECT_EQ(ring.m_nReadIndex, 1u);
        EXPECT_EQ(ring.m_nWriteIndex, 2u);
        // The stale indexes promise nothing: no frames to read, no room to write.
        EXPECT_EQ(ring.available(), 0u);
        EXPECT_EQ(ring.room(), 0u);
        EXPECT_TRUE(ring.isFull());
    }
    EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag), before);
    EXPECT_TRUE(kpool::errors().empty());
}

}  // namespace
}  // namespace ringtest
