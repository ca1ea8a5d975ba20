// The product's device class. Construction at PASSIVE_LEVEL; the overrides at any level.
#include "usbdriver/productdevice.h"

#include "korva_audiomidi.h"

#include "audio/usbaudioformat.h"

namespace QV::Korva {

namespace {

// An entry's position is its pin index, so reordering the table would give the pins each other's
// names.
constexpr GUID kInputPinNames[] = {
    {0xCF020517, 0x0AA8, 0x49AD, {0xBD, 0x89, 0xDD, 0x3C, 0xF3, 0x83, 0xBA, 0xF5}},
    {0x6B474FBC, 0xBDE2, 0x4D03, {0xAC, 0x92, 0xD3, 0x8F, 0x08, 0x08, 0xA1, 0x55}},
};
constexpr GUID kOutputPinNames[] = {
    {0xB08622E2, 0xA778, 0x4D12, {0xB4, 0x8B, 0x0E, 0x15, 0x62, 0x5B, 0xA2, 0x38}},
    {0x290AD1B2, 0x4E89, 0x4EB2, {0xBE, 0x2B, 0x67, 0x93, 0x10, 0x63, 0x68, 0x2C}},
};

// N is deduced from the table, so the range check follows its size. With two entries, index 1
// gives the second name, while 2 and -1 give null.
template <size_t N>
const GUID* pinName(const GUID (&names)[N], LONG nIndex) {
    return nIndex >= 0 && size_t(nIndex) < N ? &names[nIndex] : nullptr;
}

}  // namespace

ProductDevice::ProductDevice() {
    // ioctlUSBMessage tests one bit per command byte, and 0x823 has bits 0, 1, 5 and 11 set. A bit
    // added here has no effect unless that function's own masks contain it too.
    m_nAllowedCommands = kProductAllowedCommands;
    if (streamingState() == QV::DRV::eStreamingStopped) {
        m_streamFormat.m_nSampleRate = 44100;
        m_streamFormat.m_nWireFormat = QV::DRV::eWireFormatKorva2;
        m_streamFormat.m_nNumInputChannels = 4;
        m_streamFormat.m_nNumOutputChannels = 4;
    }
}

const tFirmwareImage* ProductDevice::getFirmwareImage() {
    return korvaBuiltInFirmware();
}

const GUID* ProductDevice::getPinName(LONG nPinKind, LONG nPinIndex) {
    if (nPinKind == ePinAudioInput) return pinName(kInputPinNames, nPinIndex);
    if (nPinKind == ePinAudioOutput) return pinName(kOutputPinNames, nPinIndex);
    return nullptr;
}

}  // namespace QV::Korva
