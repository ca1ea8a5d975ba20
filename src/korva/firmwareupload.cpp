// Firmware upload into the device's controller: the release comparison, the serial-number patch of a private
// copy, and the vendor requests that hold the CPU in reset, load the records and start it. PASSIVE_LEVEL (the
// vendor requests are synchronous).
#include <cstring>

#include "frame/debug.h"
#include "frame/pool.h"
#include "korva/firmwarerecords.h"
#include "korva/usbdevice_korva.h"

namespace QV::Korva {

namespace {

// The CPU control register's values: bit 0 holds the CPU in reset.
constexpr UCHAR kCpuHold = 0x01;
constexpr UCHAR kCpuRun = 0x00;

// True when the records of the loader data end exactly where the end record begins: none runs into
// it, so loading them gives the whole image.
bool recordsEndAtEndRecord(const UCHAR* pData, ULONG nDataSize) {
    FirmwareChunks chunks(pData, nDataSize);
    tFirmwareChunk chunk;
    while (chunks.next(&chunk)) {
    }
    return chunks.isWellFormed() && !chunks.stoppedEarly();
}

}  // namespace

NTSTATUS USBDevice::writeControllerMemory(USHORT nAddress, const UCHAR* pData, USHORT nLength) {
    tControlRequest header = {};
    header.m_nDirection = eUsbDirectionHostToDevice;
    header.m_nRequestType = eUsbRequestTypeVendor;
    header.m_nRecipient = eUsbRecipientDevice;
    header.m_nRequest = kRequestControllerMemory;
    header.m_nValue = nAddress;
    header.m_nIndex = 0;
    header.m_nLength = nLength;
    // A short transfer is not an error here: the loader takes what it is given.
    ULONG nTransferred = 0;
    return sendVendorOrClassRequest(&header, const_cast<UCHAR*>(pData), &nTransferred);
}

NTSTATUS USBDevice::uploadFirmware() {
    WriteBooleanNoFence(&m_bFirmwareUploaded, FALSE);

    const tFirmwareImage* pImage = getFirmwareImage();
    if (pImage == nullptr) return STATUS_SUCCESS;
    if (pImage->m_nVendorId != m_descDevice.idVendor || pImage->m_nProductId != m_descDevice.idProduct)
        return STATUS_INVALID_PARAMETER;
    // The device already runs this release or a newer one.
    if (pImage->m_nVersion <= static_cast<LONG>(m_descDevice.bcdDevice)) return STATUS_SUCCESS;

    ULONG nDataSize = pImage->m_nDataSize;
    if (!recordsEndAtEndRecord(firmwareLoaderData(pImage), nDataSize)) return STATUS_DATA_ERROR;

    // Each device is loaded from its own copy, patched with its own serial number; the image stays as built,
    // for the next device.
    UCHAR* pCopy = static_cast<UCHAR*>(QV::DRV::allocatePool(nDataSize));
    if (pCopy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(pCopy, firmwareLoaderData(pImage), nDataSize);
    (void)patchSerialNumber(pCopy, nDataSize, m_szSerialNumber, sizeof(m_szSerialNumber));
    // The serial number may have changed a record's header: what is sent is checked again.
    if (!recordsEndAtEndRecord(pCopy, nDataSize)) {
        QV::DRV::freePool(pCopy);
        return STATUS_DATA_ERROR;
    }

    // The results of the writes are not examined: a device that vanishes mid-way fails every request after,
    // and one that starts the new firmware leaves the bus on the last one.
    const UCHAR hold = kCpuHold;
    (void)writeControllerMemory(kFirmwareCpuControlAddress, &hold, 1);
    FirmwareChunks chunks(pCopy, nDataSize);
    tFirmwareChunk chunk;
    while (chunks.next(&chunk)) (void)writeControllerMemory(chunk.m_nAddress, chunk.m_pData, chunk.m_nLength);
    (void)writeControllerMemory(kFirmwareCpuControlAddress, &hold, 1);
    const UCHAR run = kCpuRun;
    (void)writeControllerMemory(kFirmwareCpuControlAddress, &run, 1);

    QV::DRV::freePool(pCopy);
    WriteBooleanNoFence(&m_bFirmwareUploaded, TRUE);
    return STATUS_SUCCESS;
}

}  // namespace QV::Korva
