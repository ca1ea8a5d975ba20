// Taking one output block from a client's shared area into a ring: room checks (wrapping or not),
// block selection, masked channels and channels the area does not have.
#include "ring_fixture.h"

namespace ringtest {
namespace {

using CopyFromOutput = Messages;

// Input channels come first in each block, so a nonzero kI makes the copy skip them. The area
// fills them with -1, which no output sample equals.
constexpr ULONG kI = 3, kO = 2;

TEST_F(CopyFromOutput, RefusesBlocksWithoutRoomAndCopiesNothing) {
    struct Case {
        const char* name;
        ULONG frames, write, read, F;
        const char* message;  // null: copied
    };
    // One slot stays empty to tell full from empty, so capacity is frames - 1. With 10 frames,
    // write 8 and read 3, 5 frames are unread and 9 - 5 = 4 fit: a block of 6 is refused, one of 4
    // taken.
    const Case cases[] = {
        {"block as long as the ring", 8, 0, 0, 8,
         "QV::DRV::AudioBuffer::copyFromOutput: output buffer too large! (capacity: 7, needed: 8)\n"},
        {"wrapping part reaches the read index", 10, 8, 3, 6,
         "QV::DRV::AudioBuffer::copyFromOutput: output buffer overrun! (capacity: 9, available: 4, needed: "
         "6)\n"},
        {"non-wrapping block over unread frames", 10, 2, 5, 3,
         "QV::DRV::AudioBuffer::copyFromOutput: output buffer overrun! (capacity: 9, available: 2, needed: "
         "3)\n"},
        {"wrapping block with the read index just ahead", 10, 8, 9, 3,
         "QV::DRV::AudioBuffer::copyFromOutput: output buffer overrun! (capacity: 9, available: 0, needed: "
         "3)\n"},
        {"exactly the room, wrapping", 10, 8, 3, 4, nullptr},
        {"exactly the room, not wrapping", 10, 2, 5, 2, nullptr},
        {"empty ring, all but one frame", 10, 4, 4, 9, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each case has to drop the messages of the one
        // before.
        kdebug::clear();
        SharedArea area(c.F, kI, kO);
        Ring ring(2, c.frames);
        ring.pattern();
        ring.m_nWriteIndex = c.write, ring.m_nReadIndex = c.read;
        // This counts unread frames, while "available" in the overrun message is the free room.
        const ULONG unread = ring.available();
        const auto before = ring.unread(0, unread);
        ring.copyFromOutput(&area.header(), 1, c.F, kI, kO);
        EXPECT_EQ(text(), c.message ? c.message : "");
        EXPECT_EQ(ring.m_nReadIndex, c.read);
        EXPECT_EQ(ring.unread(0, unread), before);  // unread frames are never overwritten
        if (c.message) {
            EXPECT_EQ(ring.m_nWriteIndex, c.write);
        } else {
            // Write 8 plus 4 frames in a ring of 10 gives 2, one short of the read index 3.
            EXPECT_EQ(ring.m_nWriteIndex, (c.write + c.F) % c.frames);
            for (ULONG f = 0; f < c.F; ++f)
                EXPECT_EQ(ring.channel(1)[(c.write + f) % c.frames], SharedArea::value(1, 1, f));
        }
    }
}

TEST_F(CopyFromOutput, TakesBlockModFourAndSilencesMaskedChannels) {
    const ULONG F = 4;
    SharedArea area(F, kI, 3);
    area.header().m_nOutputChannelMask = 0b101;  // channel 1 plays silence
    Ring ring(4, 16);
    ring.pattern();
    // Equal indexes mean an empty ring. Starting at 14 of 16, the 4 frames land in slots 14, 15, 0
    // and 1.
    ring.m_nWriteIndex = ring.m_nReadIndex = 14;
    ring.copyFromOutput(&area.header(), 6, F, kI, 3);  // block 2
    EXPECT_EQ(ring.m_nWriteIndex, 2u);
    for (ULONG f = 0; f < F; ++f) {
        const ULONG i = (14 + f) % 16;
        EXPECT_EQ(ring.channel(0)[i], SharedArea::value(2, 0, f));
        // pattern() left 1000 + i here, so zero shows that silence is written, not that the
        // channel is skipped.
        EXPECT_EQ(ring.channel(1)[i], 0);
        EXPECT_EQ(ring.channel(2)[i], SharedArea::value(2, 2, f));
        EXPECT_EQ(ring.channel(3)[i], LONG(3000 + i));  // beyond O: kept
    }
    EXPECT_EQ(text(), "");
}

TEST_F(CopyFromOutput, OutputChannelsBeyondTheRingAreNotRead) {
    const ULONG F = 3;
    // Four output channels against a ring of two, and no input channels, so outputs start each
    // block.
    SharedArea area(F, 0, 4);
    area.header().m_nOutputChannelMask = 1u << 3;  // only a channel the ring lacks
    Ring ring(2, 8);
    ring.pattern();
    ring.copyFromOutput(&area.header(), 0, F, 0, 4);
    // Mask bits 0 and 1 are clear, so both ring channels get zeros over the pattern.
    EXPECT_EQ(ring.unread(0, 3), std::vector<LONG>(3, 0));
    EXPECT_EQ(ring.unread(1, 3), std::vector<LONG>(3, 0));
}

}  // namespace
}  // namespace ringtest
