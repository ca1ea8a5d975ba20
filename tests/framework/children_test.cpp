// Static children: identity as the system sees it, a function driver bound by
// hardware ID, and query-interface records copied at registration.
#include <algorithm>
#include <cstring>

#include "fixture.h"

namespace {

// {5D1C7B40-2E9A-4F36-8B15-A0C4E9D27F63}
constexpr GUID kRecordGuid = {0x5D1C7B40, 0x2E9A, 0x4F36, {0x8B, 0x15, 0xA0, 0xC4, 0xE9, 0xD2, 0x7F, 0x63}};
constexpr GUID kBusGuid = {0x1530EA73, 0x086B, 0x11D1, {0xA0, 0x9F, 0x00, 0xC0, 0x4F, 0xC3, 0x40, 0xB1}};

// The header must come first: the framework is given only &header, and header.Size says how many
// bytes from that address make up the record.
struct Record {
    INTERFACE header;
    ULONG value;
    void* client;
};

// Counts calls of the record's InterfaceReference. SetUp zeroes it, so the single query made by
// childPrepare leaves exactly 1.
int g_referenced = 0;
VOID countReference(PVOID) {
    g_referenced++;
}
VOID noDereference(PVOID) {}

Record g_parentRecord;           // the parent's original; changed after registration
WDFDEVICE g_child = nullptr;     // the child the parent created
std::vector<std::string> g_log;  // both drivers' callbacks
Record g_received;               // what the child's function driver got
// STATUS_PENDING marks that childPrepare has not asked yet; the query overwrites it with its own
// result.
NTSTATUS g_queryStatus = STATUS_PENDING;
// The lowest version childPrepare accepts. The record is registered as 0x0101, so asking for 1 is
// served.
USHORT g_askVersion = 1;
bool g_forgetAnInit = false;  // the parent allocates a second child init and never frees it

// Wraps a literal without copying it, so the characters must outlive the returned string.
UNICODE_STRING text(const char16_t* s) {
    UNICODE_STRING u;
    u.Buffer = const_cast<PWCHAR>(s);
    // UNICODE_STRING lengths are in bytes and leave out the terminator: the 15 characters of
    // TEST_ENUM\CHILD give 30.
    u.Length = static_cast<USHORT>(std::char_traits<char16_t>::length(s) * 2);
    u.MaximumLength = u.Length;
    return u;
}

// Runs inside the parent's start. The order matters: identity goes into the init, the init becomes
// a device, the interface is registered on that device, and only then is the child added, so its
// function driver can find the interface as soon as it starts.
NTSTATUS makeChild(WDFDEVICE parent) {
    PNP_BUS_INFORMATION bus{kBusGuid, PNPBus, 0};
    // Set on the parent but describing the bus its children sit on; the identity test reads it
    // back from the child's node.
    WdfDeviceSetBusInformationForChildren(parent, &bus);
    // The pointer is dropped on purpose, so nothing can free this init later. The second
    // allocation below still makes a normal child.
    if (g_forgetAnInit) (void)WdfPdoInitAllocate(parent);
    PWDFDEVICE_INIT init = WdfPdoInitAllocate(parent);
    if (init == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    WdfDeviceInitSetDeviceType(init, FILE_DEVICE_BUS_EXTENDER);
    UNICODE_STRING id = text(u"TEST_ENUM\\CHILD"), instance = text(u"0"), description = text(u"Test Child"),
                   location = text(u"Test Place");
    // Each following step runs only if the one before succeeded, so status keeps the first failure
    // and one branch can free the init for all of them.
    NTSTATUS status = WdfPdoInitAssignDeviceID(init, &id);
    if (NT_SUCCESS(status)) status = WdfPdoInitAssignInstanceID(init, &instance);
    if (NT_SUCCESS(status)) status = WdfPdoInitAddHardwareID(init, &id);
    // The same string serves as hardware ID and compatible ID, so both lists in the child's
    // identity hold one equal entry.
    if (NT_SUCCESS(status)) status = WdfPdoInitAddCompatibleID(init, &id);
    if (NT_SUCCESS(status)) status = WdfPdoInitAddDeviceText(init, &description, &location, 0x409);
    if (!NT_SUCCESS(status)) {
        // Until WdfDeviceCreate succeeds the init belongs to this driver, so every earlier way out
        // has to free it.
        WdfDeviceInitFree(init);
        return status;
    }
    WdfPdoInitSetDefaultLocale(init, 0x409);
    // On success the framework takes over the init and clears the pointer; from here on there is a
    // device to look after and no init to free.
    status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &g_child);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    std::memset(&g_parentRecord, 0, sizeof g_parentRecord);
    // Size spans the whole Record, not just INTERFACE, so value is part of what gets copied to a
    // requester.
    g_parentRecord.header.Size = sizeof(Record);
    g_parentRecord.header.Version = 0x0101;
    g_parentRecord.header.InterfaceReference = countReference;
    g_parentRecord.header.InterfaceDereference = noDereference;
    g_parentRecord.value = 1;
    WDF_QUERY_INTERFACE_CONFIG qi;
    // With no callback given, the framework answers queries by itself from the registered record,
    // without asking this driver.
    WDF_QUERY_INTERFACE_CONFIG_INIT(&qi, &g_parentRecord.header, &kRecordGuid, nullptr);
    status = WdfDeviceAddQueryInterface(g_child, &qi);
    if (!NT_SUCCESS(status)) return status;
    g_parentRecord.value = 2;  // after registration: requesters must still see 1
    status = WdfFdoAddStaticChild(parent, g_child);
    if (!NT_SUCCESS(status)) WdfObjectDelete(g_child);  // never added: still ours to delete
    return status;
}

// Hands makeChild's status back as its own, so a child that cannot be made fails the parent's
// start. The failed-add test depends on this.
EVT_WDF_DEVICE_PREPARE_HARDWARE parentPrepare;
NTSTATUS parentPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    g_log.push_back("parent prepare");
    return makeChild(device);
}
EVT_WDF_DEVICE_RELEASE_HARDWARE parentRelease;
NTSTATUS parentRelease(WDFDEVICE, WDFCMRESLIST) {
    g_log.push_back("parent release");
    return STATUS_SUCCESS;
}

