// Child devices a function driver enumerates itself: the child's init and the
// identity assigned to it before WdfDeviceCreate. PASSIVE_LEVEL.
#pragma once

#include "types.h"

// Null when the init cannot be allocated.
_IRQL_requires_(PASSIVE_LEVEL) PWDFDEVICE_INIT WdfPdoInitAllocate(_In_ WDFDEVICE ParentDevice);

// Each call copies the text. STATUS_INSUFFICIENT_RESOURCES when the copy fails,
// STATUS_INVALID_PARAMETER for a missing or malformed string.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfPdoInitAssignDeviceID(_In_ PWDFDEVICE_INIT DeviceInit, _In_ PCUNICODE_STRING DeviceID);
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfPdoInitAssignInstanceID(_In_ PWDFDEVICE_INIT DeviceInit, _In_ PCUNICODE_STRING InstanceID);
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfPdoInitAddHardwareID(_In_ PWDFDEVICE_INIT DeviceInit, _In_ PCUNICODE_STRING HardwareID);
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfPdoInitAddCompatibleID(_In_ PWDFDEVICE_INIT DeviceInit, _In_ PCUNICODE_STRING CompatibleID);
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfPdoInitAddDeviceText(_In_ PWDFDEVICE_INIT DeviceInit, _In_ PCUNICODE_STRING DeviceDescription,
                            _In_ PCUNICODE_STRING DeviceLocation, _In_ LCID LocaleId);
_IRQL_requires_(PASSIVE_LEVEL) VOID
    WdfPdoInitSetDefaultLocale(_In_ PWDFDEVICE_INIT DeviceInit, _In_ LCID LocaleId);

// Makes a child created from a WdfPdoInitAllocate init a static child of Fdo:
// it is reported to the system now and removed together with its parent.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfFdoAddStaticChild(_In_ WDFDEVICE Fdo, _In_ WDFDEVICE Child);
