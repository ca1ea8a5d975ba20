// The child device: its identity as the system sees it, the stand-in audio driver loading on it by
// hardware ID, the record it obtains by query interface, and every creation failure on the way
// leaving no child and nothing allocated.
#include <cstring>
#include <optional>

#include "control/debug.h"
#include "control/faults.h"
#include "frame/debug.h"
#include "ksfixture.h"
#include "faultsitename.h"

namespace kstest {
namespace {

constexpr GUID kBusTypeInternal = {
    0x1530EA73, 0x086B, 0x11D1, {0xA0, 0x9F, 0x00, 0xC0, 0x4F, 0xC3, 0x40, 0xB1}};
const std::u16string kChildPath = u"QVUSB_ENUM\\QVSTRL_AVS\\0";

using ChildDevice = KsFixture;

TEST_F(ChildDevice, IsReportedWithItsIdentityAndGetsTheStandin) {
    startParent();
    wdfsim::DeviceIdentity id = system().identity(child());
    EXPECT_EQ(id.instancePath, kChildPath);
    EXPECT_EQ(id.deviceId, u"QVUSB_ENUM\\QVSTRL_AVS");
    EXPECT_EQ(id.deviceId.size(), 21u);
    EXPECT_EQ(id.instanceId, u"0");
    EXPECT_EQ(id.hardwareIds, std::vector<std::u16string>{u"QVUSB_ENUM\\QVSTRL_AVS"});
    EXPECT_EQ(id.compatibleIds, std::vector<std::u16string>{u"QVUSB_ENUM\\QVSTRL_AVS"});
    EXPECT_EQ(id.description, u"Strellon WDM Audio");
    EXPECT_EQ(id.location, u"Strellon");
    EXPECT_EQ(id.defaultLocale, 0x409u);
    EXPECT_EQ(id.textLocales, std::vector<LCID>{0x409});
    EXPECT_EQ(id.deviceType, DEVICE_TYPE(0x2A));
    ASSERT_TRUE(id.hasBusInformation);
    EXPECT_TRUE(id.busInformation.BusTypeGuid == kBusTypeInternal);
    EXPECT_EQ(id.busInformation.LegacyBusType, PNPBus);
    EXPECT_EQ(id.busInformation.BusNumber, 0u);

    // The stand-in loaded by hardware ID and holds the parent's client object.
    EXPECT_EQ(system().state(child()), wdfsim::DeviceState::Started);
    ASSERT_NE(standin(), nullptr);
    QV::DRV::AudioMidiDeviceClient* pClient = g_parent.pDevice;
    EXPECT_EQ(standin()->m_pClient, pClient);
    EXPECT_EQ(g_parent.pDevice->m_pClientCallback, standin());
    EXPECT_EQ(g_parent.pDevice->m_hChildDevice, system().physicalDevice(child()));

    // Removal takes the stand-in down first; it lets go of the parent on its own.
    system().remove(m_parent);
    EXPECT_EQ(system().state(child()), wdfsim::DeviceState::Removed);
}

TEST_F(ChildDevice, QueryInterfaceHandsOutTheRecordWithTheClientAtOffset32) {
    startParent(false);
    tAudioMidiInterface record;
    std::memset(&record, 0xCC, sizeof record);
    ASSERT_EQ(
        system().queryInterface(child(), kAudioMidiInterfaceGuid, sizeof record, 0x0101, &record.m_header),
        STATUS_SUCCESS);
    unsigned char bytes[40];
    std::memcpy(bytes, &record, sizeof bytes);
    uint16_t size, version;
    void *context, *client;
    std::memcpy(&size, bytes + 0, 2);
    std::memcpy(&version, bytes + 2, 2);
    std::memcpy(&context, bytes + 8, 8);
    std::memcpy(&client, bytes + 32, 8);
    EXPECT_EQ(size, 40);
    EXPECT_EQ(version, 0x0101);
    EXPECT_EQ(context, nullptr);
    QV::DRV::AudioMidiDeviceClient* pClient = g_parent.pDevice;
    EXPECT_EQ(client, static_cast<void*>(pClient));
    ASSERT_NE(record.m_header.InterfaceReference, nullptr);
    ASSERT_NE(record.m_header.InterfaceDereference, nullptr);
    record.m_header.InterfaceReference(record.m_header.Context);
    record.m_header.InterfaceDereference(record.m_header.Context);

    // A later version is not served; the parent's original copy is the one inside its object.
    EXPECT_EQ(
        system().queryInterface(child(), kAudioMidiInterfaceGuid, sizeof record, 0x0102, &record.m_header),
        STATUS_NOT_SUPPORTED);
    EXPECT_EQ(g_parent.pDevice->m_interface.m_pClient, pClient);
}

// Each failed step says what failed, leaves nothing of what it made, and the connect step passes
// the status on.
TEST_F(ChildDevice, AFailedCreationStepIsReportedAndFailsTheStart) {
    struct Case {
        const char* site;
        uint64_t nth;  // hit of the site that is the child's
        NTSTATUS status;
        std::string messages;
    } cases[] = {
        {"wdf.pdoinit.allocate", 1, STATUS_INSUFFICIENT_RESOURCES,
         "QV::DRV::Device::createChildDevice: PdoInitAllocate() failed!\n"
         "QV::DRV::AudioMidiDeviceClientImpl::connectToAudioMIDIDevice: createChildDevice() failed with "
         "status "
         "C000009A (INSUFFICIENT_RESOURCES)!\n"},
        {"wdf.device.create", 2, STATUS_INSUFFICIENT_RESOURCES,
         "QV::DRV::Device::createChildDevice: DeviceCreate(hChildDevice) failed with status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"
         "QV::DRV::AudioMidiDeviceClientImpl::connectToAudioMIDIDevice: createChildDevice() failed with "
         "status "
         "C000009A (INSUFFICIENT_RESOURCES)!\n"},
        {"wdf.staticchild.add", 1, STATUS_INSUFFICIENT_RESOURCES,
         "QV::DRV::Device::createChildDevice: FdoAddStaticChild(hChildDevice) failed with status C000009A "
         "(INSUFFICIENT_RESOURCES)!\n"
         "QV::DRV::AudioMidiDeviceClientImpl::connectToAudioMIDIDevice: createChildDevice() failed with "
         "status C000009A (INSUFFICIENT_RESOURCES)!\n"},
    };
    g_nDebugLevel = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.site);
        machine().faults().failNth(c.site, c.nth);
        kdebug::clear();
        reportParent();
        EXPECT_EQ(system().start(m_parent), c.status);
        EXPECT_EQ(kdebug::text(), c.messages);
        // What the failed step made is gone the moment it returns, not only with the parent.
        EXPECT_EQ(g_parent.nObjectsAfterConnect, g_parent.nObjectsBeforeConnect);
        EXPECT_EQ(g_parent.nPoolBlocksAfterConnect, g_parent.nPoolBlocksBeforeConnect);
        EXPECT_FALSE(system().findNode(kChildPath).has_value());
        system().remove(m_parent);
    }
    g_nDebugLevel = 0;
}

