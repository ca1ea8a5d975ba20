// The driver object: owns the framework driver and turns each add-device event into one initialised
// device object; plus the image's entry sequence. PASSIVE_LEVEL throughout; the framework never runs
// entry, add-device and unload concurrently.
#pragma once

#include "ntddk.h"
#include "wdf.h"

#include "frame/device.h"
#include "frame/poolobject.h"

namespace QV::DRV {

class Driver : public PoolObject {
  public:
    Driver() = default;
    virtual ~Driver() = default;

    // Creates the framework driver with the add-device and unload forwarders; on success this object
    // becomes g_pDriver.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS
        entry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);
    // Allocates (allocatePool) and constructs the image's device object; null on failure.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual Device* createDevice() = 0;
    // Detaches this object from g_pDriver.
    _IRQL_requires_(PASSIVE_LEVEL) virtual void unload();
    // One device object per framework device; on success the framework device's context owns it
    // until release of the hardware.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS addDevice(PWDFDEVICE_INIT pDeviceInit);

    // Framework driver; null until entry has created it. The framework deletes it itself.
    WDFDRIVER m_hDriver = nullptr;
};

// The one driver object, from a successful Driver::entry to unload. Plain variable: see above.
extern Driver* g_pDriver;

// The framework callbacks Driver::entry registers; both forward to g_pDriver.
namespace DriverEvents {
// STATUS_INVALID_PARAMETER when there is no driver object.
EVT_WDF_DRIVER_DEVICE_ADD onDeviceAdd;
// Unloads and destroys the driver object, then shuts the library down; nothing without one.
EVT_WDF_DRIVER_UNLOAD onUnload;
}  // namespace DriverEvents

// The entry sequence of a driver image: Lib::init, the driver object from pfnCreateDriver
// (allocatePool; null on failure), Driver::entry. A failed entry leaves nothing allocated and the
// library shut down. The image's DriverEntry calls this with its own driver class (driverEntryFor).
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    driverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath, Driver* (*pfnCreateDriver)());

template <class TDriver>
[[nodiscard]] NTSTATUS driverEntryFor(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return driverEntry(pDriverObject, pRegistryPath, []() -> Driver* { return new TDriver(); });
}

}  // namespace QV::DRV
