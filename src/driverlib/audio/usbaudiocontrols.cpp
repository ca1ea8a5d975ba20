// Stream settings and status controls of application clients, the change notification and the
// error-counter reset. PASSIVE_LEVEL unless stated.
// First version: the handlers exist so the class links; the controls come with the clients.
#include "audio/usbaudiodevice.h"

namespace QV::DRV {

namespace {

void notImplemented(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength) {
    UNREFERENCED_PARAMETER(nOutputBufferLength);
    UNREFERENCED_PARAMETER(nInputBufferLength);
    WdfRequestComplete(hRequest, STATUS_NOT_IMPLEMENTED);
}

}  // namespace

void USBAudioDevice::setSampleRate(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                   size_t nInputBufferLength) {
    notImplemented(hRequest, nOutputBufferLength, nInputBufferLength);
}

void USBAudioDevice::setBufferSizePreset(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                         size_t nInputBufferLength) {
    notImplemented(hRequest, nOutputBufferLength, nInputBufferLength);
}

void USBAudioDevice::setInputGain(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                  size_t nInputBufferLength) {
    notImplemented(hRequest, nOutputBufferLength, nInputBufferLength);
}

void USBAudioDevice::getChanges(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength) {
    notImplemented(hRequest, nOutputBufferLength, nInputBufferLength);
}

void USBAudioDevice::getLatency(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength) {
    notImplemented(hRequest, nOutputBufferLength, nInputBufferLength);
}

void USBAudioDevice::getChannels(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength) {
    notImplemented(hRequest, nOutputBufferLength, nInputBufferLength);
}

void USBAudioDevice::getBufferSizePreset(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                         size_t nInputBufferLength) {
    notImplemented(hRequest, nOutputBufferLength, nInputBufferLength);
}

void USBAudioDevice::getStreamingStatus(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                        size_t nInputBufferLength) {
    notImplemented(hRequest, nOutputBufferLength, nInputBufferLength);
}

void USBAudioDevice::resetCounters(WDFREQUEST hRequest, size_t nOutputBufferLength,
                                   size_t nInputBufferLength) {
    notImplemented(hRequest, nOutputBufferLength, nInputBufferLength);
}

void USBAudioDevice::notifyClients(ULONG nChangeCode) {
    UNREFERENCED_PARAMETER(nChangeCode);
}

void USBAudioDevice::clearErrorCounters(ULONG nFlags) {
    if (nFlags == 0) nFlags = 15;
    volatile ULONG* const arrCounters[] = {&m_nInputErrors, &m_nOutputErrors, &m_nInputDataErrors,
                                           &m_nClientUnderruns};
    for (ULONG i = 0; i < 4; ++i)
        if (nFlags & (1u << i)) __atomic_store_n(arrCounters[i], 0u, __ATOMIC_SEQ_CST);
}

}  // namespace QV::DRV
