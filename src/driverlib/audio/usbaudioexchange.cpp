// The per-packet exchange between the engine and its clients: decode the received input into every
// active client, take and mix their output, encode the answering output request.
// DISPATCH_LEVEL, m_hInputLock held; never allocates or waits.
#include "audio/usbaudiodevice.h"

namespace QV::DRV {

// Until clients can register, every output request carries the wire format's silence.
bool USBAudioDevice::serviceAudioClients(IsocUSBRequest& outputSlot, ULONG nFrames,
                                         const IsocUSBRequest* pInputSlot) {
    UNREFERENCED_PARAMETER(nFrames);
    UNREFERENCED_PARAMETER(pInputSlot);
    USBAudioFormat::fillSilence(m_streamFormat.m_nWireFormat, m_streamFormat.m_nNumOutputChannels,
                                audioOut.view(outputSlot));
    return true;
}

}  // namespace QV::DRV
