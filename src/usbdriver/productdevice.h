// The product's device class: the protocol device with this product's stream parameters, the
// commands user mode may send, the built-in firmware image and the names of its audio pins.
// Construction at add-device (PASSIVE_LEVEL); the two overrides at any level up to DISPATCH_LEVEL.
#pragma once

#include "ntddk.h"

#include "korva_firmware.h"

#include "korva/usbdevice_korva.h"

namespace QV::Korva {

// User-mode commands of the product: 0 and 1 (with reply), 5 and 11 (send only).
inline constexpr ULONG kProductAllowedCommands = 0x823;

class ProductDevice : public USBDevice {
  public:
    // 44100 Hz, Korva2, 4 inputs and 4 outputs (while not streaming, which is always so here);
    // user-mode commands 0, 1, 5 and 11.
    ProductDevice();
    ~ProductDevice() override = default;

    // Slot 23: the image built into the driver; never null, the same for every device object, read
    // only.
    const tFirmwareImage* getFirmwareImage() override;

    // AudioMidiDeviceClientImpl slot 2: each of the two audio input and two audio output pins has
    // a name of its own; every other pin (MIDI pins included) none.
    const GUID* getPinName(LONG nPinKind, LONG nPinIndex) override;
};

}  // namespace QV::Korva
