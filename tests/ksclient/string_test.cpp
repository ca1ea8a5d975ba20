// The wide string: copies, appends and concatenation keep the terminator and the view in step; a
// failed allocation is reported with its size and leaves the string empty (copy) or as it was
// (append).
#include <gtest/gtest.h>

#include <string>

#include "control/debug.h"
#include "control/faults.h"
#include "control/pool.h"
#include "control/testing.h"
#include "frame/debug.h"
#include "frame/pool.h"
#include "frame/string.h"

namespace {

using QV::DRV::WideString;

// Checks WideString through its characters, length and counted view, and makes pool allocations
// fail to see what a copy or an append leaves behind. This helper reads up to the terminator, so a
// comparison also depends on the terminator being in place, and it turns the null buffer of an
// empty string into empty text. The fixture clears the debug text first, which lets the failure
// tests compare the whole report.
std::u16string text(const WideString& s) {
    return s.chars() == nullptr ? std::u16string()
                                : std::u16string(reinterpret_cast<const char16_t*>(s.chars()));
}

class StringTest : public kmachine::MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        g_nDebugLevel = 1;
        kdebug::clear();
    }
    void TearDown() override {
        g_nDebugLevel = 0;
        // The strings are locals of the test body and already destroyed here, so a block still
        // outstanding is a leak.
        EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
        MachineTest::TearDown();
    }
};

TEST_F(StringTest, ConcatenationKeepsLengthTerminatorAndView) {
    struct Case {
        const char16_t* left;
        const char16_t* right;
        std::u16string expected;
    } cases[] = {
        {u"QVUSB_ENUM", u"\\", u"QVUSB_ENUM\\"},
        {u"", u"QVSTRL_AVS", u"QVSTRL_AVS"},  // an empty left gives the right
        {u"QVUSB_ENUM", u"", u"QVUSB_ENUM"},
        {u"", u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.expected.begin(), c.expected.end()));
        WideString left(c.left), right(c.right);
        WideString joined = left + right;
        EXPECT_EQ(text(joined), c.expected);
        EXPECT_EQ(joined.length(), c.expected.size());
        EXPECT_EQ(joined.chars() == nullptr, c.expected.empty());  // empty strings hold no buffer
        PCUNICODE_STRING view = joined.view();
        // The view counts bytes, not characters: the 11 characters of the first case give Length
        // 22 and MaximumLength 24. The empty case still gives 0 and 2, although it has no buffer.
        EXPECT_EQ(view->Length, c.expected.size() * 2);
        EXPECT_EQ(view->MaximumLength, view->Length + 2);
        if (!c.expected.empty()) {
            EXPECT_EQ(view->Buffer[c.expected.size()], 0);
        }
        EXPECT_EQ(text(left), std::u16string(c.left));  // operands unchanged
    }
    WideString id = WideString(u"QVUSB_ENUM") + WideString(u"\\") + WideString(u"QVSTRL_AVS");
    EXPECT_EQ(id.length(), 21u);
    EXPECT_EQ(text(id), u"QVUSB_ENUM\\QVSTRL_AVS");
}

TEST_F(StringTest, CloneReplacesTheContent) {
    WideString s(u"first");
    // Four characters without a terminator, of which three are copied: the clone must stop at the
    // given count and add its own terminator.
    const unsigned short chars[] = {'a', 'b', 'c', 'd'};
    s.clone(chars, 3);
    EXPECT_EQ(text(s), u"abc");
    s.clone(chars, 0);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.chars(), nullptr);
}

TEST_F(StringTest, FailedCopyIsReportedAndLeavesTheStringEmpty) {
    // Armed before the constructor, so its allocation is the one that fails. The reported 0x12 is
    // 18 bytes: 8 characters and a terminator, 2 bytes each.
    machine().faults().failNth("pool", 1);
    WideString s(u"Strellon");
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.chars(), nullptr);
    EXPECT_EQ(kdebug::text(),
              "QV::DRV::StringBase<unsigned short>::clone: Out of memory in StringBase::clone (0x00000012 "
              "bytes)!\n");
}

TEST_F(StringTest, FailedAppendIsReportedAndKeepsTheOldContent) {
    WideString s(u"QVUSB_ENUM");
    WideString tail(u"\\QVSTRL_AVS");
    // Armed only after both strings exist, so the failure hits the append. It asks for room for
    // the joined text: (10 + 11 + 1) * 2 = 44 bytes, reported as 0x2C.
    machine().faults().failNth("pool", 1);
    s.append(tail);
    EXPECT_EQ(text(s), u"QVUSB_ENUM");
    EXPECT_EQ(kdebug::text(),
              "QV::DRV::StringBase<unsigned short>::append: Out of memory in StringBase::append (0x0000002C "
              "bytes)!\n");
}

}  // namespace
