// korva firmware build and inspect, and the HEX reader behind them.
#include <gtest/gtest.h>

#include <map>

#include "container/desctable.h"
#include "container/ihex.h"
#include "container/image.h"
#include "korva_build_ids.h"
#include "runtool.h"

using namespace tooltest;

namespace {

// The step of 7 makes neighbouring bytes differ, so a byte that is dropped or shifted shows up in
// a comparison. Values wrap at 256 and the sequence repeats after 256 bytes: pattern(3, 1) is 1,
// 8, 15, and the byte at index 256 equals the seed again.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

// A descriptor table as the firmware carries it at 0x3C00.
std::vector<uint8_t> descTable() {
    // The three numbers are the vendor, product and release that the round-trip test also passes
    // to "firmware build", so the container header and the table agree. The serial text is the
    // 16-character placeholder that "firmware inspect" looks for.
    korvafw::TableSource src{0x1234, 0x5678, 0x0142, "Maker", "Product", "SN-XXXXXXXXXXXXX"};
    return korvafw::buildDescTable(src).value();
}

// GoogleTest constructs a new fixture object for each test, so each test gets its own folder and
// names such as fw.bin can be reused without one test seeing another's files.
class FirmwareTool : public ::testing::Test {
  protected:
    TempDir dir;
};

// Builds a container from a generated HEX file, checks the text of "firmware inspect", then parses
// the container directly and compares the memory it would load with the segments it started from.
TEST_F(FirmwareTool, BuildThenInspectRoundTripsAHexFile) {
    // One record longer than the load format allows, to be split 1023 + 1023 + 454, and a
    // descriptor table in the top kilobyte; the extension's case does not matter.
    const std::vector<korvafw::Segment> segments = {
        {0x0000, pattern(3, 1)}, {0x0100, pattern(2500, 2)}, {korvafw::kDescTableAddress, descTable()}};
    writeText(dir.file("fw.HEX"), korvafw::writeIntelHex(segments));

    const ToolRun b = runKorva("firmware build " + dir.file("fw.HEX") + " -o " + dir.file("fw.bin") +
                               " --vendor-id 0x1234 --product-id 0x5678 --version 0x0142");
    ASSERT_EQ(b.status, 0) << b.out;
    // The size adds up as 16 header + 8 boot header + 5 record headers of 4 + 3 + 2500 + 94 table
    // bytes + 5 for the end record = 2646. The whole output is compared, and it includes standard
    // error, so an added warning would fail here.
    EXPECT_EQ(b.out, dir.file("fw.bin") + ": 2646 bytes, 3 load segments, release 0142 for 1234:5678\n")
        << "no warning: the table is there";

    const ToolRun i = runKorva("firmware inspect " + dir.file("fw.bin"));
    ASSERT_EQ(i.status, 0) << i.out;
    // Three segments become five records because the 2500-byte one is split in three. Each piece
    // starts where the last ended: 0x0100 + 1023 = 0x04FF, and 0x04FF + 1023 = 0x08FE.
    for (const char* line :
         {"vendor id: 0x1234", "product id: 0x5678", "version: 0x0142", "load records: 5",
          "address 0x0000 length 3", "address 0x0100 length 1023", "address 0x04FF length 1023",
          "address 0x08FE length 454", "address 0x3C00 length", "80 01 E6 00 00",
          "serial placeholder: present", "descriptor table: vendor 0x1234 product 0x5678 release 0x0142"}) {
        EXPECT_NE(i.out.find(line), std::string::npos) << line << "\n" << i.out;
    }

    // The records carry exactly the HEX file's bytes.
    const std::vector<uint8_t> image = readBytes(dir.file("fw.bin"));
    const korvafw::ImageInfo info = korvafw::inspectImage(image);
    ASSERT_TRUE(info.ok);
    // Both maps are keyed by device address, so where the records were split does not matter; only
    // the final memory contents are compared. A missing, extra or misplaced byte makes the maps
    // differ.
    std::map<uint32_t, uint8_t> loaded, expected;
    for (const auto& r : info.records) {
        auto data = korvafw::recordData(image, r);
        for (size_t k = 0; k < data.size(); ++k) loaded[r.address + static_cast<uint32_t>(k)] = data[k];
    }
    for (const auto& s : segments)
        for (size_t k = 0; k < s.data.size(); ++k) expected[s.address + static_cast<uint32_t>(k)] = s.data[k];
    EXPECT_EQ(loaded, expected);
}

// The expected identity comes from the constants in korva_build_ids.h, so a new release number
// needs no change here. The image path is joined to the command at compile time, which requires
// KORVA_BUILTIN_IMAGE to be a string literal.
TEST_F(FirmwareTool, InspectShowsTheIdentityOfTheBuiltInImage) {
    const ToolRun i = runKorva("firmware inspect " KORVA_BUILTIN_IMAGE);
    ASSERT_EQ(i.status, 0) << i.out;
    char identity[96];
    std::snprintf(identity, sizeof identity, "descriptor table: vendor 0x%04X product 0x%04X release 0x%04X",
                  korvaids::kVendorId, korvaids::kProductId, korvaids::kFirmwareVersion);
    // The cast is needed because a braced list in a range-for must deduce one element type; the
    // char array would decay to char* while the literals give const char*.
    for (const char* line : {static_cast<const char*>(identity), "serial placeholder: present",
                             "string 3: \"SN-XXXXXXXXXXXXX\"", "address 0x3C00"}) {
        EXPECT_NE(i.out.find(line), std::string::npos) << line << "\n" << i.out;
    }
}

// A raw binary has no addresses of its own, so --address supplies the load address. The
// placeholder sits at an arbitrary place in the data, which shows that it is found by searching
// and not through a descriptor table.
TEST_F(FirmwareTool, BinaryInputLoadsAtItsAddressAndPlaceholderIsFound) {
    std::vector<uint8_t> bin = pattern(40, 9);
    // Each character is followed by a zero byte, the UTF-16LE form USB string descriptors use. The
    // 16 characters take 32 bytes, which with the 40 before them gives the length 72 checked
    // below.
    for (char c : std::string("SN-XXXXXXXXXXXXX")) {
        bin.push_back(static_cast<uint8_t>(c));
        bin.push_back(0);
    }
    writeBytes(dir.file("fw.img"), bin);
    const ToolRun b =
        runKorva("firmware build " + dir.file("fw.img") + " --address 0x0200 -o " + dir.file("fw.bin"));
    ASSERT_EQ(b.status, 0) << b.out;
    // It loads, but without a descriptor table the device would keep its old identity.
    EXPECT_NE(b.out.find("warning: " + dir.file("fw.img") + ": no descriptor table at 0x3C00"),
              std::string::npos)
        << b.out;
    const ToolRun i = runKorva("firmware inspect " + dir.file("fw.bin"));
    EXPECT_NE(i.out.find("address 0x0200 length 72"), std::string::npos) << i.out;
    // Header 16, boot header 8, record header 4, then 40 bytes before the text.
    EXPECT_NE(i.out.find("serial placeholder: present at offset 0x0044"), std::string::npos) << i.out;
}

// An output that replaced the path it was given would turn the link into a regular file and leave
// old.bin as it was. The test therefore checks both that the link is still a link and that its
// target now holds a valid container.
TEST_F(FirmwareTool, AnOutputThroughALinkReplacesTheFileItNames) {
    writeText(dir.file("fw.hex"), korvafw::writeIntelHex({{0x0000, pattern(8, 0)}}));
    writeText(dir.file("old.bin"), "old");
    std::filesystem::create_symlink(dir.file("old.bin"), dir.file("link.bin"));
    ASSERT_EQ(runKorva("firmware build " + dir.file("fw.hex") + " -o " + dir.file("link.bin")).status, 0);
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.bin")));
    EXPECT_TRUE(korvafw::inspectImage(readBytes(dir.file("old.bin"))).ok);
}

TEST_F(FirmwareTool, FailuresNameTheFileAndTheProblem) {
    writeText(dir.file("badsum.hex"), ":0300000002008000\n:00000001FF\n");
    // The type 04 record sets the upper address half to 1, which puts the data byte at 0x10000.
    // The checksums are correct, so the address is the only thing to refuse.
    writeText(dir.file("high.hex"), ":020000040001F9\n:0100000000FF\n:00000001FF\n");
    writeBytes(dir.file("code.img"), pattern(8, 0));
    writeText(dir.file("empty.hex"), ":00000001FF\n");
    // The second segment starts at the first address past the device's RAM, which ends at 0x3FFF.
    writeText(dir.file("above.hex"),
              korvafw::writeIntelHex({{0x0000, pattern(8, 0)}, {0x4000, pattern(4, 0)}}));
    // The data runs from 0x3B00 to 0x3CFF and so covers the table address 0x3C00 with pattern
    // bytes. That is an invalid table, a different case from having no table, which only brings a
    // warning.
    writeText(dir.file("ontable.hex"), korvafw::writeIntelHex({{0x3B00, pattern(0x200, 0)}}));
    const std::string input = korvafw::writeIntelHex({{0x0000, pattern(8, 0)}});
    writeText(dir.file("same.hex"), input);
    std::filesystem::create_directory(dir.file("folder"));

    std::vector<uint8_t> good;
    {
        std::string error;
        // The layout the offsets below rely on: header 0x00-0x0F, boot header 0x10-0x17, record
        // header 0x18-0x1B, 20 data bytes 0x1C-0x2F, end record 0x30-0x34, 53 bytes in all.
        // Changing the data length moves the expected offsets of the end record and of trailing
        // bytes.
        good = korvafw::buildImage({1, 2, 3}, {{0x0000, pattern(20, 0)}}, error);
    }
    // Spoils a fresh copy of the good image, so each file has just one defect, and returns the
    // path for use in a command line.
    auto variant = [&](const std::string& name, auto spoil) {
        std::vector<uint8_t> b = good;
        spoil(b);
        writeBytes(dir.file(name), b);
        return dir.file(name);
    };
    const std::string truncated = variant("trunc.bin", [](auto& b) { b.resize(b.size() - 3); });
    const std::string trailing = variant("trail.bin", [](auto& b) { b.push_back(0); });
    // The changed byte is the last one, at 0x34, but the error is expected at 0x30, where the end
    // record starts.
    const std::string noEnd = variant("noend.bin", [](auto& b) { b.back() = 1; });
    const std::string notC2 = variant("notc2.bin", [](auto& b) { b[16] = 0xC0; });
    // Index 25 is the low byte of the record's big-endian length. Only 25 bytes follow the record
    // header, so a length of 40 runs past the end of the file.
    const std::string overrun =
        variant("overrun.bin", [](auto& b) { b[16 + 9] = 40; });  // record length 40 > 20
    // Index 24 is the high byte of the length, and its top bit marks an end record. The first data
    // record thus claims to be the end while more bytes follow.
    const std::string early = variant("early.bin", [](auto& b) { b[16 + 8] = 0x80; });

    struct Case {
        std::string args;
        std::string file;
        std::string problem;
    };
    // All the builds that could create a file name the same o.bin, so one check after the loop
    // covers them. In the --address 0xFFFC case, 8 bytes would end at 0x10004, past the 16-bit
    // address space.
    const std::vector<Case> cases = {
        {"firmware build " + dir.file("none.hex") + " -o " + dir.file("o.bin"), "none.hex", "cannot open"},
        {"firmware build " + dir.file("badsum.hex") + " -o " + dir.file("o.bin"), "badsum.hex",
         "line 1: checksum"},
        {"firmware build " + dir.file("high.hex") + " -o " + dir.file("o.bin"), "high.hex", "16-bit address"},
        {"firmware build " + dir.file("code.img") + " -o " + dir.file("o.bin"), "code.img",
         "needs --address"},
        {"firmware build " + dir.file("code.img") + " --address 0xFFFC -o " + dir.file("o.bin"), "code.img",
         "does not fit"},
        {"firmware build " + dir.file("folder") + " -o " + dir.file("o.bin"), "folder", "is a folder"},
        {"firmware build " + dir.file("same.hex") + " -o " + dir.file("same.hex"), "same.hex",
         "is also an input"},
        {"firmware build " + dir.file("code.img") + " --address 0 -o " + dir.file("folder"), "folder",
         "is a folder"},
        {"firmware build " + dir.file("empty.hex") + " -o " + dir.file("o.bin"), "empty.hex",
         "no data records"},
        {"firmware build " + dir.file("above.hex") + " -o " + dir.file("o.bin"), "above.hex",
         "data at 0x4000 lies outside the device's RAM"},
        {"firmware build " + dir.file("ontable.hex") + " -o " + dir.file("o.bin"), "ontable.hex",
         "not a valid descriptor table"},
        {"firmware inspect " + dir.file("folder"), "folder", "is a folder"},
        {"firmware inspect " + truncated, "trunc.bin", "offset 0x"},
        {"firmware inspect " + trailing, "trail.bin", "offset 0x35: bytes after the loader data"},
        {"firmware inspect " + noEnd, "noend.bin", "offset 0x30: end record"},
        {"firmware inspect " + notC2, "notc2.bin", "offset 0x10: boot header"},
        {"firmware inspect " + overrun, "overrun.bin", "offset 0x18: load record data"},
        {"firmware inspect " + early, "early.bin", "offset 0x18: end record before"},
        // Every input is read with a limit fit for its kind.
        {"firmware inspect /dev/zero", "/dev/zero",
         "larger than 1048576 bytes, more than any firmware container"},
        {"firmware build /dev/zero --format bin --address 0 -o " + dir.file("o.bin"), "/dev/zero",
         "more than any binary image"},
    };
    for (const Case& c : cases) {
        const ToolRun r = runKorva(c.args);
        EXPECT_NE(r.status, 0) << c.args;
        EXPECT_NE(r.out.find(c.file), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.problem), std::string::npos) << r.out;
        // Exactly one newline means the error is a single line, with no usage text or second
        // message after it.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("o.bin")));
    // The case that names same.hex as both input and output must be refused before the file is
    // opened for writing, or the input would be lost.
    EXPECT_EQ(readBytes(dir.file("same.hex")), std::vector<uint8_t>(input.begin(), input.end()));
    EXPECT_EQ(unexpectedFiles(dir), std::vector<std::string>{});  // no temporary file left behind
}

TEST(KorvaTool, EveryCommandHasHelpWithItsDefaults) {
    // The empty string stands for korva itself, without a command.
    for (const char* cmd : {"", "firmware", "firmware build", "firmware inspect", "wire", "wire encode",
                            "wire decode", "device", "device run"}) {
        const ToolRun r = runKorva(std::string(cmd) + " --help");
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << cmd;
    }
    const ToolRun run = runKorva("device run --help");
    // These strings pin the defaults as the help prints them, so changing a default in the tool
    // means changing it here too.
    for (const char* text : {"--rate UINT=48000", "--milliseconds UINT=1000", "--drift-ppm FLOAT=0",
                             "numbered from 0", "--state TEXT=$XDG_STATE_HOME/korva", "--seed UINT=1"}) {
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    }
    EXPECT_NE(runKorva("wire decode --help").out.find("--packets UINT:UINT in [1 - 1024]=8"),
              std::string::npos);
    // IDs and releases in hex, as every output shows them.
    const ToolRun build = runKorva("firmware build --help");
    for (const char* text : {"--vendor-id HEX=2F5A", "--product-id HEX=0201", "--version HEX=0120"})
        EXPECT_NE(build.out.find(text), std::string::npos) << text << "\n" << build.out;
    EXPECT_NE(runKorva("").status, 0);
    EXPECT_NE(runKorva("firmware build").status, 0);
}

TEST(KorvaTool, AFailedWriteToStandardOutputFails) {
    // On Linux each write to /dev/full fails with "No space left on device". runKorva redirects
    // standard error to the capture before it moves standard output, so the message still arrives
    // in r.out.
    const ToolRun r = runKorva("firmware inspect " KORVA_BUILTIN_IMAGE, "/dev/full");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "korva: standard output: write error: No space left on device\n");
}

