// The driver's failure reports: level test before formatting, break trap independent of the level,
// the status-name table and the message patterns of the reporting helper.
#include <gtest/gtest.h>

#include <string>

#include "control/debug.h"
#include "frame/debug.h"

namespace {

using namespace QV::DRV;

class ReportingTest : public testing::Test {
  protected:
    void SetUp() override {
        kdebug::clear();
        kdebug::resetBreakpoints();
    }
    void TearDown() override {
        g_nDebugLevel = 0;
        g_bBreakOnError = false;
    }
};

TEST_F(ReportingTest, SettingsStartSilentAndWithoutBreaks) {
    EXPECT_EQ(g_nDebugLevel, 0u);
    EXPECT_FALSE(g_bBreakOnError);
    static_assert(sizeof g_bBreakOnError == 1);
    reportStatus(kCategoryDevice, "QV::DRV::Device::init: DeviceCreate() failed with status %X (%s)!\n",
                 STATUS_UNSUCCESSFUL);
    report(kCategoryDevice, "QV::DRV::Driver::addDevice: Allocation of Device failed!\n");
    EXPECT_EQ(kdebug::total(), 0u);
    EXPECT_EQ(kdebug::breakpoints(), 0u);
}

TEST_F(ReportingTest, LevelAndBreakFlagActIndependently) {
    // The expected counts are for one call. Each case makes two, one to each helper, so the checks
    // double them: level 0 with the break flag set gives 0 lines and 2 breaks. Levels 7 and
    // 0xFFFFFFFF print no more than level 1 does.
    struct Case {
        ULONG level;
        bool breakOnError;
        uint64_t lines;
        uint64_t breaks;
    };
    for (const Case& c : {Case{0, false, 0, 0}, Case{1, false, 1, 0}, Case{7, false, 1, 0},
                          Case{0, true, 0, 1}, Case{1, true, 1, 1}, Case{0xFFFFFFFF, true, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " break " << c.breakOnError);
        // The capture and the counter accumulate, so without this a case would also see the counts
        // of the cases before it.
        kdebug::clear();
        kdebug::resetBreakpoints();
        g_nDebugLevel = c.level;
        g_bBreakOnError = c.breakOnError;
        report(kCategoryAudioBuffer, "x %d\n", 1);
        reportStatus(kCategoryAudio, "f() failed with status %X (%s)!\n", STATUS_UNSUCCESSFUL);
        EXPECT_EQ(kdebug::total(), 2 * c.lines);
        EXPECT_EQ(kdebug::breakpoints(), 2 * c.breaks);
    }
}

TEST_F(ReportingTest, MessagesFollowThePatterns) {
    g_nDebugLevel = 1;
    // The three statuses cover an error with a name, TIMEOUT, which has a name although NT_SUCCESS
    // holds for it, and PENDING, which has none. reportStatus prints whatever it is given and does
    // not test for success.
    for (NTSTATUS status : {STATUS_INVALID_PARAMETER, STATUS_TIMEOUT, STATUS_PENDING})
        reportStatus(kCategoryDevice, "QV::DRV::Device::init: DeviceCreate() failed with status %X (%s)!\n",
                     status);
    report(kCategoryDevice, "QV::DRV::Driver::addDevice: Allocation of Device failed!\n");
    auto lines = kdebug::lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].text,
              "QV::DRV::Device::init: DeviceCreate() failed with status C000000D (INVALID_PARAMETER)!\n");
    // The status is printed without leading zeros, so 0x00000102 appears as 102.
    EXPECT_EQ(lines[1].text, "QV::DRV::Device::init: DeviceCreate() failed with status 102 (TIMEOUT)!\n");
    EXPECT_EQ(lines[2].text, "QV::DRV::Device::init: DeviceCreate() failed with status 103 (?)!\n");
    EXPECT_EQ(lines[3].text, "QV::DRV::Driver::addDevice: Allocation of Device failed!\n");
    for (const auto& l : lines) {
        EXPECT_EQ(l.componentId, ULONG(DPFLTR_IHVAUDIO_ID));
        EXPECT_EQ(l.componentId, 79u);
        // This is the debugger's own level for the line, 0 for an error, and not the driver's
        // g_nDebugLevel, which is 1 here.
        EXPECT_EQ(l.level, ULONG(DPFLTR_ERROR_LEVEL));
    }
}

