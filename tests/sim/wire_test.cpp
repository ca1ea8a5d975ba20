// The device-side output parser writing into a caller's room: the same frames, marker errors and
// part frames as appending to a vector, for every format and odd and even channel counts.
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

TEST(DeviceWire, ParsingIntoTooLittleRoomIsRefused) {
    simwire::OutputParser parser(simwire::Format::Korva2, 4);
    const std::vector<uint8_t> packet(96);
    std::vector<int32_t> room((parser.maxFrames(packet.size()) - 1) * 4);
    EXPECT_THROW(parser.parsePacket(packet, std::span(room)), std::invalid_argument);
}

}  // namespace
