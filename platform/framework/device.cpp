// Device init settings, WdfDeviceCreate and the device's PnP-facing DDIs.
// PASSIVE_LEVEL unless noted.
#include "device.h"

#include <cstring>

#include "control/machine.h"
#include "control/verifier.h"
#include "driver.h"
#include "iotarget.h"
#include "pnp.h"
#include "queue.h"

#ifndef STATUS_OBJECT_NAME_COLLISION
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#endif

namespace wdfsim {

namespace {

// Guard shared by the init setters and WdfDeviceCreate. A null or consumed init is reported to the
// verifier and the caller leaves without changing any setting.
bool checkInit(PWDFDEVICE_INIT init, const char* place) {
    if (init == nullptr || init->consumed) {
        kmachine::verify(kmachine::Rule::InvalidParameter, place, "no device init, or one already used");
        return false;
    }
    return true;
}

// The local target of a device with nothing below it in the simulation.
class NullTarget final : public IoTarget {
  public:
    explicit NullTarget(Device* device) : IoTarget(device) {}
    // Ends each request at once with STATUS_NOT_SUPPORTED and zero bytes. The outcome travels
    // through the completion, and STATUS_PENDING tells the caller not to take the return value as
    // the result.
    NTSTATUS deliver(Request& request) override {
        complete(request, STATUS_NOT_SUPPORTED, 0);
        return STATUS_PENDING;
    }
};

}  // namespace

// The settings arrive by value and are moved into a const member, so what the init held at
// creation is fixed for the life of the device. The two INIT calls fill in the structure sizes and
// set the fields to their defaults, which WdfDeviceSetDeviceState relies on when it merges.
Device::Device(Driver* driver_, DevNode* node_, Device* childOf_, DeviceSettings settings_)
    : Object(ObjectType::Device, false),
      driver(driver_),
      node(node_),
      childOf(childOf_),
      settings(std::move(settings_)) {
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCapabilities);
    WDF_DEVICE_STATE_INIT(&deviceState);
}

void Device::onDelete() {
    systemForgetDevice(*this);
}

}  // namespace wdfsim

using namespace wdfsim;

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    if (!checkInit(DeviceInit, "WdfDeviceInitSetPnpPowerEventCallbacks")) return;
    // Size must match exactly, which catches a structure that was never initialised. The table is
    // then copied, so the driver's own copy may be a local variable.
    if (PnpPowerEventCallbacks == nullptr ||
        PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        kmachine::verify(kmachine::Rule::InvalidParameter, "WdfDeviceInitSetPnpPowerEventCallbacks",
                         "malformed callbacks");
        return;
    }
    DeviceInit->settings.pnpPower = *PnpPowerEventCallbacks;
}

VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes) {
    // Null attributes are ignored without a report and leave earlier ones in force, while a bad
    // init is reported by checkInit.
    if (!checkInit(DeviceInit, "WdfDeviceInitSetRequestAttributes") || RequestAttributes == nullptr) return;
    DeviceInit->settings.hasRequestAttributes = true;
    DeviceInit->settings.requestAttributes = *RequestAttributes;
}

VOID WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT DeviceInit,
                                               PFN_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext) {
    if (!checkInit(DeviceInit, "WdfDeviceInitSetIoInCallerContextCallback")) return;
    // Null is accepted and removes an earlier callback; deliverInCallerContext then returns false
    // and the request is queued directly.
    DeviceInit->settings.ioInCallerContext = EvtIoInCallerContext;
}

VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes) {
    if (!checkInit(DeviceInit, "WdfDeviceInitSetFileObjectConfig")) return;
    if (FileObjectConfig == nullptr || FileObjectConfig->Size != sizeof(WDF_FILEOBJECT_CONFIG)) {
        kmachine::verify(kmachine::Rule::InvalidParameter, "WdfDeviceInitSetFileObjectConfig",
                         "malformed config");
        return;
    }
    DeviceInit->settings.hasFileObjectConfig = true;
    DeviceInit->settings.fileObjectConfig = *FileObjectConfig;
    // The flag is rewritten on every call, so a second call without attributes switches off those
    // of the first. The old structure stays in place, and only the flag says whether it counts.
    DeviceInit->settings.hasFileObjectAttributes = FileObjectAttributes != nullptr;
    if (FileObjectAttributes != nullptr) DeviceInit->settings.fileObjectAttributes = *FileObjectAttributes;
}

VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) {
    if (!checkInit(DeviceInit, "WdfDeviceInitSetIoType")) return;
    DeviceInit->settings.ioType = IoType;
}

VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, DEVICE_TYPE DeviceType) {
    if (!checkInit(DeviceInit, "WdfDeviceInitSetDeviceType")) return;
    DeviceInit->settings.deviceType = DeviceType;
}

