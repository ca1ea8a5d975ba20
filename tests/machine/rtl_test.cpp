// Counted strings: initialisation, ANSI sizes and conversion into fixed and allocated buffers.
#include <gtest/gtest.h>

#include <string>

#include "control/testing.h"
#include "ntddk.h"

namespace kmachine {
namespace {

// Checks how UTF-16 strings are counted and converted to ANSI, where Length leaves the terminator
// out and MaximumLength includes it. Each conversion takes its source from RtlInitUnicodeString
// and is judged by status, lengths and the bytes it leaves behind.
class RtlTest : public MachineTest {};

TEST_F(RtlTest, InitUnicodeStringCountsBytesWithoutTheTerminator) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"SampleRate");
    // Both lengths are in bytes: ten UTF-16 units make 20, and the terminator adds two.
    EXPECT_EQ(s.Length, 20);
    EXPECT_EQ(s.MaximumLength, 22);
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);
}

TEST_F(RtlTest, ConversionIntoAFixedBuffer) {
    struct Case {
        const char16_t* text;
        USHORT capacity;
        ULONG size;
        NTSTATUS status;
        std::string result;
    };
    const Case cases[] = {
        {u"QV1234", 32, 7, STATUS_SUCCESS, "QV1234"},
        {u"", 32, 1, STATUS_SUCCESS, ""},
        {u"ABCDEFGH", 5, 9, STATUS_BUFFER_OVERFLOW, "ABCD"},  // cut and terminated
        {u"caf\u00e9 \u20ac", 32, 7, STATUS_SUCCESS, "caf\xe9 ?"},
    };
    for (const Case& c : cases) {
        UNICODE_STRING u;
        RtlInitUnicodeString(&u, c.text);
        // The size is that of the full result with its terminator, even where the buffer is
        // smaller: ABCDEFGH needs 9 though its case offers 5.
        EXPECT_EQ(RtlUnicodeStringToAnsiSize(&u), c.size);
        char buffer[40];
        // The fill makes a write at index capacity visible; at most that is index 32, inside the
        // 40 bytes.
        std::memset(buffer, 'x', sizeof buffer);
        ANSI_STRING a{0, c.capacity, buffer};
        EXPECT_EQ(RtlUnicodeStringToAnsiString(&a, &u, FALSE), c.status);
        EXPECT_EQ(std::string(buffer), c.result);
        EXPECT_EQ(a.Length, c.result.size());
        EXPECT_EQ(buffer[c.capacity], 'x') << "nothing written past the capacity";
    }
}

TEST_F(RtlTest, ConversionIntoAnAllocatedBuffer) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, u"Korva");
    ANSI_STRING a{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &u, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(a.Buffer), "Korva");
    EXPECT_EQ(a.MaximumLength, 6);
    RtlFreeAnsiString(&a);
    EXPECT_EQ(a.Buffer, nullptr);
}

}  // namespace
}  // namespace kmachine
