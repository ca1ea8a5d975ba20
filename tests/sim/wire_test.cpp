// The device-side output parser writing into a caller's room: the same frames, marker errors and
// part frames as appending to a vector, for every format and odd and even channel counts; the
// product's four-channel Korva2 streams against their layout.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "wire/korvawire.h"

namespace {

TEST(DeviceWire, ParsingIntoRoomMatchesAppending) {
    const simwire::Format formats[] = {simwire::Format::Korva0, simwire::Format::Korva2,
                                       simwire::Format::Korva3, simwire::Format::PCM24};
    std::mt19937 rng(2024);
    for (simwire::Format format : formats) {
        for (unsigned channels : {2u, 3u, 4u, 7u, 16u}) {
            SCOPED_TRACE(testing::Message()
                         << "format " << uint32_t(format) << ", " << channels << " channels");
            simwire::OutputParser appending(format, channels), inRoom(format, channels);
            const size_t fb = simwire::frameBytes(format, channels);
            std::vector<uint8_t> stream(40 * fb);
            for (uint8_t& b : stream) b = uint8_t(rng());
            // Packets of whole frames, part frames and nothing, cut anywhere in the stream.
            for (size_t at = 0; at < stream.size();) {
                const size_t n = std::min(stream.size() - at, size_t(rng() % (3 * fb + 1)));
                const std::span<const uint8_t> packet(stream.data() + at, n);
                at += n;
                std::vector<int32_t> appended{-1};
                const auto a = appending.parsePacket(packet, appended);
                std::vector<int32_t> room(inRoom.maxFrames(n) * channels, -1);
                const auto b = inRoom.parsePacket(packet, std::span(room));
                ASSERT_EQ(a.frames, b.frames);
                ASSERT_EQ(a.markerErrors, b.markerErrors);
                ASSERT_EQ(appending.partialFrames(), inRoom.partialFrames());
                ASSERT_EQ(appended.size(), 1 + a.frames * channels);
                ASSERT_TRUE(std::equal(appended.begin() + 1, appended.end(), room.begin()));
            }
        }
    }
}

// Korva2 with four channels, the product's stream, has a parser and writer of its own: checked
// against the layout by definition over packets of every length from none to past three frames,
// so parts of frames at both edges of a packet, packets inside one frame and packets shorter than
// a frame all occur, with marker bytes corrupted here and there and transfers restarting the phase.
TEST(DeviceWire, Korva2FourChannelStreamsFollowTheLayoutAtEveryPacketEdge) {
    constexpr size_t kFrames = 60;
    std::mt19937 rng(7);
    std::vector<int32_t> frames(kFrames * 4);
    for (int32_t& v : frames) v = int32_t(rng() << 8) >> 8;
    // Output rows: channels 0 and 2 high, middle, low byte, markers 0 and 2, then the same for 1, 3.
    auto outputFrame = [&](size_t i, uint8_t* d) {
        const int32_t* f = &frames[i * 4];
        for (unsigned k = 0; k < 2; ++k) {
            for (unsigned half = 0; half < 2; ++half) {
                const uint32_t v = uint32_t(f[2 * k + half]);
                uint8_t* row = d + 8 * half;
                row[k] = uint8_t(v >> 16), row[2 + k] = uint8_t(v >> 8), row[4 + k] = uint8_t(v);
                row[6 + k] = uint8_t(2 * k + half);
            }
        }
    };
    for (size_t maxPacket = 0; maxPacket <= 50; ++maxPacket) {
        SCOPED_TRACE(testing::Message() << "packets up to " << maxPacket << " bytes");
        // One transfer: the stream from the encoder's start phase (row 5) to the end of the frames.
        std::vector<uint8_t> stream(kFrames * 16);
        for (size_t i = 0; i < kFrames; ++i) outputFrame(i, &stream[i * 16]);
        stream.erase(stream.begin(), stream.begin() + 10);
        size_t corrupted = 0;
        for (size_t at = 0; at < stream.size(); ++at) {
            const size_t phase = (at + 10) % 16;
            if ((phase == 6 || phase == 7 || phase == 14 || phase == 15) && rng() % 9 == 0) {
                stream[at] ^= 0x10;
                ++corrupted;
            }
        }
        simwire::OutputParser parser(simwire::Format::Korva2, 4);
        std::vector<int32_t> parsed;
        uint64_t markerErrors = 0;
        for (size_t at = 0; at < stream.size();) {
            const size_t n =
                std::min(stream.size() - at, maxPacket == 0 ? 0 : size_t(rng() % (maxPacket + 1)));
            if (maxPacket == 0) break;
            markerErrors += parser.parsePacket({stream.data() + at, n}, parsed).markerErrors;
            at += n;
        }
        if (maxPacket == 0) continue;
        // The first frame is seen only in part; every later one whole.
        EXPECT_EQ(markerErrors, corrupted);
        EXPECT_EQ(parser.partialFrames(), 1u);
        ASSERT_EQ(parsed.size(), (kFrames - 1) * 4);
        EXPECT_TRUE(std::equal(parsed.begin(), parsed.end(), frames.begin() + 4));

        // Input: packets of whole frames from row 3 (markers 1, 3 then 0, 2), each its own transfer,
        // and the same frames cut anywhere within one transfer.
        simwire::InputWriter writer(simwire::Format::Korva2, 4);
        std::vector<uint8_t> written;
        for (size_t i = 0; i < kFrames;) {
            const size_t n = std::min(kFrames - i, size_t(rng() % (maxPacket / 16 + 2)));
            std::vector<uint8_t> packet(n * 16);
            writer.beginTransfer();
            const auto w = writer.writePacket(packet, {&frames[i * 4], n * 4});
            ASSERT_EQ(w.frames, n);
            written.insert(written.end(), packet.begin(), packet.end());
            i += n;
        }
        std::vector<uint8_t> cut(kFrames * 16);
        writer.reset();
        for (size_t at = 0, i = 0; at < cut.size();) {
            const size_t n = std::min(cut.size() - at, size_t(rng() % (maxPacket + 1)));
            const auto w = writer.writePacket({cut.data() + at, n}, std::span(frames).subspan(i * 4));
            ASSERT_EQ(w.bytes, n);
            at += n;
            i += w.frames;
        }
        for (size_t i = 0; i < kFrames; ++i) {
            const uint8_t* d = &written[i * 16];
            const int32_t* f = &frames[i * 4];
            for (unsigned k = 0; k < 2; ++k) {
                EXPECT_EQ(d[k], 2 * k + 1);
                EXPECT_EQ(d[8 + k], 2 * k);
                for (unsigned half = 0; half < 2; ++half) {
                    const uint32_t v = uint32_t(f[2 * k + 1 - half]);
                    const uint8_t* row = d + 8 * half;
                    EXPECT_EQ(row[2 + k], uint8_t(v >> 16));
                    EXPECT_EQ(row[4 + k], uint8_t(v >> 8));
                    EXPECT_EQ(row[6 + k], uint8_t(v));
                }
            }
        }
        EXPECT_EQ(written, cut);
    }
}

TEST(DeviceWire, ParsingIntoTooLittleRoomIsRefused) {
    simwire::OutputParser parser(simwire::Format::Korva2, 4);
    const std::vector<uint8_t> packet(96);
    std::vector<int32_t> room((parser.maxFrames(packet.size()) - 1) * 4);
    EXPECT_THROW(parser.parsePacket(packet, std::span(room)), std::invalid_argument);
}

}  // namespace
