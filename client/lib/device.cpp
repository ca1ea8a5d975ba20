// Finding and opening the device, and the settings and status controls on an open handle.
// Application side; blocks the calling thread for the length of each control.
#include <cstring>

#include "devicelink.h"
#include "korvaclient.h"
#include "sessionwire.h"
#include "transport.h"

namespace korvaclient {

namespace detail {

Status openDeviceLink(const std::u16string& link, DWORD nAttributes, HANDLE* phDevice) {
    if (remote()) return remoteOpen(link, nAttributes, phDevice);
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(link.c_str()), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, nAttributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        NTSTATUS status = GetLastNtStatus();
        return {NT_SUCCESS(status) ? STATUS_NO_SUCH_DEVICE : status};
    }
    *phDevice = h;
    return {};
}

void closeDeviceHandle(HANDLE* phDevice) {
    if (*phDevice == nullptr) return;
    if (remote()) {
        remoteClose(*phDevice);
    } else {
        CloseHandle(*phDevice);
    }
    *phDevice = nullptr;
}

}  // namespace detail

std::vector<std::u16string> findDevices() {
    if (detail::remote()) return detail::remoteEnumerate();
    return EnumerateDeviceInterfaces(kDeviceInterfaceGuid);
}

// Enumerates afresh on each call, so nIndex is a zero-based position in the current list and not a
// lasting name for a device. With one device present, index 1 gives STATUS_NO_SUCH_DEVICE.
Status Device::open(size_t nIndex) {
    std::vector<std::u16string> links = findDevices();
    if (nIndex >= links.size()) return {STATUS_NO_SUCH_DEVICE};
    return openLink(links[nIndex]);
}

// Closes the current handle first, so a failed open leaves the object closed, not on its previous
// device.
Status Device::openLink(const std::u16string& link) {
    close();
    return detail::openDeviceLink(link, FILE_ATTRIBUTE_NORMAL, &m_hDevice);
}

void Device::close() {
    detail::closeDeviceHandle(&m_hDevice);
}

Status Device::control(uint32_t nCode, const void* pInput, uint32_t nInput, void* pOutput, uint32_t nOutput,
                       uint32_t* pnReturned) {
    if (pnReturned != nullptr) *pnReturned = 0;
    if (m_hDevice == nullptr) return {STATUS_INVALID_HANDLE};
    if (detail::remote())
        return detail::remoteControl(m_hDevice, nCode, pInput, nInput, pOutput, nOutput, pnReturned,
                                     wire::kWaitForEnd);
    DWORD nReturned = 0;
    if (!DeviceIoControl(m_hDevice, nCode, const_cast<void*>(pInput), nInput, pOutput, nOutput, &nReturned,
                         nullptr)) {
        return {GetLastNtStatus()};
    }
    if (pnReturned != nullptr) *pnReturned = nReturned;
    return {};
}

namespace {

// A fixed record the driver must return whole.
template <class T>
Status readRecord(Device& device, uint32_t nCode, T& record) {
    uint32_t nReturned = 0;
    Status status = device.control(nCode, nullptr, 0, &record, sizeof(T), &nReturned);
    // A successful control with a shorter answer would leave part of the record as the caller had
    // it, so it is turned into an error.
    if (status.ok() && nReturned != sizeof(T)) return {STATUS_INVALID_BUFFER_SIZE};
    return status;
}

}  // namespace

Status Device::getLatency(tLatencyInfo& info) {
    return readRecord(*this, IOCTL_AUDIO_GET_LATENCY, info);
}

Status Device::getChannels(tChannelInfo& info) {
    return readRecord(*this, IOCTL_AUDIO_GET_CHANNELS, info);
}

Status Device::getBufferSize(tBufferSizePreset& preset) {
    return readRecord(*this, IOCTL_AUDIO_GET_BUFFER_SIZE, preset);
}

Status Device::getStatus(tStreamingStatus& status) {
    return readRecord(*this, IOCTL_AUDIO_GET_STATUS, status);
}

Status Device::getChanges(uint32_t& nChange) {
    return readRecord(*this, IOCTL_AUDIO_GET_CHANGES, nChange);
}

// With a null pLatency no output buffer is passed and no size is checked. Otherwise *pLatency is
// written only after a whole record has come back. A size error is reported after the driver has
// already accepted the control.
Status Device::setSampleRate(uint32_t nRate, tLatencyInfo* pLatency) {
    // Input and output share the request's buffer: the rate goes in at the start of the record.
    tLatencyInfo record = {};
    record.m_nSampleRate = nRate;
    uint32_t nReturned = 0;
    Status status = control(IOCTL_AUDIO_SET_SAMPLE_RATE, &nRate, sizeof(nRate), pLatency ? &record : nullptr,
                            pLatency ? sizeof(record) : 0, &nReturned);
    if (status.ok() && pLatency != nullptr) {
        if (nReturned != sizeof(record)) return {STATUS_INVALID_BUFFER_SIZE};
        *pLatency = record;
    }
    return status;
}

Status Device::setBufferSize(const tBufferSizePreset& preset) {
    return control(IOCTL_AUDIO_SET_BUFFER_SIZE, &preset, sizeof(preset), nullptr, 0);
}

// Reads the current preset and sends it back with only the index replaced, so the other fields go
// to the driver as it reported them. If the read fails, nothing is set.
Status Device::setPreset(int32_t nPresetIndex) {
    tBufferSizePreset preset = {};
    Status status = getBufferSize(preset);
    if (!status.ok()) return status;
    preset.m_nPresetIndex = nPresetIndex;
    return setBufferSize(preset);
}

Status Device::setInputGain(uint8_t nChannel, uint32_t nFactor) {
    tInputGainRequest request = {nChannel, nFactor};
    return control(IOCTL_AUDIO_SET_INPUT_GAIN, &request, sizeof(request), nullptr, 0);
}

// No flags and flags of zero are different requests: without a value the input is empty, while a
// value of 0 sends four zero bytes.
Status Device::resetCounters(std::optional<uint32_t> flags) {
    uint32_t nFlags = flags.value_or(0);
    return control(IOCTL_AUDIO_RESET_COUNTERS, flags ? &nFlags : nullptr, flags ? sizeof(nFlags) : 0, nullptr,
                   0);
}

}  // namespace korvaclient