VOID WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit) {
    if (DeviceInit == nullptr) return;
    if (DeviceInit->childOf == nullptr) {
        // An add-device init belongs to the framework, which frees it itself.
        kmachine::verify(kmachine::Rule::InvalidParameter, "WdfDeviceInitFree",
                         "only a child's init from WdfPdoInitAllocate may be freed by the driver");
        return;
    }
    if (DeviceInit->consumed) {
        kmachine::verify(kmachine::Rule::InvalidParameter, "WdfDeviceInitFree",
                         "init already used by WdfDeviceCreate");
        return;
    }
    // The order matters: the init leaves the leak tracking while it still exists, and its
    // reference on the parent is dropped through childOf before the delete takes that pointer
    // away.
    untrackChildInit(DeviceInit);
    DeviceInit->childOf->dereference();
    delete DeviceInit;
}

// Turns an init into a device. Until createObject succeeds nothing in the init changes, so after a
// failure the driver still holds it and may try again or, for a child, free it. After success the
// caller's init pointer is null.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device_) {
    const char* place = "WdfDeviceCreate";
    // Cleared first, so each failure path below leaves the caller with a null handle.
    if (Device_ != nullptr) *Device_ = nullptr;
    if (DeviceInit == nullptr || Device_ == nullptr || !checkInit(*DeviceInit, place))
        return STATUS_INVALID_PARAMETER;
    if (!kmachine::requireIrql(PASSIVE_LEVEL, place)) return STATUS_INVALID_DEVICE_REQUEST;
    PWDFDEVICE_INIT init = *DeviceInit;
    bool child = init->childOf != nullptr;
    // A child cannot be created without a device ID; the driver has to set one on the init
    // beforehand.
    if (child && init->settings.deviceId.empty()) return STATUS_INVALID_DEVICE_REQUEST;
    // A child device is parented to the device whose init produced it, any other device to its
    // driver.
    Object* parent = child ? static_cast<Object*>(init->childOf) : static_cast<Object*>(init->driver);
    NTSTATUS status;
    wdfsim::Device* d =
        createObject<wdfsim::Device>(&status, "wdf.device.create", DeviceAttributes, parent, place,
                                     init->driver, init->node, init->childOf, init->settings);
    if (d == nullptr) return status;
    // Links the system's node to its device for function devices only. A child has its node set
    // later, when it is added.
    if (!child && init->node != nullptr) {
        std::lock_guard g(frameworkLock());
        init->node->fdo = d;
    }
    init->consumed = true;
    *DeviceInit = nullptr;
    // A child's init ends here, along with the reference it held on its parent. An add-device init
    // is only marked consumed, because the framework frees it.
    if (child) {
        untrackChildInit(init);
        init->childOf->dereference();
        delete init;
    }
    *Device_ = d->wdfHandle();
    return STATUS_SUCCESS;
}

VOID WdfDeviceSetPnpCapabilities(WDFDEVICE Device_, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities) {
    wdfsim::Device* d = wdfsim::Device::from(Device_, "WdfDeviceSetPnpCapabilities");
    if (d == nullptr || PnpCapabilities == nullptr) return;
    std::lock_guard g(frameworkLock());
    d->pnpCapabilities = *PnpCapabilities;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device_, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    wdfsim::Device* d = wdfsim::Device::from(Device_, "WdfDeviceCreateDeviceInterface");
    if (d == nullptr || InterfaceClassGUID == nullptr) return STATUS_INVALID_PARAMETER;
    // Checked before any record is built, so a failed creation leaves the device's interface list
    // as it was.
    if (wdfsim::creationFails("wdf.device.interface", "WdfDeviceCreateDeviceInterface"))
        return STATUS_INSUFFICIENT_RESOURCES;
    DeviceInterfaceRecord record;
    record.classGuid = *InterfaceClassGUID;
    // Length counts bytes, not characters: a Length of 8 gives 4 UTF-16 units. The string need not
    // be null-terminated, and a missing one leaves the reference string empty.
    if (ReferenceString != nullptr && ReferenceString->Buffer != nullptr)
        record.referenceString.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    // The link is worked out before frameworkLock is taken, so the system call runs outside the
    // lock.
    record.symbolicLink = systemInterfaceLink(*d, record.classGuid, record.referenceString);
    std::lock_guard g(frameworkLock());
    // Registering the same class and reference string again succeeds without adding a second
    // record. The same class with a different reference string is a separate interface.
    for (const DeviceInterfaceRecord& r : d->interfaces)
        if (r.classGuid == record.classGuid && r.referenceString == record.referenceString)
            return STATUS_SUCCESS;
    d->interfaces.push_back(std::move(record));
    return STATUS_SUCCESS;
}

VOID WdfDeviceSetDeviceState(WDFDEVICE Device_, PWDF_DEVICE_STATE DeviceState) {
    wdfsim::Device* d = wdfsim::Device::from(Device_, "WdfDeviceSetDeviceState");
    if (d == nullptr || DeviceState == nullptr || DeviceState->Size != sizeof(WDF_DEVICE_STATE)) return;
    {
        std::lock_guard g(frameworkLock());
        WDF_DEVICE_STATE& s = d->deviceState;
        // WdfUseDefault means "leave as it is", so a driver can change one field at a time. If
        // Failed is already WdfTrue and the next call sets only Removed, Failed stays WdfTrue;
        // clearing it takes an explicit WdfFalse.
        auto merge = [](WDF_TRI_STATE& into, WDF_TRI_STATE value) {
            if (value != WdfUseDefault) into = value;
        };
        merge(s.Disabled, DeviceState->Disabled);
        merge(s.DontDisplayInUI, DeviceState->DontDisplayInUI);
        merge(s.Failed, DeviceState->Failed);
        merge(s.NotDisableable, DeviceState->NotDisableable);
        merge(s.Removed, DeviceState->Removed);
        merge(s.ResourcesChanged, DeviceState->ResourcesChanged);
    }
    // Called after the block has released frameworkLock, with the merged state already visible.
    systemDeviceStateChanged(*d);
}

