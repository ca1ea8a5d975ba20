// The driver object, its framework forwarders and the image's entry sequence. PASSIVE_LEVEL.
#include "frame/driver.h"

#include "frame/debug.h"
#include "frame/lib.h"
#include "frame/processor.h"

namespace QV::DRV {

Driver* g_pDriver = nullptr;

namespace DriverEvents {

// The framework's driver handle is not needed: there is one driver object.
NTSTATUS onDeviceAdd(WDFDRIVER /*hDriver*/, PWDFDEVICE_INIT pDeviceInit) {
    if (g_pDriver == nullptr) return STATUS_INVALID_PARAMETER;
    return g_pDriver->addDevice(pDeviceInit);
}

void onUnload(WDFDRIVER /*hDriver*/) {
    Driver* pDriver = g_pDriver;
    if (pDriver == nullptr) return;
    pDriver->unload();
    delete pDriver;
    Lib::shutdown();
}

}  // namespace DriverEvents

NTSTATUS Driver::entry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, DriverEvents::onDeviceAdd);
    config.EvtDriverUnload = DriverEvents::onUnload;
    config.DriverInitFlags = 0;
    config.DriverPoolTag = 0;

    NTSTATUS status =
        WdfDriverCreate(pDriverObject, pRegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, &m_hDriver);
    if (!NT_SUCCESS(status)) {
        report(kCategoryDevice, "QV::DRV::Driver::entry: DriverCreate() failed!\n");
        return status;
    }
    g_pDriver = this;
    return STATUS_SUCCESS;
}

void Driver::unload() {
    g_pDriver = nullptr;
}

NTSTATUS Driver::addDevice(PWDFDEVICE_INIT pDeviceInit) {
    if (pDeviceInit == nullptr) return STATUS_INVALID_PARAMETER;

    Device* pDevice = createDevice();
    if (pDevice == nullptr) {
        report(kCategoryDevice, "QV::DRV::Driver::addDevice: Allocation of Device failed!\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = pDevice->init(pDeviceInit);
    if (!NT_SUCCESS(status)) {
        delete pDevice;
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS driverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath,
                     Driver* (*pfnCreateDriver)()) {
    // First, before any code that reads a processor feature: no C runtime runs initialisers here.
    detectProcessorFeatures();
    if (!Lib::init()) return STATUS_INSUFFICIENT_RESOURCES;

    Driver* pDriver = pfnCreateDriver();
    if (pDriver == nullptr) {
        report(kCategoryEntry, "DriverEntry: Allocation of DriverObject failed!\n");
        Lib::shutdown();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = pDriver->entry(pDriverObject, pRegistryPath);
    if (!NT_SUCCESS(status)) {
        report(kCategoryEntry, "DriverEntry: DriverEntry() failed!\n");
        // The system unloads the image without calling unload; free the object here so a failed
        // load leaves no pool behind.
        delete pDriver;
        Lib::shutdown();
        return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace QV::DRV
