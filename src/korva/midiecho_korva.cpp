// The MIDI echo to open handles, until the user-mode channel brings the event path: before it no
// handle is ever in the list, so there is nobody to echo to. Up to DISPATCH_LEVEL.
#include "korva/usbdevice_korva.h"

namespace QV::Korva {

void USBDevice::echoMIDIToHandles(const UCHAR* /*pEventData*/, ULONG /*nLength*/, LONGLONG /*nTimestamp*/) {}

}  // namespace QV::Korva
