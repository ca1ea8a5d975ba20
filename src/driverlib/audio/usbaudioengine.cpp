// The streaming engine: start and stop, the input and output request flow, and panic recovery.
#include "audio/usbaudiodevice.h"

namespace QV::DRV {

NTSTATUS USBAudioDevice::startAudioStreaming() {
    return STATUS_NOT_IMPLEMENTED;
}
NTSTATUS USBAudioDevice::stopAudioStreaming(bool) {
    return STATUS_SUCCESS;
}
void USBAudioDevice::waitForPendingRequests() {}
void USBAudioDevice::queueUSBAudioReadRequests(ULONG) {}
bool USBAudioDevice::queueUSBAudioWriteRequestFor(IsocUSBRequest&) {
    return true;
}
void USBAudioDevice::onUSBAudioReceived(IsocUSBRequest*, PWDF_REQUEST_COMPLETION_PARAMS) {}
void USBAudioDevice::onUSBAudioSent(IsocUSBRequest*, PWDF_REQUEST_COMPLETION_PARAMS) {}
VOID USBAudioDevice::forwardUSBAudioReceived(IsocUSBRequest*, PWDF_REQUEST_COMPLETION_PARAMS, PVOID) {}
VOID USBAudioDevice::forwardUSBAudioSent(IsocUSBRequest*, PWDF_REQUEST_COMPLETION_PARAMS, PVOID) {}
VOID USBAudioDevice::DispatchUSBAudioPanicRecoveryTimer(WDFTIMER) {}
VOID USBAudioDevice::DispatchUSBAudioPanicRecoveryWorkItem(WDFWORKITEM) {}
void USBAudioDevice::recoverFromPanic() {}
bool USBAudioDevice::ringsQuiet() const {
    return true;
}
void USBAudioDevice::resetRings() {}

}  // namespace QV::DRV
