// The smallest parent that carries the audio driver's interface: a Device without USB that is also
// an AudioMidiDeviceClientImpl, creating the child at prepare-hardware. It exercises the
// interface's own part alone (pin names, the callback's locks, the child's creation steps and the
// release of the audio client), which the product's device cannot isolate: there every creation
// step shares its fault sites with the USB bring-up, and slots 2 and 4 to 6 are the product's.
// Slots 4 to 6 do the least: MIDI is dropped, registrations recorded, the notification carries
// the world's features.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "audio/audiomidideviceclient.h"
#include "frame/device.h"
#include "frame/driver.h"

namespace kstest {

// What the next parent is made like and what it saw. The machine's thread sets and reads it.
struct ParentWorld {
    std::array<UCHAR, QV::DRV::kFeaturesLength> features{};  // the features reply the parent holds
    std::vector<ULONG> ksRegistrations;                      // registerKSClient rates, in order
    class ParentDevice* pDevice = nullptr;
    NTSTATUS connectStatus = STATUS_PENDING;
    // Live framework objects and the driver's pool blocks just before and just after the connect.
    size_t nObjectsBeforeConnect = 0, nObjectsAfterConnect = 0;
    uint64_t nPoolBlocksBeforeConnect = 0, nPoolBlocksAfterConnect = 0;

    void reset() { *this = ParentWorld(); }
};
extern ParentWorld g_parent;

class ParentDevice : public QV::DRV::Device, public QV::DRV::AudioMidiDeviceClientImpl {
  public:
    ParentDevice() { g_parent.pDevice = this; }
    ~ParentDevice() override;

    [[nodiscard]] NTSTATUS init(PWDFDEVICE_INIT pDeviceInit) override;
    [[nodiscard]] NTSTATUS prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS releaseHardware(WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS deviceD0Entry(WDF_POWER_DEVICE_STATE ePrevious) override;
    [[nodiscard]] NTSTATUS deviceD0Exit(WDF_POWER_DEVICE_STATE eTarget) override;

    void writeMIDI(UCHAR nPort, const UCHAR* pData, ULONG nLength, LONGLONG nTimestamp) override;
    void registerKSClient(ULONG nSampleRate) override;
    void notifyClient() override;
};

class ParentDriver : public QV::DRV::Driver {
  public:
    [[nodiscard]] QV::DRV::Device* createDevice() override { return new ParentDevice(); }
};

inline constexpr const char* kParentDriverName = "ksparent";
NTSTATUS parentDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);

}  // namespace kstest