// Load, start (the child and the stand-in follow), remove, unload; what the walk checks afterwards.
struct LifeOfAParent {
    NTSTATUS startStatus = STATUS_PENDING;
    NTSTATUS connectStatus = STATUS_PENDING;
    bool bChildSeen = false;
    bool bChildIdentityRight = true;  // every child has the full device ID and both texts
    bool bStandinAttached = false;
};
LifeOfAParent g_life;

NTSTATUS lifeOfAParent(kmachine::Machine& machine) {
    kmachine::failTestOnViolations(machine);
    g_parent.reset();
    g_life = LifeOfAParent();
    {
        wdfsim::System system;
        NTSTATUS status = system.loadDriver(kParentDriverName, parentDriverEntry);
        if (!NT_SUCCESS(status)) return status;
        status = system.loadDriver(korvastandin::kDriverName, korvastandin::standinDriverEntry);
        if (!NT_SUCCESS(status)) {
            system.unloadDriver(kParentDriverName, QV::DRV::kPoolTag);
            return status;
        }
        system.bindHardwareId(KORVA_CHILD_DEVICE_ID, korvastandin::kDriverName);
        wdfsim::NodeId parent =
            system.reportDevice(u"ROOT\\KSPARENT\\0", {u"ROOT\\KSPARENT"}, kParentDriverName);
        g_life.startStatus = system.lastStatus(parent);
        if (NT_SUCCESS(g_life.startStatus)) g_life.startStatus = system.start(parent);
        g_life.connectStatus = g_parent.connectStatus;
        // Any child at all: one with a shortened ID would not be found by its path.
        g_life.bChildSeen = !system.children(parent).empty();
        for (wdfsim::NodeId kid : system.children(parent)) {
            wdfsim::DeviceIdentity id = system.identity(kid);
            g_life.bChildIdentityRight =
                g_life.bChildIdentityRight && id.deviceId == KORVA_CHILD_DEVICE_ID &&
                id.hardwareIds == std::vector<std::u16string>{KORVA_CHILD_DEVICE_ID} &&
                id.description == KORVA_CHILD_DESCRIPTION && id.location == KORVA_CHILD_LOCATION;
        }
        std::optional<wdfsim::NodeId> child = system.findNode(kChildPath);
        if (child) {
            korvastandin::StandinAudioDriver* pStandin =
                korvastandin::standinForDevice(system.functionDevice(*child));
            g_life.bStandinAttached = pStandin != nullptr && pStandin->m_pClient != nullptr;
        }
        system.remove(parent);
        system.unloadDriver(korvastandin::kDriverName, korvastandin::kPoolTag);
        system.unloadDriver(kParentDriverName, QV::DRV::kPoolTag);
    }
    return g_life.startStatus;
}

