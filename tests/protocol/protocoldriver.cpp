// The driver the protocol tests load; see protocoldriver.h.
#include "protocoldriver.h"

#include <cstdio>

#include "korva/usbevents.h"
#include "korva_firmware.h"

namespace protocoltest {

// The tests and the driver meet in this one global record. A device object copies its stream
// format from it once, at construction, so the format must be set earlier, while the image choice
// is looked up on each getFirmwareImage call. The PnP and power overrides run the protocol class
// first and then log the status it returned, which they pass on unchanged.
ProtocolWorld g_world;

namespace {

// The status prints as eight uppercase hex digits, so a successful release reads "releaseHardware
// 00000000", the exact text tests compare with.
void record(const char* slot, NTSTATUS status) {
    char text[64];
    std::snprintf(text, sizeof(text), "%s %08X", slot, unsigned(status));
    g_world.events.push_back(text);
}

}  // namespace

ProtocolTestDevice::ProtocolTestDevice() {
    m_streamFormat = g_world.format;
    g_world.pDevice = this;
    ++g_world.nConstructed;
}

ProtocolTestDevice::~ProtocolTestDevice() {
    // The comparison keeps the pointer to a newer device object when an older one is destroyed
    // after the newer was constructed.
    if (g_world.pDevice == this) g_world.pDevice = nullptr;
    ++g_world.nDestroyed;
}

NTSTATUS ProtocolTestDevice::prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) {
    NTSTATUS status = USBDevice::prepareHardware(hRaw, hTranslated);
    record("prepareHardware", status);
    return status;
}

NTSTATUS ProtocolTestDevice::releaseHardware(WDFCMRESLIST hTranslated) {
    NTSTATUS status = USBDevice::releaseHardware(hTranslated);
    record("releaseHardware", status);
    return status;
}

NTSTATUS ProtocolTestDevice::deviceD0Entry(WDF_POWER_DEVICE_STATE ePrevious) {
    NTSTATUS status = USBDevice::deviceD0Entry(ePrevious);
    record("deviceD0Entry", status);
    return status;
}

NTSTATUS ProtocolTestDevice::deviceD0Exit(WDF_POWER_DEVICE_STATE eTarget) {
    NTSTATUS status = USBDevice::deviceD0Exit(eTarget);
    record("deviceD0Exit", status);
    return status;
}

void ProtocolTestDevice::onContinuousRead(WDFUSBPIPE hPipe, WDFMEMORY hBuffer, size_t nBytes,
                                          LONGLONG nTimestamp) {
    // The protocol class handles the packet; a packet is the awaited reply when the reply it was
    // waiting for is no longer pending afterwards. Every other one with a known code byte went on
    // to the event path.
    const bool bAwaiting = m_pReplyBuffer != nullptr;
    USBDevice::onContinuousRead(hPipe, hBuffer, nBytes, nTimestamp);
    // The zero-length test also guards the read of pPacket[0] below.
    if (hPipe != m_hControlInPipe || nBytes == 0 || (bAwaiting && m_pReplyBuffer == nullptr)) return;
    size_t nSize = 0;
    const UCHAR* pPacket = static_cast<const UCHAR*>(WdfMemoryGetBuffer(hBuffer, &nSize));
    if (pPacket == nullptr || nSize < nBytes ||
        QV::Korva::classifyPacket(pPacket[0]) == QV::Korva::ePacketNone)
        return;
    // Copies nBytes rather than nSize, as the buffer may be larger than the packet.
    g_world.eventPackets.emplace_back(pPacket, pPacket + nBytes);
}

const tFirmwareImage* ProtocolTestDevice::getFirmwareImage() {
    switch (g_world.eImage) {
        case ProtocolWorld::eBuiltInImage:
            return korvaBuiltInFirmware();
        case ProtocolWorld::eTestImage:
            // Points into the vector's own storage, so resizing testImage or calling reset()
            // invalidates the returned image.
            return reinterpret_cast<const tFirmwareImage*>(g_world.testImage.data());
        case ProtocolWorld::eClassImage:
            break;
    }
    return USBDevice::getFirmwareImage();
}

NTSTATUS protocolDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath) {
    return QV::DRV::driverEntryFor<ProtocolTestDriver>(pDriverObject, pRegistryPath);
}

}  // namespace protocoltest