// A device with only hardware preparation and release callbacks.
NTSTATUS createDevice(PWDFDEVICE_INIT init, PFN_WDF_DEVICE_PREPARE_HARDWARE prepare,
                      PFN_WDF_DEVICE_RELEASE_HARDWARE release) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
    pnp.EvtDevicePrepareHardware = prepare;
    pnp.EvtDeviceReleaseHardware = release;
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    // The handle is not kept, since the callbacks are passed their device.
    WDFDEVICE device;
    // There is no free on failure here, unlike in makeChild: an init received through a device-add
    // callback remains the framework's when creation fails.
    return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}

EVT_WDF_DRIVER_DEVICE_ADD parentAdd;
NTSTATUS parentAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    return createDevice(init, parentPrepare, parentRelease);
}

NTSTATUS parentEntry(PDRIVER_OBJECT object, PUNICODE_STRING path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, parentAdd);
    return WdfDriverCreate(object, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// Asks for the parent's record from the child's own function device; the query travels down the
// stack to the device the parent created. The outcome goes into g_queryStatus and not into the
// return value, so the child starts even when the query is refused.
EVT_WDF_DEVICE_PREPARE_HARDWARE childPrepare;
NTSTATUS childPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
    g_log.push_back("child prepare");
    // Cleared first so that nothing from an earlier test can pass for a received record.
    std::memset(&g_received, 0, sizeof g_received);
    g_queryStatus = WdfFdoQueryForInterface(device, &kRecordGuid, &g_received.header, sizeof(Record),
                                            g_askVersion, nullptr);
    return STATUS_SUCCESS;
}
EVT_WDF_DEVICE_RELEASE_HARDWARE childRelease;
NTSTATUS childRelease(WDFDEVICE, WDFCMRESLIST) {
    g_log.push_back("child release");
    return STATUS_SUCCESS;
}

EVT_WDF_DRIVER_DEVICE_ADD childAdd;
NTSTATUS childAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    g_log.push_back("child add");
    return createDevice(init, childPrepare, childRelease);
}

NTSTATUS childEntry(PDRIVER_OBJECT object, PUNICODE_STRING path) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, childAdd);
    return WdfDriverCreate(object, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// Loads both drivers before any device exists. The globals outlive a test, so the ones that tests
// compare are put back here.
class Children : public FrameworkTest {
  protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        g_log.clear();
        g_referenced = 0;
        g_askVersion = 1;
        g_queryStatus = STATUS_PENDING;
        ASSERT_EQ(system().loadDriver("parent", parentEntry), STATUS_SUCCESS);
        ASSERT_EQ(system().loadDriver("child", childEntry), STATUS_SUCCESS);
        // The child is found by its hardware ID alone: when the parent reports it, this binding
        // picks the driver whose childAdd runs. The string has to match the one makeChild assigns.
        system().bindHardwareId(u"TEST_ENUM\\CHILD", "child");
    }
    // The parent's driver is named outright, while the child's comes from the binding. When this
    // returns the child has been started too, and the tests read its log entries without running
    // the machine further.
    wdfsim::NodeId startParent() {
        wdfsim::NodeId node = system().reportDevice(u"USB\\VID_1\\1", {u"USB\\VID_1"}, "parent");
        EXPECT_EQ(system().start(node), STATUS_SUCCESS);
        return node;
    }
};

