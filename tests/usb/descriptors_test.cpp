// Configuration blocks from a device are parsed only as far as their lengths hold: malformed
// blocks are refused with a reason instead of being read past their end (or looped on).
#include <gtest/gtest.h>

#include "control/usbdescriptors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Configuration header + interface (setting 0, two endpoints) + bulk 0x81 + iso 0x02 (2 x 1024).
Bytes good() {
    return {9, 2, 32, 0, 1,    1,    0,    0x80, 50, 9, 4, 0,    0,    2,    0xFF, 0,
            0, 0, 7,  5, 0x81, 0x02, 0x00, 0x02, 0,  7, 5, 0x02, 0x01, 0x00, 0x14, 1};
}

TEST(Descriptors, AWellFormedBlockGivesItsSettingsAndEndpoints) {
    simusb::host::ConfigInfo info;
    std::string why;
    Bytes bytes = good();
    bytes.push_back(0xEE);  // past wTotalLength: ignored
    ASSERT_TRUE(simusb::host::parseConfiguration(bytes, info, why)) << why;
    EXPECT_EQ(info.raw.size(), 32u);
    ASSERT_EQ(info.interfaces.size(), 1u);
    ASSERT_EQ(info.interfaces[0].settings.size(), 1u);
    const auto& eps = info.interfaces[0].settings[0].endpoints;
    ASSERT_EQ(eps.size(), 2u);
    EXPECT_EQ(eps[0].bytesPerInterval(), 512u);
    EXPECT_EQ(eps[1].bytesPerInterval(), 3u * 1024);  // two extra transactions per microframe
}

TEST(Descriptors, MalformedBlocksAreRefused) {
    struct Case {
        const char* name;
        size_t at;  // byte to change, or SIZE_MAX to cut the block
        uint8_t value;
    };
    const Case cases[] = {
        {"a descriptor of length 0 (would never advance)", 9, 0},
        {"a descriptor of length 1", 18, 1},
        {"an endpoint running past wTotalLength", 25, 9},
        {"wTotalLength above the bytes sent", 2, 40},
        {"wTotalLength below the header", 2, 5},
        {"an interface descriptor of 8 bytes", 9, 8},
        {"an endpoint descriptor of 6 bytes", 18, 6},
        {"endpoint 0 in a setting", 20, 0x80},
        {"one address twice in a setting", 27, 0x81},
        {"not a configuration descriptor", 1, 4},
        {"cut short", SIZE_MAX, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good();
        if (c.at == SIZE_MAX)
            bytes.resize(8);
        else
            bytes[c.at] = c.value;
        simusb::host::ConfigInfo info;
        std::string why;
        EXPECT_FALSE(simusb::host::parseConfiguration(bytes, info, why));
        EXPECT_FALSE(why.empty());
    }
}

}  // namespace
