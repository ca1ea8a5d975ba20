// Enumeration of the simulated interface, its FX2 loader and re-enumeration
// with the identity of a loaded image.
#include <gtest/gtest.h>

#include "container/desctable.h"
#include "container/image.h"
#include "device/korvadevice.h"
#include "fakeport.h"
#include "korva_build_ids.h"
#include "korva_firmware.h"

using namespace korvasim;
using namespace simtest;

namespace {

// A view of the image, not a copy. Tests that change bytes copy it first, and uploadImage()
// patches the serial in its own copy.
std::span<const uint8_t> builtIn() {
    return {reinterpret_cast<const uint8_t*>(korvaBuiltInFirmware()), korvaBuiltInFirmwareSize()};
}

uint16_t le16(const simusb::Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

TEST(DeviceIdentity, BootFirmwareEnumeratesWithOldReleaseAndStreamingSetting) {
    KorvaDevice dev;
    const simusb::Bytes d = dev.deviceDescriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(le16(d, 8), korvaids::kVendorId);
    EXPECT_EQ(le16(d, 10), korvaids::kProductId);
    EXPECT_EQ(le16(d, 12), korvaids::kOldRelease);
    EXPECT_EQ(d[17], 1);  // one configuration

    const simusb::Bytes c = dev.configurationDescriptor(0);
    // The stored total length has to match the real size, or the walk below would end in the wrong
    // place.
    ASSERT_EQ(le16(c, 2), c.size());
    // Walk the descriptors: setting 0 without endpoints, setting 1 with the four pipes.
    std::vector<std::tuple<int, uint8_t, uint8_t, uint16_t>> endpoints;  // setting, address, type, size
    // Endpoint descriptors don't name their setting, so the last interface descriptor seen
    // supplies it; -1 would show an endpoint that came before any interface.
    int setting = -1;
    for (size_t at = 0; at < c.size(); at += c[at]) {
        // Each step is the descriptor's own length byte. A zero there would keep the loop in place
        // forever, so the test stops instead.
        ASSERT_GE(c[at], 2);
        if (c[at + 1] == 0x04) setting = c[at + 3];
        if (c[at + 1] == 0x05) endpoints.emplace_back(setting, c[at + 2], c[at + 3] & 3, le16(c, at + 4));
    }
    // Type 2 is bulk and 1 is isochronous. Comparing the whole list also proves the order and that
    // setting 0 has no endpoints.
    const std::vector<std::tuple<int, uint8_t, uint8_t, uint16_t>> expected = {
        {1, 0x01, 2, 512}, {1, 0x81, 2, 512}, {1, 0x82, 1, 1024}, {1, 0x06, 1, 1024}};
    EXPECT_EQ(endpoints, expected);
    EXPECT_TRUE(dev.configurationDescriptor(1).empty());
}

TEST(DeviceIdentity, SerialStringIsConfigurableCutAt30AndMayBeAbsent) {
    DeviceConfig withSerial;
    withSerial.serial = std::string(40, '7');
    KorvaDevice a(withSerial);
    EXPECT_EQ(stringText(a.stringDescriptor(3, 0x0409)), std::string(30, '7'));
    EXPECT_EQ(a.deviceDescriptor()[16], 3);
    EXPECT_EQ(stringText(a.stringDescriptor(1, 0x0409)), "Korva");
    EXPECT_FALSE(a.stringDescriptor(9, 0x0409));
    // String 0 is the language list: 4 bytes long, type 3, then 0x0409 with the low byte first.
    EXPECT_EQ(*a.stringDescriptor(0, 0), (simusb::Bytes{4, 3, 0x09, 0x04}));

    DeviceConfig noSerial;
    // Without a serial the device descriptor holds index 0, which means no string, and asking for
    // string 3 directly finds nothing either.
    noSerial.serial.reset();
    KorvaDevice b(noSerial);
    EXPECT_EQ(b.deviceDescriptor()[16], 0);
    EXPECT_FALSE(b.stringDescriptor(3, 0x0409));
}

TEST(DeviceLoader, BuiltInImageUploadReenumeratesWithPatchedSerialAndNewRelease) {
    KorvaDevice dev;
    FakePort port(dev);
    selectStreamingSetting(dev);
    uploadImage(dev, builtIn(), "KV7");
    EXPECT_EQ(port.reenumerations, 0);  // the CPU disconnects a moment after it starts
    // The restart is scheduled on the port's clock, so it happens only once time runs; 20000 units
    // are 2 ms.
    port.run(20000);
    EXPECT_EQ(port.reenumerations, 1);

    const simusb::Bytes d = dev.deviceDescriptor();
    EXPECT_EQ(le16(d, 8), korvaids::kVendorId);
    EXPECT_EQ(le16(d, 10), korvaids::kProductId);
    EXPECT_EQ(le16(d, 12), korvaids::kFirmwareVersion);
    // Index 0 would fetch the language list instead of a serial, so the test stops here if the
    // image has none.
    ASSERT_NE(d[16], 0);
    EXPECT_EQ(stringText(dev.stringDescriptor(d[16], 0x0409)), "KV7");
    EXPECT_EQ(stringText(dev.stringDescriptor(d[15], 0x0409)), "Korva USB Audio");
    EXPECT_EQ(dev.loaderCounters().bootFailures, 0u);
    EXPECT_EQ(dev.loaderCounters().refusedWrites, 0u);
    // The new firmware speaks the protocol and reports its release.
    EXPECT_EQ(dev.features()[2] | dev.features()[3] << 8, korvaids::kFirmwareVersion);
}

TEST(DeviceLoader, UnpatchedImageShowsThePlaceholderAndSixteenCharSerialFillsIt) {
    // The first serial writes the placeholder over itself, which equals an unpatched image. The
    // second uses all 16 characters and leaves no zero to end it, so the string has to stop at the
    // field's size.
    for (const std::string& serial : {std::string("SN-XXXXXXXXXXXXX"), std::string("ABCDEFGHIJKLMNOP")}) {
        KorvaDevice dev;
        FakePort port(dev);
        uploadImage(dev, builtIn(), serial);
        port.run(20000);
        EXPECT_EQ(stringText(dev.stringDescriptor(dev.deviceDescriptor()[16], 0x0409)), serial);
    }
}

TEST(DeviceLoader, RefusesRamWritesWhileRunningAndOutsideRam) {
    KorvaDevice dev;
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(vendorWrite(dev, 0x0000, bytes), simusb::ControlResult::Stall);  // boot firmware runs
    const uint8_t reset = 1;
    ASSERT_EQ(vendorWrite(dev, 0xE600, {&reset, 1}), simusb::ControlResult::Ack);
    // RAM ends at 0x4000. Four bytes at 0x3FFE would reach 0x4002 and are refused, while four at
    // 0x3FFC end exactly at the limit and are taken.
    EXPECT_EQ(vendorWrite(dev, 0x3FFE, bytes), simusb::ControlResult::Stall);  // runs past 16 KB
    EXPECT_EQ(vendorWrite(dev, 0x8000, bytes), simusb::ControlResult::Stall);
    EXPECT_EQ(vendorWrite(dev, 0xE600, bytes), simusb::ControlResult::Stall);  // register takes one byte
    EXPECT_EQ(vendorWrite(dev, 0x3FFC, bytes), simusb::ControlResult::Ack);
    EXPECT_EQ(dev.ram()[0x3FFF], 4);
    // The four stalled writes above, including the one to the register; the accepted ones don't
    // count.
    EXPECT_EQ(dev.loaderCounters().refusedWrites, 4u);
    // Anything but the load request, and a read past RAM, stall.
    simusb::Bytes in;
    EXPECT_EQ(dev.controlRequest({0x40, 0xA1, 0, 0, 0}, {}, in), simusb::ControlResult::Stall);
    EXPECT_EQ(dev.controlRequest({0xC0, 0xA0, 0x3FF0, 0, 0x20}, {}, in), simusb::ControlResult::Stall);
    // Reads back the bytes written to the end of RAM above, while the CPU is still in reset.
    EXPECT_EQ(dev.controlRequest({0xC0, 0xA0, 0x3FFC, 0, 4}, {}, in), simusb::ControlResult::Ack);
    EXPECT_EQ(in, (simusb::Bytes{1, 2, 3, 4}));
}

// A broken image leaves the device with the identity it had; nothing crashes.
TEST(DeviceLoader, MalformedOrTruncatedImageKeepsTheOldState) {
    const std::vector<uint8_t> good(builtIn().begin(), builtIn().end());
    const korvafw::ImageInfo info = korvafw::inspectImage(good);
    ASSERT_TRUE(info.ok);
    const korvafw::LoadRecord table = info.records.back();
    // The cases below poke at fixed places in this record, so they only mean something if the last
    // record really is the descriptor table.
    ASSERT_EQ(table.address, korvafw::kDescTableAddress);

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    // table.offset is the record's 4-byte header, so the table starts at + 4. Its own header takes
    // 8 bytes and the device descriptor 18, which puts the first string's length at 4 + 26.
    const std::vector<Case> cases = {
        {"table signature", [&](auto& img) { img[table.offset + 4] ^= 0xFF; }},
        {"device descriptor byte", [&](auto& img) { img[table.offset + 4 + 8 + 8] ^= 0x01; }},
        {"table length", [&](auto& img) { img[table.offset + 4 + 6] = 0xFF; }},
        {"string length", [&](auto& img) { img[table.offset + 4 + 26] = 0xF0; }},
        {"table cut in half",
         [&](auto& img) {
             // Rewrites the record's big-endian length: 120 becomes 0, 60. The uploader then takes
             // the bytes after the first half for the next record's header.
             img[table.offset] = 0;
             img[table.offset + 1] = static_cast<uint8_t>(table.length / 2);
         }},
        {"no table record", [&](auto& img) { img[table.offset + 2] = 0x10; }},  // loaded to 0x1000 instead
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> img = good;
        c.spoil(img);
        KorvaDevice dev;
        FakePort port(dev);
        uploadImage(dev, img, "KV1");
        port.run(20000);
        EXPECT_EQ(port.reenumerations, 0);
        // The failed start is counted once and the CPU runs again, but on the boot firmware, so
        // the host sees no disconnect and the old release stays.
        EXPECT_EQ(dev.loaderCounters().bootFailures, 1u);
        EXPECT_TRUE(dev.cpuRunning());
        EXPECT_FALSE(dev.runsLoadedFirmware());
        EXPECT_EQ(le16(dev.deviceDescriptor(), 12), korvaids::kOldRelease);
    }
}

TEST(DeviceLoader, PowerCycleReturnsToTheBootFirmware) {
    KorvaDevice dev;
    FakePort port(dev);
    uploadImage(dev, builtIn(), "KV1");
    port.run(20000);
    ASSERT_TRUE(dev.runsLoadedFirmware());
    dev.powerCycle();
    // One re-enumeration came from the upload and one from the power cycle, which needs no time to
    // run on the port.
    EXPECT_EQ(port.reenumerations, 2);
    EXPECT_EQ(le16(dev.deviceDescriptor(), 12), korvaids::kOldRelease);
    EXPECT_EQ(dev.ram()[0], 0);
}

}  // namespace
