// The driver the protocol tests load: one device object per device of a small subclass of the
// protocol class that sets the product's stream parameters, supplies the firmware image the test
// asks for (the product's built-in one unless told otherwise), keeps a copy of every packet of the control-in
// pipe the protocol class passed on to its event path, and records its PnP and power slots. Driver code: PnP
// and power at PASSIVE_LEVEL, the reader at up to DISPATCH_LEVEL.
#pragma once

#include <string>
#include <vector>

#include "frame/driver.h"
#include "korva/usbdevice_korva.h"

namespace protocoltest {

// What the next device objects are made like, and what they saw. Set and read by the tests on the
// machine's thread between runs; reset() between tests.
struct ProtocolWorld {
    // eBuiltInImage: the product's built-in image; eClassImage: the protocol class's own answer,
    // as a class that does not supply an image gets; eTestImage: testImage.
    enum ImageKind { eBuiltInImage, eClassImage, eTestImage };
    ImageKind eImage = eBuiltInImage;                // what getFirmwareImage returns
    std::vector<uint8_t> testImage;                  // the container for eTestImage
    tStreamFormat format = {44100, 2, 4, 4};         // set by the constructor
    std::vector<std::string> events;                 // slots in the order they ran, with their status
    std::vector<std::vector<uint8_t>> eventPackets;  // packets the reply matching did not take
    class ProtocolTestDevice* pDevice = nullptr;     // the live device object, if any
    int nConstructed = 0;
    int nDestroyed = 0;

    void reset() { *this = ProtocolWorld(); }
};
extern ProtocolWorld g_world;

class ProtocolTestDevice : public QV::Korva::USBDevice {
  public:
    ProtocolTestDevice();
    ~ProtocolTestDevice() override;

    [[nodiscard]] NTSTATUS prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS releaseHardware(WDFCMRESLIST hTranslated) override;
    [[nodiscard]] NTSTATUS deviceD0Entry(WDF_POWER_DEVICE_STATE ePrevious) override;
    [[nodiscard]] NTSTATUS deviceD0Exit(WDF_POWER_DEVICE_STATE eTarget) override;
    void onContinuousRead(WDFUSBPIPE hPipe, WDFMEMORY hBuffer, size_t nBytes, LONGLONG nTimestamp) override;
    const tFirmwareImage* getFirmwareImage() override;
};

class ProtocolTestDriver : public QV::DRV::Driver {
  public:
    [[nodiscard]] QV::DRV::Device* createDevice() override { return new ProtocolTestDevice(); }
};

NTSTATUS protocolDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);

}  // namespace protocoltest
