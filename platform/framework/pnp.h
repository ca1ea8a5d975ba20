// The framework's side of the PnP manager: device nodes and the hooks device
// code calls into the simulated system. PASSIVE_LEVEL, machine thread.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "control/system.h"
#include "device.h"

namespace wdfsim {

class Driver;

struct DevNode {
    NodeId id = 0;
    DeviceIdentity identity;
    DevNode* parent = nullptr;
    std::vector<DevNode*> children;
    std::string driverName;  // function driver, empty when none
    Driver* driver = nullptr;
    Device* fdo = nullptr;  // the function driver's device; frameworkLock
    Device* pdo = nullptr;  // the parent's child device (children only)
    // Written on the machine thread; read under frameworkLock by application threads that look up
    // a device path (CreateFileW), so each store and load is atomic.
    std::atomic<DeviceState> state{DeviceState::Reported};
    NTSTATUS lastStatus = STATUS_SUCCESS;
    bool deferredAdd = false;  // reported during a parent's PnP callback; added afterwards
};

// The parent reported a static child; the system creates its node and adds a
// function driver once the parent's current PnP operation has finished.
[[nodiscard]] NTSTATUS systemAddStaticChild(Device& parent, Device& child);
// A device's symbolic link for an interface class.
std::u16string systemInterfaceLink(const Device& device, const GUID& classGuid,
                                   const std::u16string& reference);
// The device asked to be reported removed or failed (WdfDeviceSetDeviceState).
void systemDeviceStateChanged(Device& device);
// A file object of device is gone (closed, or its open failed); a device
// removed while handles were open is deleted with its last one.
void systemFileClosed(Device& device);
// A device is being deleted: the node forgets it.
void systemForgetDevice(Device& device);
// Looks up a query-interface record for a child's stack.
[[nodiscard]] NTSTATUS systemQueryInterface(const DevNode* node, const GUID& guid, USHORT size,
                                            USHORT version, PINTERFACE interface);

std::u16string guidText(const GUID& guid);

}  // namespace wdfsim