TEST_F(Children, AChildIsReportedWithItsIdentityAndGetsItsDriver) {
    wdfsim::NodeId parent = startParent();
    auto kids = system().children(parent);
    ASSERT_EQ(kids.size(), 1u);
    wdfsim::DeviceIdentity id = system().identity(kids[0]);
    // The path is the device ID and the instance ID joined by a backslash: TEST_ENUM\CHILD and 0.
    EXPECT_EQ(id.instancePath, u"TEST_ENUM\\CHILD\\0");
    EXPECT_EQ(id.hardwareIds, std::vector<std::u16string>{u"TEST_ENUM\\CHILD"});
    EXPECT_EQ(id.compatibleIds, std::vector<std::u16string>{u"TEST_ENUM\\CHILD"});
    EXPECT_EQ(id.description, u"Test Child");
    EXPECT_EQ(id.location, u"Test Place");
    EXPECT_EQ(id.defaultLocale, 0x409u);
    EXPECT_EQ(id.deviceType, static_cast<DEVICE_TYPE>(FILE_DEVICE_BUS_EXTENDER));
    ASSERT_TRUE(id.hasBusInformation);
    EXPECT_TRUE(id.busInformation.BusTypeGuid == kBusGuid);
    EXPECT_EQ(id.busInformation.LegacyBusType, PNPBus);
    // The child's driver ran after the parent's start had finished.
    EXPECT_EQ(g_log, (std::vector<std::string>{"parent prepare", "child add", "child prepare"}));
    EXPECT_EQ(system().state(kids[0]), wdfsim::DeviceState::Started);
    // The node's physical device is the very handle makeChild stored; the device made in childAdd
    // is a separate one stacked on it.
    EXPECT_EQ(system().physicalDevice(kids[0]), g_child);

    // Removal takes the child's stack down before the parent's.
    g_log.clear();
    // Only the parent is removed by name; its child must follow without a call of its own.
    system().remove(parent);
    EXPECT_EQ(g_log, (std::vector<std::string>{"child release", "parent release"}));
    EXPECT_EQ(system().state(kids[0]), wdfsim::DeviceState::Removed);
}

TEST_F(Children, AChildReportedRemovedIsTakenDownAfterTheCallingCallback) {
    wdfsim::NodeId parent = startParent();
    wdfsim::NodeId child = system().children(parent)[0];
    g_log.clear();
    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.Removed = WdfTrue;
    // Marks the child as removed through the parent's handle to it. The call only records the
    // change, and the teardown follows later.
    WdfDeviceSetDeviceState(g_child, &state);
    EXPECT_TRUE(g_log.empty());  // not from inside the caller
    // Machine time has to pass before the pending removal is carried out; one millisecond is
    // enough.
    machine().runFor(kmachine::kMillisecond);
    EXPECT_EQ(g_log, std::vector<std::string>{"child release"});
    EXPECT_EQ(system().state(child), wdfsim::DeviceState::Removed);
    // Losing a child must leave its parent running.
    EXPECT_EQ(system().state(parent), wdfsim::DeviceState::Started);
}

// The records of removed nodes go once nothing refers to them: not while the parent's child
// device still stands, and then the parent's and the child's at once. Their ids name no node and
// are not given again.
TEST_F(Children, RemovedNodesAreForgottenOnceTheirDevicesAreGone) {
    wdfsim::NodeId parent = startParent();
    wdfsim::NodeId child = system().children(parent)[0];
    EXPECT_EQ(system().forgetRemovedNodes(), 0u);  // nothing removed yet

    WDF_DEVICE_STATE state;
    WDF_DEVICE_STATE_INIT(&state);
    state.Removed = WdfTrue;
    WdfDeviceSetDeviceState(g_child, &state);
    machine().runFor(kmachine::kMillisecond);
    ASSERT_EQ(system().state(child), wdfsim::DeviceState::Removed);
    EXPECT_EQ(system().forgetRemovedNodes(), 0u);  // the parent's child device is still there
    EXPECT_EQ(system().children(parent), std::vector<wdfsim::NodeId>{child});

    system().remove(parent);
    EXPECT_EQ(system().forgetRemovedNodes(), 2u);
    EXPECT_TRUE(system().nodes().empty());
    EXPECT_EQ(system().state(parent), wdfsim::DeviceState::Removed);
    EXPECT_EQ(system().state(child), wdfsim::DeviceState::Removed);
    EXPECT_TRUE(system().identity(parent).instancePath.empty());
    EXPECT_FALSE(system().findNode(u"USB\\VID_1\\1").has_value());

    const wdfsim::NodeId again = startParent();
    EXPECT_GT(again, std::max(parent, child));
    EXPECT_EQ(system().state(again), wdfsim::DeviceState::Started);
    EXPECT_EQ(system().nodes().size(), 2u);
}

