// Damaged firmware containers and HEX files: the checks refuse them with an
// offset or line inside the file and never read outside it.
#include <gtest/gtest.h>

#include <random>

#include "container/ihex.h"
#include "container/image.h"

namespace {

TEST(HostileFiles, DamagedContainersAreRefusedInsideTheFile) {
    std::string error;
    const std::vector<uint8_t> good = korvafw::buildImage(
        {1, 2, 3}, {{0x0000, std::vector<uint8_t>(40, 7)}, {0x3C00, std::vector<uint8_t>(30, 9)}}, error);
    ASSERT_FALSE(good.empty());
    // A fixed seed makes the 5000 damaged images the same on each run, so a failure can be
    // repeated.
    std::mt19937 rng(99);
    int refused = 0;
    for (int i = 0; i < 5000; ++i) {
        std::vector<uint8_t> img = good;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) img[rng() % img.size()] = static_cast<uint8_t>(rng());
        // About one image in four is also cut, to a length from 0 up to its full size, so the
        // empty file is among the possible inputs.
        if (rng() % 4 == 0) img.resize(rng() % (img.size() + 1));
        // Exact-size copy, so the sanitizers see any read past the end.
        const std::vector<uint8_t> exact(img.begin(), img.end());
        const korvafw::ImageInfo info = korvafw::inspectImage(exact);
        if (!info.ok) {
            ++refused;
            // The offset may equal the size, which is where a file that ends too early runs out.
            EXPECT_LE(info.errorOffset, exact.size());
            EXPECT_FALSE(info.error.empty());
            continue;
        }
        // Damage that only touches data bytes can leave a valid image, so accepted ones are
        // checked too: the 4-byte header and data of a record end before the end record, and the
        // load stays within 64 KiB.
        for (const korvafw::LoadRecord& r : info.records) {
            EXPECT_LE(r.offset + 4 + r.length, info.endRecordOffset);
            EXPECT_LE(uint32_t{r.address} + r.length, 0x10000u);
        }
    }
    // Guards against a checker that accepts everything, which would pass the loop.
    EXPECT_GT(refused, 0);
}

TEST(HostileFiles, DamagedHexTextIsRefusedWithItsLine) {
    const std::string good = korvafw::writeIntelHex({{0x0100, std::vector<uint8_t>(100, 0x5A)}});
    std::mt19937 rng(5);
    const std::string alphabet = "0123456789ABCDEF:\n\rxZ ";
    for (int i = 0; i < 5000; ++i) {
        std::string text = good;
        text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
        if (rng() % 3 == 0) text.resize(rng() % text.size());
        // Counted after the damage, since a replaced character can add or remove a line break.
        const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
        const korvafw::HexResult r = korvafw::parseIntelHex(text);
        if (!r.ok) {
            EXPECT_GE(r.errorLine, 1u);
            EXPECT_LE(r.errorLine, lines);
        }
    }
}

}  // namespace
