// The stand-in's driver image: one function device per child device it is bound to, which obtains
// the parent's interface at prepare-hardware and lets go of it at release. PASSIVE_LEVEL.
#include "standin.h"

namespace korvastandin {

namespace {

// Ties a KMDF driver to the devices it is given. The entry routine registers a device-add
// callback, which registers the two hardware callbacks and creates a device carrying this context.
// Prepare-hardware queries the parent's interface, attaches a driver object to it and only then
// stores the pointer here; release-hardware undoes those steps in reverse. standinForDevice reads
// the same pointer, so it gives null outside that span.
struct tStandinContext {
    StandinAudioDriver* m_pDriver;  // set from prepare- to release-hardware
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(tStandinContext, getStandinContext)

EVT_WDF_DEVICE_PREPARE_HARDWARE onPrepareHardware;
NTSTATUS onPrepareHardware(WDFDEVICE hDevice, WDFCMRESLIST /*hRaw*/, WDFCMRESLIST /*hTranslated*/) {
    tAudioMidiInterface record = {};
    NTSTATUS status = WdfFdoQueryForInterface(hDevice, &kAudioMidiInterfaceGuid, &record.m_header,
                                              sizeof(record), kAudioMidiInterfaceVersion, nullptr);
    if (!NT_SUCCESS(status)) return status;
    StandinAudioDriver* pDriver = StandinAudioDriver::create();
    if (pDriver == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    status = pDriver->attach(record);
    if (!NT_SUCCESS(status)) {
        // A failed attach is followed by destroy alone, without detach, and the context pointer
        // stays null.
        StandinAudioDriver::destroy(pDriver);
        return status;
    }
    getStandinContext(hDevice)->m_pDriver = pDriver;
    return STATUS_SUCCESS;
}

EVT_WDF_DEVICE_RELEASE_HARDWARE onReleaseHardware;
NTSTATUS onReleaseHardware(WDFDEVICE hDevice, WDFCMRESLIST /*hTranslated*/) {
    tStandinContext* pContext = getStandinContext(hDevice);
    // The pointer is null when prepare-hardware failed before storing it, and then there is
    // nothing to undo.
    if (pContext->m_pDriver != nullptr) {
        pContext->m_pDriver->detach();
        StandinAudioDriver::destroy(pContext->m_pDriver);
        // The same device can be prepared again, for example after a resource rebalance, so a
        // stale pointer must not survive in the context.
        pContext->m_pDriver = nullptr;
    }
    return STATUS_SUCCESS;
}

EVT_WDF_DRIVER_DEVICE_ADD onDeviceAdd;
NTSTATUS onDeviceAdd(WDFDRIVER /*hDriver*/, PWDFDEVICE_INIT pDeviceInit) {
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = onPrepareHardware;
    callbacks.EvtDeviceReleaseHardware = onReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(pDeviceInit, &callbacks);
    WDF_OBJECT_ATTRIBUTES attributes;
    // The framework zero-fills context space, so m_pDriver is null before the first
    // prepare-hardware.
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, tStandinContext);
    WDFDEVICE hDevice;
    return WdfDeviceCreate(&pDeviceInit, &attributes, &hDevice);
}

}  // namespace

NTSTATUS standinDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, onDeviceAdd);
    return WdfDriverCreate(pDriverObject, pRegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// The result is borrowed: release-hardware destroys the object, so a caller must not keep the
// pointer beyond that.
StandinAudioDriver* standinForDevice(WDFDEVICE hDevice) {
    if (hDevice == nullptr) return nullptr;
    tStandinContext* pContext = getStandinContext(hDevice);
    return pContext != nullptr ? pContext->m_pDriver : nullptr;
}

}  // namespace korvastandin