TEST(ChildDeviceFaults, TheLifeRunsToTheEndWithoutFaults) {
    kmachine::Machine machine;
    EXPECT_EQ(lifeOfAParent(machine), STATUS_SUCCESS);
    EXPECT_EQ(g_life.connectStatus, STATUS_SUCCESS);
    EXPECT_TRUE(g_life.bChildSeen);
    EXPECT_TRUE(g_life.bStandinAttached);
}

class ChildDeviceFaultWalk : public ::testing::TestWithParam<const char*> {};

// A creation failure while the child is made fails the parent's start with its status and leaves
// no child; whatever fails, nothing stays allocated.
TEST_P(ChildDeviceFaultWalk, EveryFailureLeavesNoChildAndNoLeak) {
    uint64_t nConnectFailures = 0;
    uint64_t nInjected = kmachine::walkFaults(
        GetParam(), kmachine::Config{}, lifeOfAParent,
        [&](const kmachine::WalkStep& step, kmachine::Machine&) {
            SCOPED_TRACE(testing::Message() << GetParam() << " failure " << step.n);
            EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
            EXPECT_EQ(kpool::outstanding(korvastandin::kPoolTag).blocks, 0u);
            EXPECT_EQ(g_parent.pDevice, nullptr);
            EXPECT_TRUE(g_life.bChildIdentityRight);
            if (g_life.connectStatus != STATUS_PENDING && !NT_SUCCESS(g_life.connectStatus)) {
                ++nConnectFailures;
                EXPECT_FALSE(g_life.bChildSeen);
                EXPECT_EQ(g_life.startStatus, g_life.connectStatus);
            }
        });
    EXPECT_GT(nInjected, 0u);
    EXPECT_GT(nConnectFailures, 0u) << GetParam() << " never failed the child's creation";
}

// The interface's two locks are made with the device object; one that cannot be made fails the
// device's add cleanly.
TEST(ChildDeviceFaults, ALockThatCannotBeMadeFailsTheAddWithoutLeak) {
    uint64_t nAddFailures = 0;
    uint64_t nInjected = kmachine::walkFaults("wdf.spinlock.create", kmachine::Config{}, lifeOfAParent,
                                              [&](const kmachine::WalkStep& step, kmachine::Machine&) {
                                                  SCOPED_TRACE(testing::Message() << "failure " << step.n);
                                                  EXPECT_EQ(kpool::outstanding(QV::DRV::kPoolTag).blocks, 0u);
                                                  EXPECT_EQ(g_parent.pDevice, nullptr);
                                                  if (step.injected && !NT_SUCCESS(step.status)) {
                                                      ++nAddFailures;
                                                      EXPECT_FALSE(g_life.bChildSeen);
                                                  }
                                              });
    EXPECT_GT(nInjected, 0u);
    EXPECT_GT(nAddFailures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sites, ChildDeviceFaultWalk,
                         ::testing::Values("pool", "wdf.pdoinit.allocate", "wdf.device.create"),
                         testsupport::FaultSiteName());

}  // namespace
}  // namespace kstest
