// The child device for the audio driver and the query interface registered on it. PASSIVE_LEVEL,
// inside prepare-hardware.
#include "frame/debug.h"
#include "frame/device.h"

namespace QV::DRV {

namespace {

// {1530EA73-086B-11D1-A09F-00C04FC340B1}: children on the device's own internal bus.
constexpr GUID kBusTypeInternal = {
    0x1530EA73, 0x086B, 0x11D1, {0xA0, 0x9F, 0x00, 0xC0, 0x4F, 0xC3, 0x40, 0xB1}};
// Used both as the locale of the device text and as the child's default locale; the two must
// agree, so that a query for some other language still finds the text.
constexpr LCID kChildLocale = 0x409;  // English, United States

// Reference counting of the record is not used: it lives as long as the device object.
VOID noReference(PVOID /*pContext*/) {}

}  // namespace

// Builds the child in a fixed order: an init structure is allocated, filled with identifiers and
// text, turned into a device by WdfDeviceCreate, then attached to m_hDevice as a static child.
// *phChildDevice is null on every failure and receives the handle only after the last step has
// succeeded.
NTSTATUS Device::createChildDevice(WDFDEVICE* phChildDevice, WideString& enumerator, WideString& hardwareName,
                                   WideString& location, WideString& description) {
    *phChildDevice = nullptr;
    // Tested before anything is allocated, so this return has nothing to free.
    if (enumerator.isEmpty() || hardwareName.isEmpty() || location.isEmpty() || description.isEmpty()) {
        report(kCategoryDevice, "QV::DRV::Device::createChildDevice: an identifier or text is empty!\n");
        return STATUS_INVALID_PARAMETER;
    }

    // Describes the bus the children sit on, with bus number 0; set on the parent, not on the
    // child.
    PNP_BUS_INFORMATION busInformation = {kBusTypeInternal, PNPBus, 0};
    WdfDeviceSetBusInformationForChildren(m_hDevice, &busInformation);

    // From here until WdfDeviceCreate succeeds this function owns pChildInit, so each failure in
    // between has to leave through FreeInit.
    PWDFDEVICE_INIT pChildInit = WdfPdoInitAllocate(m_hDevice);
    if (pChildInit == nullptr) {
        report(kCategoryDevice, "QV::DRV::Device::createChildDevice: PdoInitAllocate() failed!\n");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    WdfDeviceInitSetDeviceType(pChildInit, FILE_DEVICE_BUS_EXTENDER);

    // The device ID has the form enumerator, backslash, hardware name: "AB" and "CDE" give
    // "AB\CDE", whose length the check below expects to be 2 + 1 + 3 = 6.
    WideString deviceId;
    {
        WideString backslash(u"\\");
        deviceId = enumerator + backslash + hardwareName;
    }
    // The instance ID tells apart children of one parent that share a device ID. It is fixed at
    // "0", so a second child with the same enumerator and hardware name under this parent would
    // clash with the first.
    static const unsigned short kInstanceIdText[] = {u'0', 0};
    WideString instanceId(kInstanceIdText);

    // Declared ahead of the first goto, since C++ does not allow a jump past an initialisation
    // into the scope of FreeInit.
    NTSTATUS status = STATUS_SUCCESS;
    WDFDEVICE hChild = nullptr;
    // A string that could not be allocated is shorter than composed; it must not become an
    // identifier.
    if (deviceId.length() != enumerator.length() + 1 + hardwareName.length() || instanceId.isEmpty()) {
        report(kCategoryDevice, "QV::DRV::Device::createChildDevice: the device ID could not be composed!\n");
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto FreeInit;
    }

    status = WdfPdoInitAssignDeviceID(pChildInit, deviceId.view());
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryDevice,
            "QV::DRV::Device::createChildDevice: PdoInitAssignDeviceID() failed with status %X (%s)!\n",
            status);
        goto FreeInit;
    }
    status = WdfPdoInitAssignInstanceID(pChildInit, instanceId.view());
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryDevice,
            "QV::DRV::Device::createChildDevice: PdoInitAssignInstanceID() failed with status %X (%s)!\n",
            status);
        goto FreeInit;
    }
    // The same string serves as device, hardware and compatible ID, so an INF that is to match
    // this child has to name exactly that string.
    status = WdfPdoInitAddHardwareID(pChildInit, deviceId.view());
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryDevice,
            "QV::DRV::Device::createChildDevice: PdoInitAddHardwareID() failed with status %X (%s)!\n",
            status);
        goto FreeInit;
    }
    status = WdfPdoInitAddCompatibleID(pChildInit, deviceId.view());
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryDevice,
            "QV::DRV::Device::createChildDevice: PdoInitAddCompatibleID() failed with status %X (%s)!\n",
            status);
        goto FreeInit;
    }
    // The description comes first and the location second, the reverse of this function's own
    // parameter order.
    status = WdfPdoInitAddDeviceText(pChildInit, description.view(), location.view(), kChildLocale);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryDevice,
            "QV::DRV::Device::createChildDevice: PdoInitAddDeviceText() failed with status %X (%s)!\n",
            status);
        goto FreeInit;
    }
    WdfPdoInitSetDefaultLocale(pChildInit, kChildLocale);

    // On success the framework takes over the init structure and clears pChildInit; on failure it
    // is still ours and FreeInit releases it.
    status = WdfDeviceCreate(&pChildInit, WDF_NO_OBJECT_ATTRIBUTES, &hChild);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryDevice,
            "QV::DRV::Device::createChildDevice: DeviceCreate(hChildDevice) failed with status %X (%s)!\n",
            status);
        goto FreeInit;
    }

    status = WdfFdoAddStaticChild(m_hDevice, hChild);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryDevice,
                     "QV::DRV::Device::createChildDevice: FdoAddStaticChild(hChildDevice) failed with status "
                     "%X (%s)!\n",
                     status);
        // The deleted handle is not handed out.
        WdfObjectDelete(hChild);
        // Returns directly instead of jumping to FreeInit: the init structure was used up by
        // WdfDeviceCreate, and the child object has just been deleted in its place.
        return status;
    }
    *phChildDevice = hChild;
    return STATUS_SUCCESS;

// Reached only by goto, with status already holding the failure to return.
FreeInit:
    WdfDeviceInitFree(pChildInit);
    return status;
}

// Fills in the common INTERFACE header of the caller's record, then offers the record under guid
// on hDevice. nSize has to cover the whole record, not just the header, because it tells the
// framework how many bytes belong to the interface.
NTSTATUS Device::registerInterface(WDFDEVICE hDevice, PINTERFACE pInterface, USHORT nSize, USHORT nVersion,
                                   const GUID& guid) {
    pInterface->Size = nSize;
    pInterface->Version = nVersion;
    pInterface->Context = nullptr;
    // Both callbacks must be real functions, as whoever obtains or releases the interface calls
    // them; they ignore the null Context set above.
    pInterface->InterfaceReference = noReference;
    pInterface->InterfaceDereference = noReference;

    WDF_QUERY_INTERFACE_CONFIG config;
    // No per-request callback is given (the last argument), so the framework answers a query from
    // the record by itself.
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, pInterface, &guid, nullptr);
    // A query is answered at this device and is not passed on to the parent's stack.
    config.SendQueryToParentStack = FALSE;
    // The data flows from this record to the requester; importing the requester's values would
    // need the callback left out above.
    config.ImportInterface = FALSE;
    NTSTATUS status = WdfDeviceAddQueryInterface(hDevice, &config);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryDevice,
                     "QV::DRV::Device::registerInterface: AddQueryInterface() failed with status %X (%s)!\n",
                     status);
        return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace QV::DRV
