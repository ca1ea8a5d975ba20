// Driver entry, library start-up, add-device and unload of a driver image on the simulated system.
#include <gtest/gtest.h>

#include "control/debug.h"
#include "control/faults.h"
#include "control/pool.h"
#include "frame/debug.h"
#include "frame/driver.h"
#include "frame/lib.h"
#include "frame/processor.h"
#include "framefixture.h"

namespace frametest {
namespace {

using QV::DRV::g_bLibInitialized;
using QV::DRV::g_pDriver;
using QV::DRV::kPoolTag;

// Takes a driver image through load, add-device and unload on the simulated system and checks the
// traces it leaves: the globals g_pDriver and g_bLibInitialized, the blocks outstanding under
// kPoolTag and the debug text. Failures are injected through the machine's faults, armed just
// before the step under test. Tests that compare debug text raise g_nDebugLevel to 1 first.
class DriverTest : public FrameFixture {};

TEST_F(DriverTest, LoadAddAndUnloadLeaveNothingBehind) {
    loadAndPlug();
    EXPECT_TRUE(g_bLibInitialized);
    ASSERT_NE(g_pDriver, nullptr);
    EXPECT_NE(g_pDriver->m_hDriver, nullptr);
    EXPECT_EQ(system().state(m_node), wdfsim::DeviceState::Added);
    EXPECT_NE(g_world.pUsbDevice, nullptr);

    // Removed before it ever started: no release of the hardware, yet the object goes.
    system().remove(m_node);
    EXPECT_EQ(g_world.nDevicesDestroyed, 1);
    system().unloadDriver("frametest", kPoolTag);
    EXPECT_EQ(g_pDriver, nullptr);
    EXPECT_FALSE(g_bLibInitialized);
    EXPECT_EQ(kpool::outstanding(kPoolTag).blocks, 0u);
}

// No C runtime runs a driver's dynamic initialisers: the entry sequence finds the processor's
// features itself, so the vector codecs run where the processor has them.
TEST_F(DriverTest, EntryFindsTheProcessorFeatures) {
    loadAndPlug();
    EXPECT_EQ(QV::DRV::processorHasVector(),
              __builtin_cpu_supports("ssse3") != 0 && __builtin_cpu_supports("sse4.1") != 0);
}

TEST_F(DriverTest, SecondLibInitIsReportedAndGoesOn) {
    g_nDebugLevel = 1;
    // No driver is loaded here, so the test starts the library itself and has to shut it down
    // itself.
    ASSERT_TRUE(QV::DRV::Lib::init());
    EXPECT_TRUE(QV::DRV::Lib::init());
    EXPECT_TRUE(g_bLibInitialized);
    EXPECT_EQ(kdebug::text(), "QV::DRV::Lib::init: You should not call DRV::LIB::init() more than once!\n");
    // Starts are not counted: one shutdown undoes both calls to init().
    QV::DRV::Lib::shutdown();
    EXPECT_FALSE(g_bLibInitialized);
}

// Each failure of the entry sequence returns its status, prints its messages and leaves no driver
// object, no pool and the library shut down.
TEST_F(DriverTest, FailedEntryLeavesNothingLoaded) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*arm)(kmachine::Faults&);
        NTSTATUS status;
        const char* messages;
    };
    // The second case prints two lines, the inner failure first and then DriverEntry's own. In the
    // first case there is no driver object yet whose entry() could fail.
    const Case cases[] = {
        {"driver object allocation",
         [](kmachine::Faults& f) { f.failWhen("pool", kmachine::Faults::tagAndSize(kPoolTag), 1); },
         STATUS_INSUFFICIENT_RESOURCES, "DriverEntry: Allocation of DriverObject failed!\n"},
        {"framework driver creation", [](kmachine::Faults& f) { f.failNth("wdf.driver.create", 1); },
         STATUS_INSUFFICIENT_RESOURCES,
         "QV::DRV::Driver::entry: DriverCreate() failed!\nDriverEntry: DriverEntry() failed!\n"},
    };
    g_nDebugLevel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kdebug::clear();
        c.arm(machine().faults());
        EXPECT_EQ(system().loadDriver("frametest", testDriverEntry), c.status);
        // Cleared before the next round, and before the final load, which has to succeed.
        machine().faults().clearAll();
        EXPECT_EQ(kdebug::text(), c.messages);
        EXPECT_FALSE(system().driverLoaded("frametest"));
        EXPECT_EQ(g_pDriver, nullptr);
        EXPECT_FALSE(g_bLibInitialized);
        EXPECT_EQ(kpool::outstanding(kPoolTag).blocks, 0u);
    }
    // A later load of the same image works.
    EXPECT_EQ(system().loadDriver("frametest", testDriverEntry), STATUS_SUCCESS);
}

TEST_F(DriverTest, ForwardersWithoutDriverObjectDoNothing) {
    // Both events below are called with no driver loaded, so they have to cope with a null
    // g_pDriver.
    ASSERT_EQ(g_pDriver, nullptr);
    QV::DRV::DriverEvents::onUnload(nullptr);
    EXPECT_FALSE(g_bLibInitialized);
    EXPECT_EQ(QV::DRV::DriverEvents::onDeviceAdd(nullptr, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(DriverTest, AddDeviceWithoutInitIsRefused) {
    ASSERT_EQ(system().loadDriver("frametest", testDriverEntry), STATUS_SUCCESS);
    g_nDebugLevel = 1;
    // Called directly on the driver object, past the event forwarder. A null init is turned away
    // without a message and before a device object exists.
    EXPECT_EQ(g_pDriver->addDevice(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(kdebug::text(), "");
    EXPECT_EQ(g_world.pUsbDevice, nullptr);
}

TEST_F(DriverTest, DeviceObjectAllocationFailureFailsAddDevice) {
    ASSERT_EQ(system().loadDriver("frametest", testDriverEntry), STATUS_SUCCESS);
    g_nDebugLevel = 1;
    kdebug::clear();
    // Armed after the load, since the driver object is allocated under the same tag and the fault
    // would hit that allocation instead.
    machine().faults().failWhen("pool", kmachine::Faults::tagAndSize(kPoolTag), 1);
    plugDevice();
    EXPECT_EQ(system().lastStatus(m_node), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_NE(system().state(m_node), wdfsim::DeviceState::Added);
    EXPECT_EQ(kdebug::text(), "QV::DRV::Driver::addDevice: Allocation of Device failed!\n");
    EXPECT_EQ(g_world.pUsbDevice, nullptr);
}

}  // namespace
}  // namespace frametest
