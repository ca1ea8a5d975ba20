// Whatever bytes the host sends, the device model stays within its buffers
// and keeps answering: random messages, loader requests, RAM images and
// isochronous packets (run under the sanitizers to catch what is not seen).
#include <gtest/gtest.h>

#include <random>

#include "device/korvadevice.h"
#include "fakeport.h"

using namespace korvasim;
using namespace simtest;

namespace {

std::vector<uint8_t> randomBytes(std::mt19937& rng, size_t maxSize) {
    std::vector<uint8_t> b(std::uniform_int_distribution<size_t>(0, maxSize)(rng));
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

TEST(HostileInput, RandomTrafficNeverBreaksTheDevice) {
    std::mt19937 rng(12345);
    KorvaDevice dev;
    FakePort port(dev);
    selectStreamingSetting(dev);
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> m = randomBytes(rng, 80);
        if (!m.empty()) m[0] = static_cast<uint8_t>(m[0] % 24);  // mostly commands the device knows
        dev.bulkOut(0x01, m);
        if (i % 16 == 0) {
            // Loader requests anywhere in the address space, either direction.
            simusb::SetupPacket s{static_cast<uint8_t>(rng() & 1 ? 0x40 : 0xC0), 0xA0,
                                  static_cast<uint16_t>(rng()), 0, static_cast<uint16_t>(rng() % 80)};
            std::vector<uint8_t> data = randomBytes(rng, 64);
            simusb::Bytes in;
            (void)dev.controlRequest(s, data, in);
            EXPECT_LE(in.size(), s.wLength);
        }
        const uint64_t uf = static_cast<uint64_t>(i);
        std::vector<uint8_t> packet(1024);
        EXPECT_LE(dev.isoIn(0x82, static_cast<uint32_t>(uf / 8), uf % 8, packet), 1024u);
        dev.isoOut(0x06, static_cast<uint32_t>(uf / 8), uf % 8, randomBytes(rng, 1100));
        port.run(1250);
        for (const simusb::Bytes& p : port.take()) EXPECT_LE(p.size(), KorvaDevice::kBulkPacketSize);
    }
    // Still a working device afterwards.
    const uint8_t run = 0;
    (void)vendorWrite(dev, 0xE600, {&run, 1});
    selectStreamingSetting(dev);
    dev.bulkOut(0x01, simusb::Bytes{0x01});
    port.run(100000);
    EXPECT_EQ(port.take().back().size(), 15u);
    EXPECT_GT(dev.controlCounters().malformed + dev.controlCounters().unknown, 0u);
}

TEST(HostileInput, RandomRamImagesNeverStartAnIdentity) {
    std::mt19937 rng(777);
    for (int i = 0; i < 300; ++i) {
        KorvaDevice dev;
        FakePort port(dev);
        const uint8_t reset = 1, run = 0;
        (void)vendorWrite(dev, 0xE600, {&reset, 1});
        // A table signature with random contents, so the checks behind it are exercised.
        std::vector<uint8_t> table = randomBytes(rng, 1024);
        if (table.size() >= 8) {
            table[0] = 'K', table[1] = 'V', table[2] = 'D', table[3] = 'T', table[4] = 1;
            table[5] = static_cast<uint8_t>(table[5] % 18);
        }
        for (size_t at = 0; at < table.size(); at += 16) {
            (void)vendorWrite(dev, static_cast<uint16_t>(0x3C00 + at),
                              {table.data() + at, std::min<size_t>(16, table.size() - at)});
        }
        (void)vendorWrite(dev, 0xE600, {&run, 1});
        port.run(20000);
        if (dev.runsLoadedFirmware()) {
            // Accepted only with a consistent table; what it presents stays well formed.
            const simusb::Bytes d = dev.deviceDescriptor();
            EXPECT_EQ(d.size(), 18u);
            for (uint8_t index = 0; index < 20; ++index) {
                auto s = dev.stringDescriptor(index, 0x0409);
                if (s) {
                    EXPECT_EQ((*s)[0], s->size());
                }
            }
        } else {
            EXPECT_EQ(dev.loaderCounters().bootFailures, 1u);
        }
    }
}

}  // namespace
