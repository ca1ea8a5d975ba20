// The operations the protocol class supplies to the audio driver's interface: MIDI output, its
// registration as the kernel-streaming client and the device-information notification, on top of
// the interface's own helpers. PASSIVE_LEVEL.
#include "korva/usbdevice_korva.h"

namespace QV::Korva {

void USBDevice::writeMIDI(UCHAR nPort, const UCHAR* pData, ULONG nLength, LONGLONG nTimestamp) {
    writeMIDIThrough(m_midiOutTarget, m_deviceFeatures.numMIDIOutPorts(), nPort, pData, nLength, nTimestamp);
}

void USBDevice::sendMIDIToDevice(const UCHAR* pMessage, ULONG nLength) {
    // A refused or failed write loses these bytes only; the audio driver is not told.
    (void)sendMIDIMessage(pMessage, nLength);
}

void USBDevice::registerKSClient(ULONG nSampleRate) {
    USBAudioDevice::registerKSClient(nSampleRate);
}

void USBDevice::notifyClient() {
    notifyClientWith(m_deviceFeatures.m_arrBytes);
}

}  // namespace QV::Korva
