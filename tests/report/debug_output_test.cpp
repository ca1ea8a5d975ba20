// Kernel debugger stand-in: captured output, its limits and the breakpoint counter.
#include <gtest/gtest.h>

#include <string>

#include "control/debug.h"
#include "nt/debug.h"

namespace {

class DebugOutputTest : public testing::Test {
  protected:
    void SetUp() override {
        kdebug::clear();
        kdebug::resetBreakpoints();
    }
    void TearDown() override {
        kdebug::setSink({});
        kdebug::setBreakHook({});
        kdebug::setEcho(nullptr);
    }
};

TEST_F(DebugOutputTest, CapturesFormattedLinesWithComponentAndLevel) {
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "status %X (%s)!\n", 0xC000000Du, "INVALID_PARAMETER");
    DbgPrint("plain %d\n", 7);
    auto lines = kdebug::lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].componentId, 79u);
    EXPECT_EQ(lines[0].level, 0u);
    EXPECT_EQ(lines[0].text, "status C000000D (INVALID_PARAMETER)!\n");
    // The captured texts are joined with nothing between them; the line breaks come from the
    // messages themselves.
    EXPECT_EQ(kdebug::text(), "status C000000D (INVALID_PARAMETER)!\nplain 7\n");
    EXPECT_EQ(kdebug::total(), 2u);
}

TEST_F(DebugOutputTest, LongTextIsCutAtTheDebuggerLimit) {
    std::string big(2000, 'x');
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "%s", big.c_str());
    // Of the 2000 characters the first 512 remain, with no newline or other mark added at the cut.
    EXPECT_EQ(kdebug::lines().at(0).text, std::string(512, 'x'));
}

TEST_F(DebugOutputTest, SinkAndEchoSeeEveryLine) {
    std::vector<std::string> seen;
    kdebug::setSink([&](const kdebug::Line& l) { seen.push_back(l.text); });
    FILE* echo = std::tmpfile();
    ASSERT_NE(echo, nullptr);
    kdebug::setEcho(echo);
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "one\n");
    DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "two\n");
    // The echo is detached before the stream is read and closed, so later output cannot go to a
    // closed FILE.
    kdebug::setEcho(nullptr);
    std::rewind(echo);
    char buffer[32] = {};
    size_t n = std::fread(buffer, 1, sizeof buffer - 1, echo);
    std::fclose(echo);
    EXPECT_EQ(std::string(buffer, n), "one\ntwo\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"one\n", "two\n"}));
}

TEST_F(DebugOutputTest, BreakpointIsCountedAndExecutionContinues) {
    int hooked = 0;
    kdebug::setBreakHook([&] { ++hooked; });
    DbgBreakPoint();
    DbgBreakPoint();
    // Both calls have returned: a breakpoint costs one count and one hook call instead of stopping
    // the process.
    EXPECT_EQ(kdebug::breakpoints(), 2u);
    EXPECT_EQ(hooked, 2);
    kdebug::resetBreakpoints();
    EXPECT_EQ(kdebug::breakpoints(), 0u);
}

}  // namespace
