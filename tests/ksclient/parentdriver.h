// The smallest parent that carries the audio driver's interface: a Device without USB that is also
// an AudioMidiDeviceClientImpl, creating the child at prepare-hardware. It stands in for the
// protocol class in slots 4 to 6 (writeMIDI, registerKSClient, notifyClient) and in the readiness
// and release steps of its power and PnP callbacks, recording what reaches those slots.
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
    bool bHandlesOpen = false;                               // whether an application has the device open
    std::vector<std::vector<UCHAR>> toDevice;                // MIDI-out messages for the device
    struct Echo {
        std::vector<UCHAR> data;  // port, n, the bytes
        LONGLONG timestamp;
    };
    std::vector<Echo> echoes;            // MIDI shown to the open handles
    std::vector<ULONG> ksRegistrations;  // registerKSClient rates, in order
    class ParentDevice* pDevice = nullptr;
    NTSTATUS connectStatus = STATUS_PENDING;

    void reset() { *this = ParentWorld(); }
};
extern ParentWorld g_parent;

class ParentDevice : public QV::DRV::Device,
                     public QV::DRV::AudioMidiDeviceClientImpl,
                     QV::DRV::tMIDIOutTarget {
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

  private:
    void sendMIDIToDevice(const UCHAR* pMessage, ULONG nLength) override;
    void echoMIDIToHandles(const UCHAR* pEventData, ULONG nLength, LONGLONG nTimestamp) override;
    bool hasOpenHandles() override { return g_parent.bHandlesOpen; }
};

class ParentDriver : public QV::DRV::Driver {
  public:
    [[nodiscard]] QV::DRV::Device* createDevice() override { return new ParentDevice(); }
};

inline constexpr const char* kParentDriverName = "ksparent";
NTSTATUS parentDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);

}  // namespace kstest
