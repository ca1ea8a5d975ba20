// Persisted stream settings in the device's driver key.
// PASSIVE_LEVEL only.
#include "audio/streamsettings.h"

#include "audio/streamconfig.h"
#include "frame/string.h"

namespace QV::DRV {

namespace {

// A counted string over a literal; the registry only reads it.
template <size_t N>
constexpr UNICODE_STRING valueName(const WCHAR (&text)[N]) {
    return UNICODE_STRING{USHORT((N - 1) * sizeof(WCHAR)), USHORT(N * sizeof(WCHAR)),
                          const_cast<PWCHAR>(text)};
}

const UNICODE_STRING kVersion = valueName(KORVA_WTEXT("Version"));
const UNICODE_STRING kSampleRate = valueName(KORVA_WTEXT("SampleRate"));
const UNICODE_STRING kBufferSize = valueName(KORVA_WTEXT("BufferSize"));
const UNICODE_STRING kBufferSizePreset = valueName(KORVA_WTEXT("BufferSizePreset"));
const UNICODE_STRING kUSBBufferMS = valueName(KORVA_WTEXT("USBBufferMS"));

// Layout of the stored values; from version 2 on "USBBufferMS" is stored too.
constexpr ULONG kSettingsVersion = 2;
constexpr ULONG kMinBufferSize = 32;     // frames
constexpr ULONG kMaxBufferSize = 65535;  // frames

}  // namespace

NTSTATUS loadSettings(WDFDEVICE hDevice, tStreamFormat& format, tBufferSizePreset& preset) {
    WDFKEY key = nullptr;
    NTSTATUS status = WdfDeviceOpenRegistryKey(hDevice, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_READ,
                                               WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) return status;

    ULONG version = 0;
    status = WdfRegistryQueryULong(key, &kVersion, &version);
    if (!NT_SUCCESS(status)) {
        WdfRegistryClose(key);
        return status;
    }

    ULONG value = 0;
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &kSampleRate, &value)) && isSupportedSampleRate(value))
        format.m_nSampleRate = value;
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &kBufferSize, &value)) && value >= kMinBufferSize &&
        value <= kMaxBufferSize)
        preset.m_nBufferSize = value;
    if (version > 1 && NT_SUCCESS(WdfRegistryQueryULong(key, &kUSBBufferMS, &value)) && value >= 1 &&
        value <= kMaxUSBBufferMS)
        preset.m_nUSBBufferMS = value;
    // Any stored index is accepted: resolving clamps it to the rate class. Resolving a custom size
    // leaves the index as it finds it, so a stored custom size (0xFFFFFFFF) marks the record custom
    // first; otherwise it would come back as the default preset's index with a size not its own.
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &kBufferSizePreset, &value))) {
        if (LONG(value) == kCustomBufferSize) preset.m_nPresetIndex = kCustomBufferSize;
        (void)resolveBufferSizePreset(preset, LONG(value), format.m_nSampleRate, preset.m_nUSBBufferMS);
    }

    WdfRegistryClose(key);
    return STATUS_SUCCESS;
}

void saveSettings(WDFDEVICE hDevice, const tStreamFormat& format, const tBufferSizePreset& preset) {
    WDFKEY key = nullptr;
    if (!NT_SUCCESS(WdfDeviceOpenRegistryKey(hDevice, PLUGPLAY_REGKEY_DRIVER, STANDARD_RIGHTS_ALL,
                                             WDF_NO_OBJECT_ATTRIBUTES, &key)))
        return;
    (void)WdfRegistryAssignULong(key, &kVersion, kSettingsVersion);
    (void)WdfRegistryAssignULong(key, &kSampleRate, format.m_nSampleRate);
    (void)WdfRegistryAssignULong(key, &kBufferSize, preset.m_nBufferSize);
    (void)WdfRegistryAssignULong(key, &kBufferSizePreset, ULONG(preset.m_nPresetIndex));
    (void)WdfRegistryAssignULong(key, &kUSBBufferMS, preset.m_nUSBBufferMS);
    WdfRegistryClose(key);
}

}  // namespace QV::DRV
