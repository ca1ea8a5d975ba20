// The driver's audio device class on the device model, for the tests and benchmarks that stream
// through it without the protocol layer: it does that layer's part itself. Machine thread for the
// hardware callbacks; the streaming slots may also run on application threads.
#pragma once

#include "audio/usbaudiodevice.h"
#include "device/korvadevice.h"

namespace testsupport {

// The interface applications open; alternate setting 1 with its isochronous pipes 0x82 and 0x06
// and four channels each way in the model's wire format at prepare-hardware; clients and rings freed at
// release; the model's streaming started and stopped directly, as a command over the bus would.
class ModelAudioDevice : public QV::DRV::USBAudioDevice {
  public:
    // *pnRate is the rate the stream format starts at; *ppModel is the model the streaming slots
    // reach, read when they act (both owned by the caller and outliving the device's events).
    ModelAudioDevice(const ULONG* pnRate, korvasim::KorvaDevice* const* ppModel)
        : m_pnRate(pnRate), m_ppModel(ppModel) {}

    const GUID* getDeviceInterfaceGUID() override;
    // The protocol layer's duty when a handle goes: its client goes with it.
    void fileCleanup(WDFFILEOBJECT hFileObject) override;
    [[nodiscard]] NTSTATUS prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS releaseHardware(WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS startAudioStreamingOnDevice(const tStreamFormat& format) override;
    [[nodiscard]] NTSTATUS stopAudioStreamingOnDevice() override;

    WDFUSBINTERFACE m_hInterface = nullptr;

  protected:
    // Input channels of the stream format set at prepare-hardware (a subclass may choose others).
    ULONG m_nInputChannels = 4;

  private:
    const ULONG* m_pnRate;
    korvasim::KorvaDevice* const* m_ppModel;
};

}  // namespace testsupport