TEST_F(Children, AQueryGetsTheCopyTakenAtRegistration) {
    wdfsim::NodeId parent = startParent();
    ASSERT_EQ(g_queryStatus, STATUS_SUCCESS);
    EXPECT_EQ(g_received.value, 1u);  // not the 2 written after registration
    // The requester asked for version 1 and receives the record's own version, 0x0101.
    EXPECT_EQ(g_received.header.Version, 0x0101);
    // Stands for childPrepare's single query, so it is read before the further queries below are
    // made.
    EXPECT_EQ(g_referenced, 1);  // the copy handed out was referenced

    // The same through the system, as a WDM driver on the child asks; too new a
    // version or too small a record is not served.
    wdfsim::NodeId child = system().children(parent)[0];
    Record r{};
    EXPECT_EQ(system().queryInterface(child, kRecordGuid, sizeof r, 0x0101, &r.header), STATUS_SUCCESS);
    EXPECT_EQ(r.value, 1u);
    // One above the registered 0x0101, with the right size and GUID, so the version alone causes
    // the refusal.
    EXPECT_EQ(system().queryInterface(child, kRecordGuid, sizeof r, 0x0102, &r.header), STATUS_NOT_SUPPORTED);
    // Version 1 would be served, but a bare INTERFACE is smaller than the registered Record.
    EXPECT_EQ(system().queryInterface(child, kRecordGuid, sizeof(INTERFACE), 1, &r.header),
              STATUS_NOT_SUPPORTED);
    // Flipping the lowest bit turns 0x5D1C7B40 into 0x5D1C7B41. Size and version are acceptable,
    // so only the GUID can be the reason for the refusal.
    GUID other = kRecordGuid;
    other.Data1 ^= 1;
    EXPECT_EQ(system().queryInterface(child, other, sizeof r, 1, &r.header), STATUS_NOT_SUPPORTED);
}

// A child's init that the driver neither uses nor frees keeps its parent referenced: the machine's
// teardown reports it, once.
TEST(ChildInit, OneNeitherUsedNorFreedIsReportedAtTeardown) {
    // Declared outside the block because the report comes while the machine is destroyed, and the
    // strings must still be there to check afterwards.
    std::vector<std::string> leaks;
    {
        kmachine::Machine machine;
        // Must be set before the teardown it listens for. Only reference leaks are collected, so
        // other violations do not disturb the count.
        machine.verifier().setHandler([&](const kmachine::Violation& v) {
            if (v.rule == kmachine::Rule::ReferenceLeak) leaks.push_back(v.text());
        });
        g_forgetAnInit = true;
        {
            // The inner block ends the system before the machine, so whatever is still referenced
            // then is left for the machine to report.
            wdfsim::System system;
            ASSERT_EQ(system.loadDriver("parent", parentEntry), STATUS_SUCCESS);
            wdfsim::NodeId node = system.reportDevice(u"USB\\VID_1\\1", {u"USB\\VID_1"}, "parent");
            EXPECT_EQ(system.start(node), STATUS_SUCCESS);
            system.remove(node);
            system.unloadDriver("parent");
        }
        g_forgetAnInit = false;
    }
    ASSERT_EQ(leaks.size(), 1u);
    // The report has to name the call that took the reference, which is what leads a driver writer
    // to the lost init.
    EXPECT_NE(leaks[0].find("WdfPdoInitAllocate"), std::string::npos) << leaks[0];
}

// Adding a static child may fail for want of memory: the start fails with that status, and the
// driver deletes the child it could not add (the fixture's verifier reports a refused delete or a
// leak).
TEST_F(Children, AFailedAddOfAStaticChildFailsTheStart) {
    // Makes the first attempt to add a static child fail. The status then passes from makeChild
    // through parentPrepare to start.
    machine().faults().failNth("wdf.staticchild.add", 1);
    wdfsim::NodeId node = system().reportDevice(u"USB\\VID_1\\1", {u"USB\\VID_1"}, "parent");
    EXPECT_EQ(system().start(node), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(system().children(node).empty());
    // Other allocations could fail with the same status; this count proves that the failure was
    // the injected one.
    EXPECT_EQ(machine().faults().injected("wdf.staticchild.add"), 1u);
}

}  // namespace
