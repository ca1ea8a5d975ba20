// Korva2 with four channels byte for byte: the output frame from phase 10, the input frame from
// phase 6 with its checked markers, and the silence of one packet.
#include "codec_fixture.h"

namespace codectest {
namespace {

constexpr int32_t s0 = int32_t(0xFFA1B2C3), s1 = 0x123456, s2 = 0x7F0081, s3 = -2;
const int32_t kFrame[4] = {s0, s1, s2, s3};
const int32_t kFrame2[4] = {0x010203, 0x040506, 0x070809, 0x0A0B0C};

uint8_t b(int32_t s, int n) {
    return uint8_t(uint32_t(s) >> (8 * n));
}

// The frame by phase 0..15 as the worked example writes it.
std::vector<uint8_t> outputFrame(const int32_t* f) {
    return {b(f[0], 2), b(f[2], 2), b(f[0], 1), b(f[2], 1), b(f[0], 0), b(f[2], 0), 0x00, 0x02,
            b(f[1], 2), b(f[3], 2), b(f[1], 1), b(f[3], 1), b(f[1], 0), b(f[3], 0), 0x01, 0x03};
}

TEST(Korva2WorkedExample, OutputTransferBeginsAtPhase10) {
    Ring ring(4, 8);
    ring.push(kFrame);
    ring.push(kFrame2);
    Transfer t(1, 22);
    t.setOutputPackets({22});
    ASSERT_TRUE(USBAudioFormat::encodeKorva2(4, t.view(), ring));
    std::vector<uint8_t> expected;
    auto first = outputFrame(kFrame);
    auto second = outputFrame(kFrame2);
    expected.insert(expected.end(), first.begin() + 10, first.end());
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(t.bytes(), expected);
    EXPECT_EQ(ring.m_nReadIndex, 2u);
}

TEST(Korva2WorkedExample, InputTransferBeginsAtPhase6) {
    const std::vector<uint8_t> wire = {0x01,     0x03,     b(s1, 2), b(s3, 2), b(s1, 1), b(s3, 1),
                                       b(s1, 0), b(s3, 0), 0x00,     0x02,     b(s0, 2), b(s2, 2),
                                       b(s0, 1), b(s2, 1), b(s0, 0), b(s2, 0)};
    Transfer t(1, 16);
    std::memcpy(t.data(), wire.data(), wire.size());
    t.packet(0) = {0, 16, 0};
    Ring ring(4, 8);
    ASSERT_TRUE(USBAudioFormat::decodeKorva2(4, t.view(), ring, nullptr));
    EXPECT_EQ(ring.m_nWriteIndex, 1u);
    EXPECT_EQ(ring.frame(0), std::vector<int32_t>(kFrame, kFrame + 4));
}

TEST(Korva2WorkedExample, SilenceOfOnePacket) {
    Transfer t(2, 48);
    std::memset(t.data(), 0x5A, t.size());
    t.packet(0) = {0, 32, 0};
    t.packet(1) = {32, 0, 0};  // no bytes, so no markers
    USBAudioFormat::fillSilence(QV::DRV::eWireFormatKorva2, 4, t.view());
    std::vector<uint8_t> expected(48, 0);
    for (size_t at : {4, 20}) expected[at] = 1, expected[at + 1] = 3;
    for (size_t at : {12, 28}) expected[at] = 0, expected[at + 1] = 2;
    EXPECT_EQ(t.bytes(), expected);
}

}  // namespace
}  // namespace codectest

namespace codectest {
namespace {

// Korva0 with two channels (h = 1): rows e.b2 e.b1 e.b0 o.b2 o.b1 o.b0. Output transfers start at
// row 4; input transfers start at row 2, which completes the frame the last transfer left open.
TEST(Korva0ByteLayout, OutputFromRow4AndInputFromRow2) {
    const int32_t f0[2] = {0x112233, 0x445566}, f1[2] = {-0x010203, 0x7A7B7C};
    Ring out(2, 8);
    out.push(f0);
    out.push(f1);
    out.push(f0);
    Transfer t(1, 8);
    t.setOutputPackets({8});
    ASSERT_TRUE(USBAudioFormat::encodeKorva0(2, t.view(), out));
    EXPECT_EQ(t.bytes(), (std::vector<uint8_t>{0x55, 0x66, 0xFE, 0xFD, 0xFD, 0x7A, 0x7B, 0x7C}));
    EXPECT_EQ(out.m_nReadIndex, 2u);

    Ring in(2, 8);
    in.clear(0);
    Transfer first(1, 6), second(1, 7);
    const std::vector<uint8_t> a = {0x00, 0x44, 0x55, 0x66, 0x11, 0x22};  // open row, f0 without its last row
    const std::vector<uint8_t> b = {0x33, 0x7A, 0x7B, 0x7C, 0xFE, 0xFD, 0xFD};  // f0's last row, then f1
    std::memcpy(first.data(), a.data(), a.size());
    std::memcpy(second.data(), b.data(), b.size());
    first.packet(0) = {0, 6, 0};
    second.packet(0) = {0, 7, 0};
    ASSERT_TRUE(USBAudioFormat::decodeKorva0(2, first.view(), in));
    ASSERT_TRUE(USBAudioFormat::decodeKorva0(2, second.view(), in));
    EXPECT_EQ(in.readable(), (std::vector<int32_t>{0, 0, 0x112233, 0x445566, -0x010203, 0x7A7B7C}));
}

}  // namespace
}  // namespace codectest
