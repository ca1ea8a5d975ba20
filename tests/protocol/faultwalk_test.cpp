// Every failure the platform can inject on the way from plug-in through the firmware upload, the
// re-enumeration and the second start to unplug and unload, walked one at a time: each ends with
// nothing of the driver left and no rule broken.
#include <gtest/gtest.h>

#include "control/bus.h"
#include "control/faults.h"
#include "control/pool.h"
#include "control/system.h"
#include "control/testing.h"
#include "device/korvadevice.h"
#include "frame/debug.h"
#include "frame/driver.h"
#include "frame/pool.h"
#include "korva_build_ids.h"
#include "protocoldriver.h"

namespace protocoltest {
namespace {

// Plug-in of a device with the old release, upload, re-enumeration, start of the new device
// object, unplug, unload. Returns the status of the last start.
NTSTATUS lifeWithUpload(kmachine::Machine& machine) {
    kmachine::failTestOnViolations(machine);
    g_world.reset();
    NTSTATUS status = STATUS_SUCCESS;
    {
        wdfsim::System system;
        simusb::Bus bus;
        bus.connectSystem(system, true);
        char id[32];
        std::snprintf(id, sizeof(id), "USB\\VID_%04X&PID_%04X", korvaids::kVendorId, korvaids::kProductId);
        system.bindHardwareId(std::u16string(id, id + std::strlen(id)), "korvaprotocol");
        status = system.loadDriver("korvaprotocol", protocolDriverEntry);
        if (!NT_SUCCESS(status)) return status;

        korvasim::KorvaDevice model;
        bus.plug(model);
        machine.runFor(50 * kmachine::kMillisecond);
        for (wdfsim::NodeId node : system.nodes())
            if (system.identity(node).instancePath.rfind(u"USB\\", 0) == 0) status = system.lastStatus(node);
        for (simusb::PortId port = 1; port < 16; ++port)
            if (bus.connected(port)) bus.unplug(port);
        system.unloadDriver("korvaprotocol", QV::DRV::kPoolTag);
    }
    return status;
}

TEST(ProtocolFaultWalk, EveryInjectedFailureOfTheBringUpIsClean) {
    // The sites the whole life passes, found by running it once without faults.
    std::vector<std::string> sites;
    {
        kmachine::Machine machine;
        ASSERT_EQ(lifeWithUpload(machine), STATUS_SUCCESS);
        ASSERT_EQ(g_world.nConstructed, 2);
        sites = machine.faults().sites();
    }
    ASSERT_FALSE(sites.empty());
    for (const std::string& site : sites) {
        SCOPED_TRACE(site);
        uint64_t nInjected = kmachine::walkFaults(
            site, kmachine::Config{}, lifeWithUpload, [](const kmachine::WalkStep& step, kmachine::Machine&) {
                SCOPED_TRACE(testing::Message() << "failure " << step.n);
                EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
                EXPECT_EQ(g_world.nConstructed, g_world.nDestroyed);
                EXPECT_EQ(g_world.pDevice, nullptr);
                EXPECT_EQ(QV::DRV::g_pDriver, nullptr);
            });
        EXPECT_GT(nInjected, 0u);
    }
}

}  // namespace
}  // namespace protocoltest
