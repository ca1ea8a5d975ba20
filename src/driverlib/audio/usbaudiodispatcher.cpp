// The audio I/O control dispatcher: every audio control to its handler, every other code to the
// USB layer. Runs in the parallel default queue at PASSIVE_LEVEL, possibly in several threads at
// once; each handler completes its request once.
#include "korva_audioclient.h"

#include "audio/usbaudiodevice.h"

namespace QV::DRV {

void USBAudioDevice::ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest, size_t nOutputBufferLength,
                                     size_t nInputBufferLength, ULONG nIoControlCode) {
    switch (nIoControlCode) {
        case IOCTL_AUDIO_REGISTER_CLIENT:
            registerClient(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_UNREGISTER_CLIENT: {
            WDFFILEOBJECT hFileObject = WdfRequestGetFileObject(hRequest);
            if (hFileObject != nullptr) unregisterClient(hFileObject);
            WdfRequestComplete(hRequest, hFileObject != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
            return;
        }
        case IOCTL_AUDIO_GET_LATENCY:
            getLatency(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_GET_CHANNELS:
            getChannels(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_SET_SAMPLE_RATE:
            setSampleRate(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_GET_BUFFER_SIZE:
            getBufferSizePreset(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_SET_BUFFER_SIZE:
            setBufferSizePreset(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_GET_CHANGES:
            getChanges(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_GET_STATUS:
            getStreamingStatus(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_RESET_COUNTERS:
            resetCounters(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_ATTACH_BUFFERS:
            attachSharedArea(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_DETACH_BUFFERS:
            detachSharedArea(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        case IOCTL_AUDIO_SET_INPUT_GAIN:
            setInputGain(hRequest, nOutputBufferLength, nInputBufferLength);
            return;
        default:
            USBDevice::ioDeviceControl(hQueue, hRequest, nOutputBufferLength, nInputBufferLength,
                                       nIoControlCode);
            return;
    }
}

}  // namespace QV::DRV