VOID WdfDeviceSetBusInformationForChildren(WDFDEVICE Device_, PPNP_BUS_INFORMATION BusInformation) {
    wdfsim::Device* d = wdfsim::Device::from(Device_, "WdfDeviceSetBusInformationForChildren");
    if (d == nullptr || BusInformation == nullptr) return;
    std::lock_guard g(frameworkLock());
    // The flag tells bus information that was set from the zeroed default; a later call replaces
    // the whole structure.
    d->hasBusInformation = true;
    d->busInformation = *BusInformation;
}

NTSTATUS WdfDeviceAddQueryInterface(WDFDEVICE Device_, PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig) {
    const char* place = "WdfDeviceAddQueryInterface";
    wdfsim::Device* d = wdfsim::Device::from(Device_, place);
    if (d == nullptr || InterfaceConfig == nullptr ||
        InterfaceConfig->Size != sizeof(WDF_QUERY_INTERFACE_CONFIG) ||
        InterfaceConfig->InterfaceType == nullptr)
        return STATUS_INVALID_PARAMETER;
    QueryInterfaceRecord record;
    record.type = *InterfaceConfig->InterfaceType;
    record.sendToParentStack = InterfaceConfig->SendQueryToParentStack;
    record.callback = InterfaceConfig->EvtDeviceProcessQueryInterfaceRequest;
    if (InterfaceConfig->Interface != nullptr) {
        // Size covers the whole interface, header included, and decides how many bytes are copied.
        // On a 64-bit build the header is 32 bytes, so a Size of 16 is rejected, while 48 copies
        // the header and 16 bytes of the driver's own members.
        USHORT size = InterfaceConfig->Interface->Size;
        if (size < sizeof(INTERFACE)) {
            kmachine::verify(kmachine::Rule::InvalidParameter, place,
                             "INTERFACE.Size smaller than its header");
            return STATUS_INVALID_PARAMETER;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(InterfaceConfig->Interface);
        record.bytes.assign(bytes, bytes + size);  // the record is copied now
    } else if (!record.sendToParentStack) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard g(frameworkLock());
    // One record per interface type. Unlike a repeated device interface, a duplicate here is an
    // error, and the first registration stays unchanged.
    for (const QueryInterfaceRecord& r : d->queryInterfaces)
        if (r.type == record.type) return STATUS_OBJECT_NAME_COLLISION;
    d->queryInterfaces.push_back(std::move(record));
    return STATUS_SUCCESS;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface, USHORT Size,
                                 USHORT Version, PVOID InterfaceSpecificData) {
    (void)InterfaceSpecificData;
    wdfsim::Device* d = wdfsim::Device::from(Fdo, "WdfFdoQueryForInterface");
    if (d == nullptr || InterfaceType == nullptr || Interface == nullptr) return STATUS_INVALID_PARAMETER;
    // The query starts from this device's node, and the system's answer is returned as it is.
    // Interface is the caller's buffer, described by Size and Version.
    return systemQueryInterface(d->node, *InterfaceType, Size, Version, Interface);
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device_) {
    wdfsim::Device* d = wdfsim::Device::from(Device_, "WdfDeviceGetDriver");
    return d != nullptr && d->driver != nullptr ? d->driver->wdfHandle() : nullptr;
}

WDFQUEUE WdfDeviceGetDefaultQueue(WDFDEVICE Device_) {
    wdfsim::Device* d = wdfsim::Device::from(Device_, "WdfDeviceGetDefaultQueue");
    if (d == nullptr) return nullptr;
    std::lock_guard g(frameworkLock());
    // Null means either a bad handle or a device with no default queue yet.
    return d->defaultQueue != nullptr ? d->defaultQueue->wdfHandle() : nullptr;
}

// Creates the local target on first use and returns the stored one afterwards. The target is
// created with the device as its parent, so the driver does not manage it separately.
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device_) {
    wdfsim::Device* d = wdfsim::Device::from(Device_, "WdfDeviceGetIoTarget");
    if (d == nullptr) return nullptr;
    {
        std::lock_guard g(frameworkLock());
        if (d->localTarget != nullptr) return d->localTarget->wdfHandle();
    }
    // Creation runs without frameworkLock, which is taken again only to store the pointer. On
    // failure localTarget stays null, so a later call tries again.
    NTSTATUS status;
    NullTarget* t = createObject<NullTarget>(&status, nullptr, nullptr, d, "WdfDeviceGetIoTarget", d);
    if (t == nullptr) return nullptr;
    std::lock_guard g(frameworkLock());
    d->localTarget = t;
    return t->wdfHandle();
}
