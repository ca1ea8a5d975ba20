// Client registration, the shared area of application clients and the audio I/O control
// dispatcher. PASSIVE_LEVEL unless stated.
// First version: the operations exist so the class links; registration comes with the clients.
#include "audio/usbaudiodevice.h"

#include "frame/pool.h"

namespace QV::DRV {

void USBAudioDevice::ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest, size_t nOutputBufferLength,
                                     size_t nInputBufferLength, ULONG nIoControlCode) {
    USBDevice::ioDeviceControl(hQueue, hRequest, nOutputBufferLength, nInputBufferLength, nIoControlCode);
}

void USBAudioDevice::registerClient(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                    size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    UNREFERENCED_PARAMETER(nInputBufferLength);
    WdfRequestComplete(hRequest, STATUS_NOT_IMPLEMENTED);
}

void USBAudioDevice::attachSharedArea(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                      size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    UNREFERENCED_PARAMETER(nInputBufferLength);
    WdfRequestComplete(hRequest, STATUS_NOT_IMPLEMENTED);
}

void USBAudioDevice::detachSharedArea(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                      size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    UNREFERENCED_PARAMETER(nInputBufferLength);
    WdfRequestComplete(hRequest, STATUS_NOT_IMPLEMENTED);
}

NTSTATUS USBAudioDevice::referenceClientEvent(PKEVENT* ppWhere, HANDLE hEvent) {
    UNREFERENCED_PARAMETER(ppWhere);
    UNREFERENCED_PARAMETER(hEvent);
    return STATUS_NOT_IMPLEMENTED;
}

void USBAudioDevice::unregisterClient(WDFFILEOBJECT hFileObject) {
    UNREFERENCED_PARAMETER(hFileObject);
}

NTSTATUS USBAudioDevice::mapSharedArea(KSClient* pClient, PVOID pAddress, ULONG nSize) {
    UNREFERENCED_PARAMETER(pClient);
    UNREFERENCED_PARAMETER(pAddress);
    UNREFERENCED_PARAMETER(nSize);
    return STATUS_NOT_IMPLEMENTED;
}

void USBAudioDevice::resetClient(KSClient* pClient) {
    UNREFERENCED_PARAMETER(pClient);
}

void USBAudioDevice::freeClient(KSClient* pClient) {
    if (pClient == nullptr) return;
    pClient->outBuffer.release();
    pClient->inBuffer.release();
    freePool(pClient);
}

void USBAudioDevice::registerKSClient(ULONG nSampleRate) {
    UNREFERENCED_PARAMETER(nSampleRate);
}

}  // namespace QV::DRV
