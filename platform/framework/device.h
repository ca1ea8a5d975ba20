// The framework device behind WDFDEVICE and the init record behind
// PWDFDEVICE_INIT, with the settings kept for tests to read back.
// PASSIVE_LEVEL for PnP paths; lookups at any IRQL <= DISPATCH_LEVEL.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "object.h"

namespace wdfsim {

class Driver;
class Device;
class Queue;
class IoTarget;
struct DevNode;

// One localized pair of child texts.
struct DeviceText {
    std::u16string description;
    std::u16string location;
    LCID locale = 0;
};

// What a driver sets on a device init before WdfDeviceCreate.
struct DeviceSettings {
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower{};  // Size 0 until set
    bool hasRequestAttributes = false;
    WDF_OBJECT_ATTRIBUTES requestAttributes{};
    bool hasFileObjectConfig = false;
    WDF_FILEOBJECT_CONFIG fileObjectConfig{};
    bool hasFileObjectAttributes = false;
    WDF_OBJECT_ATTRIBUTES fileObjectAttributes{};
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    PFN_WDF_IO_IN_CALLER_CONTEXT ioInCallerContext = nullptr;
    DEVICE_TYPE deviceType = FILE_DEVICE_UNKNOWN;
    // Identity of a child (WdfPdoInit...).
    std::u16string deviceId;
    std::u16string instanceId;
    std::vector<std::u16string> hardwareIds;
    std::vector<std::u16string> compatibleIds;
    std::vector<DeviceText> texts;
    LCID defaultLocale = 0;
};

}  // namespace wdfsim

// The init record. Lives from add-device (or WdfPdoInitAllocate) until
// WdfDeviceCreate succeeds, the add-device returns, or WdfDeviceInitFree.
struct WDFDEVICE_INIT {
    wdfsim::Driver* driver = nullptr;
    wdfsim::DevNode* node = nullptr;    // the device instance it is for; null for a child not yet added
    wdfsim::Device* childOf = nullptr;  // set for WdfPdoInitAllocate
    wdfsim::DeviceSettings settings;
    bool consumed = false;  // WdfDeviceCreate succeeded with it
};

namespace wdfsim {
// A child's init from WdfPdoInitAllocate is the driver's until WdfDeviceCreate uses it or
// WdfDeviceInitFree frees it; one still held when the machine is torn down is reported as a leak
// (it keeps its parent referenced). Any thread.
void trackChildInit(PWDFDEVICE_INIT init);
void untrackChildInit(PWDFDEVICE_INIT init);
}  // namespace wdfsim

namespace wdfsim {

enum class DevicePower {
    Added,     // created, not started
    Working,   // D0
    Sleeping,  // D3 with the system asleep
    Stopped,   // PnP stop for a resource rebalance: out of D0, hardware released, restarted later
    Removed,   // released and being deleted
    Failed,    // a start or power transition failed; torn down
};

struct QueryInterfaceRecord {
    GUID type{};
    std::vector<uint8_t> bytes;  // the copy taken at registration (INTERFACE header first)
    BOOLEAN sendToParentStack = FALSE;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST callback = nullptr;
};

struct DeviceInterfaceRecord {
    GUID classGuid{};
    std::u16string referenceString;
    std::u16string symbolicLink;  // what applications open
};

class Device final : public Object {
  public:
    Device(Driver* driver, DevNode* node, Device* childOf, DeviceSettings settings);

    [[nodiscard]] static Device* from(WDFDEVICE handle, const char* place) {
        return Object::as<Device>(handle, ObjectType::Device, place);
    }
    [[nodiscard]] WDFDEVICE wdfHandle() const { return handleAs<WDFDEVICE>(); }

    Driver* const driver;
    DevNode* node;          // the system's record (a child's is set when it is added); frameworkLock
    Device* const childOf;  // the parent FDO of a child (PDO) device, else null
    const DeviceSettings settings;

    // PnP-facing state; frameworkLock.
    WDF_DEVICE_PNP_CAPABILITIES pnpCapabilities{};
    WDF_DEVICE_STATE deviceState{};
    bool hasBusInformation = false;
    PNP_BUS_INFORMATION busInformation{};
    std::vector<DeviceInterfaceRecord> interfaces;
    std::vector<QueryInterfaceRecord> queryInterfaces;
    std::vector<Device*> staticChildren;  // children added with WdfFdoAddStaticChild
    Queue* defaultQueue = nullptr;
    std::vector<Queue*> queues;
    DevicePower power = DevicePower::Added;
    IoTarget* localTarget = nullptr;  // created on first WdfDeviceGetIoTarget

    // Where the PnP and power sequence stands; pnpLock (written by the sequence's steps).
    bool surpriseRemoved = false;
    bool hardwarePrepared = false;
    bool selfManagedIoStarted = false;  // init or restart done, suspend not yet

    size_t openFiles = 0;                  // file objects of open handles; frameworkLock
    std::vector<class FileObject*> files;  // those file objects; frameworkLock
    bool deleteWhenClosed = false;         // removed while handles were open; frameworkLock

    // PnP and power callbacks of one device run one at a time.
    std::recursive_mutex pnpLock;

  protected:
    void onDelete() override;
};

}  // namespace wdfsim