TEST_F(ReportingTest, DebugPrintPassesTextThroughWhateverItsLevelAndCategory) {
    // The global level is 0 at this point, which would silence report, yet the text comes out. A
    // caller that wants the level respected has to test it before calling.
    debugPrint(5, 0x12345, "raw 0x%x %s\n", 0xABu, "ok");
    ASSERT_EQ(kdebug::total(), 1u);
    EXPECT_EQ(kdebug::lines()[0].text, "raw 0xab ok\n");
    EXPECT_EQ(kdebug::breakpoints(), 0u);
}

TEST(StatusName, CoversTheTableAndNothingElse) {
    // The codes stand as plain numbers, so the test does not depend on the header constants. The
    // names are those of the NTSTATUS codes without the STATUS_ prefix.
    const std::pair<ULONG, const char*> table[] = {
        {0x00000102, "TIMEOUT"},
        {0x8000001A, "NO_MORE_ENTRIES"},
        {0xC0000001, "UNSUCCESSFUL"},
        {0xC0000002, "NOT_IMPLEMENTED"},
        {0xC0000008, "INVALID_HANDLE"},
        {0xC000000D, "INVALID_PARAMETER"},
        {0xC000000E, "NO_SUCH_DEVICE"},
        {0xC000000F, "NO_SUCH_FILE"},
        {0xC0000010, "INVALID_DEVICE_REQUEST"},
        {0xC0000017, "NO_MEMORY"},
        {0xC0000022, "ACCESS_DENIED"},
        {0xC0000023, "BUFFER_TOO_SMALL"},
        {0xC0000030, "INVALID_PARAMETER_MIX"},
        {0xC000003C, "DATA_OVERRUN"},
        {0xC000003D, "DATA_LATE_ERROR"},
        {0xC000003E, "DATA_ERROR"},
        {0xC0000076, "INVALID_SUB_AUTHORITY"},
        {0xC0000077, "INVALID_ACL"},
        {0xC0000078, "INVALID_SID"},
        {0xC0000079, "INVALID_SECURITY_DESCR"},
        {0xC000009A, "INSUFFICIENT_RESOURCES"},
        {0xC000009C, "DEVICE_DATA_ERROR"},
        {0xC000009D, "DEVICE_NOT_CONNECTED"},
        {0xC000009E, "DEVICE_POWER_FAILURE"},
        {0xC00000B5, "IO_TIMEOUT"},
        {0xC00000BB, "NOT_SUPPORTED"},
        {0xC00000E8, "INVALID_USER_BUFFER"},
        {0xC0000120, "CANCELLED"},
        {0xC0000189, "TOO_LATE"},
        {0xC0000225, "NOT_FOUND"},
        {0xC0000240, "REQUEST_ABORTED"},
    };
    // Guards the list above: adding or dropping an entry needs this count changed too.
    ASSERT_EQ(std::size(table), 31u);
    for (const auto& [status, name] : table)
        EXPECT_STREQ(getStatusName(NTSTATUS(status)), name) << std::hex << status;
    // These include success, PENDING and close neighbours of listed codes, such as 0xC000009B
    // between 0xC000009A and 0xC000009C, so a lookup by range would be caught. The answer is a
    // question mark and not null, which keeps it valid for the %s of a report.
    for (ULONG other : {0x0u, 0x103u, 0x80000005u, 0xC0000003u, 0xC000009Bu, 0xC00002B6u, 0xFFFFFFFFu})
        EXPECT_STREQ(getStatusName(NTSTATUS(other)), "?") << std::hex << other;
}

}  // namespace
