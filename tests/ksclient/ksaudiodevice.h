// A device class shaped like the protocol class: USBAudioDevice first, AudioMidiDeviceClientImpl
// second, on the device model. It stands in for the protocol class in what the audio driver's
// interface needs of it: the control pipes with a continuous reader (features reply at power-up,
// MIDI input to the audio driver under lock B), MIDI output written to the device, slots 20 and 21
// configuring the model's stream directly, slot 22 handing the KSClient's buffers over under
// lock A, and the release steps. PnP and power at PASSIVE_LEVEL, the reader at DISPATCH_LEVEL.
#pragma once

#include <vector>

#include "audio/audiomidideviceclient.h"
#include "audio/usbaudiodevice.h"
#include "device/korvadevice.h"
#include "frame/driver.h"

namespace kstest {

class KsAudioDevice;

struct AudioWorld {
    KsAudioDevice* pDevice = nullptr;
    korvasim::KorvaDevice* pModel = nullptr;
    ULONG nSampleRate = 48000;  // format at prepare-hardware
    void reset() { *this = AudioWorld(); }
};
extern AudioWorld g_audio;

class KsAudioDevice : public QV::DRV::USBAudioDevice,
                      public QV::DRV::AudioMidiDeviceClientImpl,
                      QV::DRV::tMIDIOutTarget {
  public:
    KsAudioDevice() { g_audio.pDevice = this; }
    ~KsAudioDevice() override;

    [[nodiscard]] NTSTATUS init(PWDFDEVICE_INIT pDeviceInit) override;
    const GUID* getDeviceInterfaceGUID() override;
    [[nodiscard]] NTSTATUS prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS releaseHardware(WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS deviceD0Entry(WDF_POWER_DEVICE_STATE ePrevious) override;
    [[nodiscard]] NTSTATUS deviceD0Exit(WDF_POWER_DEVICE_STATE eTarget) override;
    void fileCleanup(WDFFILEOBJECT hFileObject) override;
    void onContinuousRead(WDFUSBPIPE hPipe, WDFMEMORY hBuffer, size_t nBytes, LONGLONG nTimestamp) override;

    [[nodiscard]] NTSTATUS startAudioStreamingOnDevice(const tStreamFormat& format) override;
    [[nodiscard]] NTSTATUS stopAudioStreamingOnDevice() override;
    bool processKSClientAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer,
                              ULONG nSampleRate, ULONG nFrames) override;

    void writeMIDI(UCHAR nPort, const UCHAR* pData, ULONG nLength, LONGLONG nTimestamp) override;
    void registerKSClient(ULONG nSampleRate) override { USBAudioDevice::registerKSClient(nSampleRate); }
    void notifyClient() override { notifyClientWith(m_arrFeatures); }

    UCHAR m_arrFeatures[QV::DRV::kFeaturesLength] = {};  // the device's reply to 0x01

  private:
    void sendMIDIToDevice(const UCHAR* pMessage, ULONG nLength) override;
    void echoMIDIToHandles(const UCHAR*, ULONG, LONGLONG) override {}
    bool hasOpenHandles() override { return false; }

    WDFUSBINTERFACE m_hInterface = nullptr;
    QV::DRV::tPipeHolder m_controlIn;
    QV::DRV::tPipeHolder m_controlOut;
    KEVENT m_evFeatures = {};  // the features reply arrived
};

class KsAudioDriver : public QV::DRV::Driver {
  public:
    [[nodiscard]] QV::DRV::Device* createDevice() override { return new KsAudioDevice(); }
};

inline constexpr const char* kAudioDriverName = "ksaudio";
NTSTATUS audioDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);

}  // namespace kstest
