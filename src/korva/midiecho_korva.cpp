// The MIDI echo: MIDI output of the audio driver goes to every open handle as an event of code 7.
// Up to DISPATCH_LEVEL.
#include "korva_events.h"

#include "korva/usbdevice_korva.h"
#include "korva/usbevents.h"

namespace QV::Korva {

void USBDevice::echoMIDIToHandles(const UCHAR* pEventData, ULONG nLength, LONGLONG nTimestamp) {
    // The payload is port, n and the n MIDI bytes; its length must fit an event's 16-bit count.
    if (pEventData == nullptr || nLength > 0xFFFF) return;
    USBEventData event;
    event.m_nTimestamp = ULONG64(nTimestamp);
    event.m_nLength = USHORT(nLength);
    event.m_nStorage = kEventStoragePointer;
    event.m_nCode = kEventMidiOutput;
    event.m_data.m_pData = pEventData;
    dispatchEvent(event, ePacketEvent);
}

}  // namespace QV::Korva
