/*
 * Runs the audio streaming class against the device model with no protocol layer between them.
 * prepareHardware configures the device, fixes the stream format and passes both isochronous pipes
 * to the streaming code; releaseHardware takes the streaming down before the base class releases
 * its part. The start and stop slots skip the USB bus and call the model's audio object, directly
 * on the machine's thread and through a posted event from elsewhere.
 */
#include "modelaudiodevice.h"

#include <algorithm>

#include "control/machine.h"
#include "korvaclient.h"

namespace testsupport {

using namespace QV::DRV;

namespace {

// Rate code and packet factor of the model's streaming command, by rate.
struct RateCode {
    ULONG rate;
    uint8_t code;
    uint16_t factor;
};
// A rate missing from this table makes startAudioStreamingOnDevice return
// STATUS_INVALID_PARAMETER.
constexpr RateCode kRateCodes[] = {
    {44100, 0, 7}, {48000, 1, 7}, {88200, 4, 13}, {96000, 2, 14}, {192000, 3, 27}};

constexpr ULONG kChannels = 4;

}  // namespace

const GUID* ModelAudioDevice::getDeviceInterfaceGUID() {
    return &korvaclient::kDeviceInterfaceGuid;
}

void ModelAudioDevice::fileCleanup(WDFFILEOBJECT hFileObject) {
    unregisterClient(hFileObject);
    USBAudioDevice::fileCleanup(hFileObject);
}

NTSTATUS ModelAudioDevice::prepareHardware(WDFCMRESLIST hRaw, WDFCMRESLIST hTranslated) {
    // The base class goes first because the configuration call below uses m_hUsbDevice.
    NTSTATUS status = USBDevice::prepareHardware(hRaw, hTranslated);
    if (!NT_SUCCESS(status)) return status;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    status = WdfUsbTargetDeviceSelectConfig(m_hUsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) return status;
    m_hInterface = params.Types.SingleInterface.ConfiguredUsbInterface;
    status = selectAlternateSetting(m_hInterface, 1);
    if (!NT_SUCCESS(status)) return status;
    // The model's wire format ids are the driver's.
    m_streamFormat = {*m_pnRate, ULONG((*m_ppModel)->config().wireFormat), m_nInputChannels, kChannels};
    WDFUSBPIPE hIn = findPipe(m_hInterface, 0x82, ePipeTypeIsochronous);
    WDFUSBPIPE hOut = findPipe(m_hInterface, 0x06, ePipeTypeIsochronous);
    return initUSBAudioStreaming(hIn, hOut) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// What the protocol layer does at release: the state back to stopped, clients and rings freed.
NTSTATUS ModelAudioDevice::releaseHardware(WDFCMRESLIST hTranslated) {
    releaseUSBAudioStreaming();
    return USBDevice::releaseHardware(hTranslated);
}

// The model belongs to the machine's thread: a start or stop from an application thread reaches it
// as an event.
NTSTATUS ModelAudioDevice::startAudioStreamingOnDevice(const tStreamFormat& format) {
    for (const RateCode& r : kRateCodes) {
        if (r.rate != format.m_nSampleRate) continue;
        const ULONG nBytesPerSample = format.m_nWireFormat == eWireFormatKorva0 ? 3 : 4;
        // Four channels at 48000 Hz with 3-byte samples give 3 * 4 * 7 = 84 bytes; 192000 Hz with
        // 4-byte samples gives 4 * 4 * 27 = 432, still under the cap of 512.
        const auto nPacketSize =
            uint16_t(std::min<ULONG>(512, nBytesPerSample * format.m_nNumOutputChannels * r.factor));
        kmachine::Machine& m = kmachine::Machine::current();
        // Off the machine's thread, STATUS_SUCCESS means only that the event was posted; the
        // result of configure is dropped. The lambda copies the pointer to the model pointer, so
        // the model is looked up when the event runs.
        if (!m.onMachineThread()) {
            m.post(m.now(), PASSIVE_LEVEL, "model start", [ppModel = m_ppModel, code = r.code, nPacketSize] {
                (void)(*ppModel)->audio().configure(code, nPacketSize);
            });
            return STATUS_SUCCESS;
        }
        return (*m_ppModel)->audio().configure(r.code, nPacketSize) ? STATUS_SUCCESS
                                                                    : STATUS_INVALID_PARAMETER;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS ModelAudioDevice::stopAudioStreamingOnDevice() {
    kmachine::Machine& m = kmachine::Machine::current();
    if (!m.onMachineThread())
        m.post(m.now(), PASSIVE_LEVEL, "model stop", [ppModel = m_ppModel] { (*ppModel)->audio().stop(); });
    else
        (*m_ppModel)->audio().stop();
    return STATUS_SUCCESS;
}

}  // namespace testsupport
