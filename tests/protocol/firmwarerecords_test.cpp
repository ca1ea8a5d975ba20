// Cutting loader data into controller writes and patching the serial number: every chunk lies
// inside the data and before the end record, whatever the records claim.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "korva/firmwarerecords.h"
#include "utf16bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Record {
    uint16_t address;
    Bytes data;
};

// Boot header, the records, the end record: loader data exactly as long as they are, so that any
// read past them is a heap overflow the sanitizer reports.
Bytes loaderData(const std::vector<Record>& records, const Bytes& tail = {}) {
    Bytes d = {0xC2, 0x5A, 0x2F, 0x01, 0x02, 0x20, 0x01, 0x00};
    for (const Record& r : records) {
        d.push_back(uint8_t(r.data.size() >> 8));
        d.push_back(uint8_t(r.data.size()));
        d.push_back(uint8_t(r.address >> 8));
        d.push_back(uint8_t(r.address));
        d.insert(d.end(), r.data.begin(), r.data.end());
    }
    d.insert(d.end(), tail.begin(), tail.end());
    d.insert(d.end(), {0x80, 0x01, 0xE6, 0x00, 0x00});
    return d;
}

Bytes counting(size_t n, uint8_t first = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
    return b;
}

struct Write {
    uint16_t address;
    Bytes data;
    bool operator==(const Write&) const = default;
};

struct Walk {
    bool wellFormed;
    std::vector<Write> writes;
    bool stoppedEarly;
};

Walk walk(const Bytes& data) {
    // A private copy of exactly the data's size, so the walker cannot see anything beyond.
    auto* copy = new uint8_t[data.size() == 0 ? 1 : data.size()];
    std::copy(data.begin(), data.end(), copy);
    QV::Korva::FirmwareChunks chunks(copy, ULONG(data.size()));
    Walk w{chunks.isWellFormed(), {}, false};
    QV::Korva::tFirmwareChunk c;
    while (chunks.next(&c)) {
        EXPECT_GE(c.m_nLength, 1);
        EXPECT_LE(c.m_nLength, 16);
        EXPECT_GE(c.m_pData, copy + 8);
        EXPECT_LE(c.m_pData + c.m_nLength, copy + data.size() - 5) << "a chunk reaches into the end record";
        w.writes.push_back({c.m_nAddress, Bytes(c.m_pData, c.m_pData + c.m_nLength)});
    }
    EXPECT_FALSE(chunks.next(&c)) << "a finished walk stays finished";
    w.stoppedEarly = chunks.stoppedEarly();
    delete[] copy;
    return w;
}

TEST(FirmwareChunks, RecordsAreCutIntoSixteenByteWritesAtTheirOwnAddresses) {
    const Bytes a = counting(40), b = counting(20, 0x80), c = {0x5A};
    // 40 bytes at 0x0100; a record crossing the top of the 16-bit space; an empty record; a last
    // record of one byte directly before the end record.
    Walk w = walk(loaderData({{0x0100, a}, {0xFFF8, b}, {0x2000, {}}, {0x3FFF, c}}));
    ASSERT_TRUE(w.wellFormed);
    EXPECT_FALSE(w.stoppedEarly);
    const std::vector<Write> expected = {
        {0x0100, Bytes(a.begin(), a.begin() + 16)}, {0x0110, Bytes(a.begin() + 16, a.begin() + 32)},
        {0x0120, Bytes(a.begin() + 32, a.end())},   {0xFFF8, Bytes(b.begin(), b.begin() + 16)},
        {0x0008, Bytes(b.begin() + 16, b.end())},   {0x3FFF, c},
    };
    EXPECT_EQ(w.writes, expected);
}

TEST(FirmwareChunks, MalformedDataAreNeverReadPastTheirEnd) {
    const Record good{0x0100, counting(8)};
    struct Case {
        const char* name;
        Bytes data;
        bool wellFormed;
        size_t writes;  // of the good record only
    } cases[] = {
        {"empty", {}, false, 0},
        {"shorter than the end record", {0x80, 0x01, 0xE6}, false, 0},
        {"boot header and end record one byte short", Bytes(12, 0xC2), false, 0},
        {"boot header and end record only", loaderData({}), true, 0},
        // Three bytes before the end record: a header would read into it.
        {"record header reaching into the end record", loaderData({good}, {0x00, 0x04, 0x01}), true, 1},
        // The record says 9 bytes where 8 are left before the end record.
        {"record data running into the end record",
         loaderData({good}, {0x00, 0x09, 0x02, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}), true, 1},
        {"record of 65535 bytes", loaderData({good}, {0xFF, 0xFF, 0x00, 0x00}), true, 1},
        {"end flag in the length word", loaderData({good}, {0x80, 0x01, 0x00, 0x00}), true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walk w = walk(c.data);
        EXPECT_EQ(w.wellFormed, c.wellFormed);
        ASSERT_EQ(w.writes.size(), c.writes);
        if (c.writes == 1) {
            EXPECT_EQ(w.writes[0], (Write{good.address, good.data}));
        }
        EXPECT_EQ(w.stoppedEarly, c.wellFormed && c.data.size() > loaderData({good}).size());
    }
}

using protocoltest::utf16;

TEST(SerialNumberPatch, ThePlaceholderTakesSixteenCharactersOfTheSerialZeroFilled) {
    const Bytes before = {0x12, 0x03}, after = {0xAB};
    auto image = [&](const Bytes& field) {
        Bytes d = before;
        d.insert(d.end(), field.begin(), field.end());
        d.insert(d.end(), after.begin(), after.end());
        return d;
    };
    struct Case {
        const char* name;
        std::string serial;  // as the 32-byte field holds it
        Bytes field;         // the 32 bytes afterwards
    } cases[] = {
        {"seven characters", "KV26001", utf16(std::string("KV26001") + std::string(9, '\0'))},
        {"exactly sixteen", "ABCDEFGHIJKLMNOP", utf16("ABCDEFGHIJKLMNOP")},
        {"longer than sixteen", "ABCDEFGHIJKLMNOPQRST", utf16("ABCDEFGHIJKLMNOP")},
        {"empty", "", Bytes(32, 0)},
        {"high bytes widened, not sign-extended", "\xE9", utf16(std::string("\xE9") + std::string(15, '\0'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char serial[32] = {};
        c.serial.copy(serial, sizeof(serial) - 1);
        Bytes d = image(utf16("SN-XXXXXXXXXXXXX"));
        EXPECT_TRUE(QV::Korva::patchSerialNumber(d.data(), ULONG(d.size()), serial, sizeof(serial)));
        EXPECT_EQ(d, image(c.field));
    }

    // Only the first placeholder changes; data without one are left alone.
    Bytes two = utf16("SN-XXXXXXXXXXXXXSN-XXXXXXXXXXXXX");
    const char serial[32] = "A";
    EXPECT_TRUE(QV::Korva::patchSerialNumber(two.data(), ULONG(two.size()), serial, sizeof(serial)));
    EXPECT_EQ(Bytes(two.begin() + 32, two.end()), utf16("SN-XXXXXXXXXXXXX"));
    Bytes none = utf16("SN-XXXXXXXXXXXXY");
    const Bytes untouched = none;
    EXPECT_FALSE(QV::Korva::patchSerialNumber(none.data(), ULONG(none.size()), serial, sizeof(serial)));
    EXPECT_EQ(none, untouched);
}

}  // namespace
