// Registry keys of a device and the 32-bit values the driver keeps in them.
// PASSIVE_LEVEL.
#pragma once

#include "types.h"

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

// Opens the device's hardware (device) or software (driver) key with the access
// asked for. A key opened without KEY_SET_VALUE refuses writes.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfDeviceOpenRegistryKey(_In_ WDFDEVICE Device, _In_ ULONG DeviceInstanceKeyType,
                             _In_ ACCESS_MASK DesiredAccess, _In_opt_ PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                             _Out_ WDFKEY* Key);
// STATUS_OBJECT_NAME_NOT_FOUND when the value is absent, STATUS_OBJECT_TYPE_MISMATCH
// when it is not a 32-bit value, STATUS_ACCESS_DENIED when the key was not opened for reading.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfRegistryQueryULong(_In_ WDFKEY Key, _In_ PCUNICODE_STRING ValueName, _Out_ PULONG Value);
// STATUS_ACCESS_DENIED when the key was not opened for writing.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfRegistryAssignULong(_In_ WDFKEY Key, _In_ PCUNICODE_STRING ValueName, _In_ ULONG Value);
_IRQL_requires_(PASSIVE_LEVEL) VOID WdfRegistryClose(_In_ WDFKEY Key);
