// The event and command channel on an overlapped handle of its own. Application side.
#include <cstring>

#include "devicelink.h"
#include "korvaevents.h"
#include "transport.h"

namespace korvaclient {

// Runs every request of the channel as one overlapped device control and waits for its outcome on
// the calling thread. Reads, commands, MIDI and queue settings all go through control, which takes
// a control code with input bytes and hands back the bytes returned. The device handle is the
// shared state, so an open must succeed first; without a handle, control answers
// STATUS_INVALID_HANDLE. An index given to open counts in the device list as it stands at that
// moment.
Status EventChannel::open(size_t nIndex) {
    std::vector<std::u16string> links = findDevices();
    if (nIndex >= links.size()) return {STATUS_NO_SUCH_DEVICE};
    return openLink(links[nIndex]);
}

Status EventChannel::openLink(const std::u16string& link) {
    close();
    return detail::openDeviceLink(link, FILE_FLAG_OVERLAPPED, &m_hDevice);
}

void EventChannel::close() {
    detail::closeDeviceHandle(&m_hDevice);
}

Status EventChannel::control(uint32_t nCode, std::span<const uint8_t> input, std::vector<uint8_t>* pOutput,
                             uint32_t nOutput, uint32_t nTimeoutMs) {
    if (m_hDevice == nullptr) return {STATUS_INVALID_HANDLE};
    std::vector<uint8_t> in(input.begin(), input.end());
    std::vector<uint8_t> out(nOutput);
    if (detail::remote()) {
        uint32_t nReturned = 0;
        Status s = detail::remoteControl(m_hDevice, nCode, input.data(), uint32_t(input.size()),
                                         out.empty() ? nullptr : out.data(), nOutput, &nReturned, nTimeoutMs);
        if (s.ok() && pOutput != nullptr) {
            out.resize(nReturned);
            *pOutput = std::move(out);
        }
        return s;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) return {STATUS_INSUFFICIENT_RESOURCES};
    DWORD nBytes = 0;
    NTSTATUS status = STATUS_SUCCESS;
    if (!DeviceIoControl(m_hDevice, nCode, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                         out.empty() ? nullptr : out.data(), nOutput, &nBytes, &overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) {
            status = GetLastNtStatus();
        } else {
            bool bTimedOut = WaitForSingleObject(overlapped.hEvent, nTimeoutMs) == WAIT_TIMEOUT;
            if (bTimedOut) (void)CancelIo(m_hDevice);
            // Waits for the end in either case: the request owns the buffers until it completes.
            if (!GetOverlappedResult(m_hDevice, &overlapped, &nBytes, TRUE)) {
                status = bTimedOut && NTSTATUS(overlapped.Internal) == STATUS_CANCELLED ? STATUS_IO_TIMEOUT
                                                                                        : GetLastNtStatus();
            }
        }
    }
    CloseHandle(overlapped.hEvent);
    if (!NT_SUCCESS(status)) return {status};
    if (pOutput != nullptr) {
        out.resize(nBytes < nOutput ? nBytes : nOutput);
        *pOutput = std::move(out);
    }
    return {};
}

Status EventChannel::setQueueSize(uint32_t nEvents) {
    uint8_t input[4];
    memcpy(input, &nEvents, sizeof(input));
    return control(IOCTL_SET_EVENT_QUEUE_SIZE, input, nullptr, 0, INFINITE);
}

Status EventChannel::cancelReads() {
    return control(IOCTL_CANCEL_EVENT_READS, {}, nullptr, 0, INFINITE);
}

Status EventChannel::readRecord(std::vector<uint8_t>& record, bool bWithHeader, uint32_t nTimeoutMs,
                                uint32_t nCapacity) {
    return control(bWithHeader ? IOCTL_READ_EVENT_WITH_HEADER : IOCTL_READ_EVENT, {}, &record, nCapacity,
                   nTimeoutMs);
}

Status EventChannel::readEvent(Event& event, uint32_t nTimeoutMs, uint32_t nCapacity) {
    std::vector<uint8_t> record;
    Status status = readRecord(record, true, nTimeoutMs, nCapacity);
    if (!status.ok()) return status;
    event = {};
    // An event without payload comes as no bytes at all.
    if (record.empty()) return {};
    tEventHeader header;
    // The smallest full record is the header plus the code byte. A shorter one that fills
    // nCapacity was cut by the caller's limit; any other is malformed.
    if (record.size() < sizeof(header) + 1) {
        return {record.size() == nCapacity ? STATUS_BUFFER_OVERFLOW : STATUS_DEVICE_DATA_ERROR};
    }
    memcpy(&header, record.data(), sizeof(header));
    const size_t nBody = record.size() - sizeof(header);
    // m_nLength counts the code byte and payload before any cut. With m_nLength 10 and 6 bytes
    // here, the event gets its code and 5 payload bytes, and the result is STATUS_BUFFER_OVERFLOW:
    // ok() is false although the event is filled in.
    if (header.m_nVersion != 1 || header.m_nLength < nBody) return {STATUS_DEVICE_DATA_ERROR};
    event.m_nTimestamp = header.m_nTimestamp;
    event.m_nCode = record[sizeof(header)];
    event.m_payload.assign(record.begin() + sizeof(header) + 1, record.end());
    return {header.m_nLength > nBody ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS};
}

Status EventChannel::sendCommand(std::span<const uint8_t> message, std::vector<uint8_t>* pReply,
                                 uint32_t nReplyCapacity, uint32_t nTimeoutMs) {
    std::vector<uint8_t> reply;
    Status status =
        control(IOCTL_SEND_COMMAND, message, &reply, pReply != nullptr ? nReplyCapacity : 0, nTimeoutMs);
    if (status.ok() && pReply != nullptr) *pReply = std::move(reply);
    return status;
}

// Splits the bytes into messages of port, count and data. With a limit of 61, 130 bytes go out as
// 61, 61 and 8. A failure stops the loop, but messages already accepted stay sent.
Status EventChannel::midi(uint32_t nCode, uint8_t nPort, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const size_t n = bytes.size() < kMaxMidiBytesPerMessage ? bytes.size() : kMaxMidiBytesPerMessage;
        std::vector<uint8_t> input = {nPort, uint8_t(n)};
        input.insert(input.end(), bytes.begin(), bytes.begin() + ptrdiff_t(n));
        Status status = control(nCode, input, nullptr, 0, INFINITE);
        if (!status.ok()) return status;
        bytes = bytes.subspan(n);
    }
    return {};
}

Status EventChannel::sendMidi(uint8_t nPort, std::span<const uint8_t> bytes) {
    return midi(IOCTL_SEND_MIDI, nPort, bytes);
}

Status EventChannel::injectMidiInput(uint8_t nPort, std::span<const uint8_t> bytes) {
    return midi(IOCTL_INJECT_MIDI_INPUT, nPort, bytes);
}

Status EventChannel::getDeviceInfo(tDeviceInfo& info) {
    std::vector<uint8_t> out;
    Status status = control(IOCTL_GET_DEVICE_INFO, {}, &out, sizeof(info), INFINITE);
    if (!status.ok()) return status;
    // control caps the output at sizeof(info), so a mismatch means a short record; info is then
    // left unchanged.
    if (out.size() != sizeof(info)) return {STATUS_INVALID_BUFFER_SIZE};
    memcpy(&info, out.data(), sizeof(info));
    return {};
}

}  // namespace korvaclient