// The accepted text also mixes CRLF and LF line ends and has a blank line, both of which the
// parser must tolerate.
TEST(IntelHex, AcceptsBaseRecordsAndRefusesBrokenFiles) {
    // Segment base 0x0010 (x16 = 0x100) moves the data record to 0x0105.
    const korvafw::HexResult ok = korvafw::parseIntelHex(":020000020010EC\r\n:01000500AA50\n\n:00000001FF\n");
    ASSERT_TRUE(ok.ok) << ok.error;
    ASSERT_EQ(ok.segments.size(), 1u);
    EXPECT_EQ(ok.segments[0].address, 0x0105u);

    struct Case {
        const char* text;
        size_t line;
        const char* problem;
    };
    // Line numbers count from 1. Where a record is well formed its checksum is correct, as in the
    // type 06 record (01 + 06 + AA + 4F = 0x100), so the parser has to reach the problem named and
    // cannot stop at the checksum.
    for (const Case& c : {Case{"0100000000FF\n", 1, "':'"}, Case{":01000000AA55\n", 1, "no end-of-file"},
                          Case{":01000000AA55\n:01000000BB44\n:00000001FF\n", 2, "twice"},
                          Case{":0200000000\n", 1, "byte count"}, Case{":01000000GG00\n", 1, "hex digits"},
                          Case{":00000001FF\n:01000000AA55\n", 2, "after the end"},
                          Case{":01000006AA4F\n", 1, "unknown record type"}}) {
        const korvafw::HexResult r = korvafw::parseIntelHex(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.errorLine, c.line) << c.text;
        EXPECT_NE(r.error.find(c.problem), std::string::npos) << r.error;
    }
}

}  // namespace
