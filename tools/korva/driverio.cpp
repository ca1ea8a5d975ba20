// The driver's event, command, MIDI, device-information and DPC controls; see driverio.h.
// User mode, the machine's thread.
#include "korva/driverio.h"

#include "korvasession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "korva/commands.h"
#include "korva/session.h"
#include "korvasession.h"

namespace korvatool {

// Wraps the driver's controls so that a failed call becomes an exception, and reads events without
// blocking the caller. The one-shot controls go through the client library and pass their status
// to Session::check. EventReader works in one of two ways, chosen in its constructor: through a
// session's event channel, or through a device handle of its own with one overlapped read in
// flight. In the second way issue() starts a read, poll() collects it and starts the next, and the
// destructor cancels what is left; m_overlapped and m_buffer belong to the system while a read is
// in flight.
std::string hexText(const uint8_t* p, size_t n) {
    std::string s;
    char byte[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : " ", p[i]);
        s += byte;
    }
    return s;
}

std::vector<uint8_t> sendCommand(korvaclient::EventChannel& channel, const std::vector<uint8_t>& message) {
    std::vector<uint8_t> reply;
    // The error text names the command by its first byte alone. Taking the smaller of the size and
    // 1 keeps hexText from reading past an empty message.
    Session::check(channel.sendCommand(message, &reply, 512),
                   "command " + hexText(message.data(), std::min<size_t>(message.size(), 1)));
    return reply;
}

void sendMidi(korvaclient::EventChannel& channel, uint8_t port, const std::vector<uint8_t>& bytes) {
    Session::check(channel.sendMidi(port, bytes), "MIDI output to port " + std::to_string(port));
}

tDeviceInfo deviceInfo(korvaclient::EventChannel& channel) {
    tDeviceInfo info{};
    Session::check(channel.getDeviceInfo(info), "device information");
    // The last byte is forced to zero so that the serial number ends inside its array even if the
    // driver filled it completely.
    info.m_szSerialNumber[sizeof info.m_szSerialNumber - 1] = 0;
    return info;
}

void dpcControl(korvaclient::Device& device, uint32_t code, const char* what) {
    Session::check(device.control(code, nullptr, 0, nullptr, 0), what);
}

DpcStatistics dpcStatistics(korvaclient::Device& device) {
    uint8_t record[kDPCStatisticsMaxSize] = {};
    uint32_t n = 0;
    Session::check(device.control(IOCTL_DPC_LATENCY_GET_STATISTICS, nullptr, 0, record, sizeof record, &n),
                   "DPC latency statistics");
    // n is the number of bytes the driver returned; below the minimum size the header fields
    // cannot be relied on.
    if (n < kDPCStatisticsMinSize) throw ToolError("DPC latency statistics", "short record");
    tDPCLatencyStatistics head;
    std::memcpy(&head, record, sizeof head);
    DpcStatistics s;
    s.running = head.m_bRunning != 0;
    s.maxLatencyUs = head.m_nMaxLatency;
    // The count comes from the record itself, so it is capped here and each entry is also tested
    // against the bytes returned.
    const uint32_t entries = std::min<uint32_t>(head.m_nNumEntries, kDPCStatisticsMaxEntries);
    for (uint32_t i = 0; i < entries; ++i) {
        // Entries are 8 bytes apart, so entry 2 starts 16 bytes after the array. One that would
        // end beyond n stops the loop, and memcpy reads the value whatever the buffer's alignment.
        const size_t at = offsetof(tDPCLatencyStatistics, m_arrWindowMax) + 8 * size_t(i);
        if (at + 8 > n) break;
        int64_t v;
        std::memcpy(&v, record + at, 8);
        s.windowMaxUs.push_back(v);
    }
    return s;
}

EventReader::EventReader(uint32_t nQueue) : m_buffer(16 + 512) {
    // With a session connected, m_hFile stays null and no overlapped read is started; poll() and
    // the destructor tell the two ways apart by these members.
    if (korvaclient::sessionConnected()) {
        m_channel = std::make_unique<korvaclient::EventChannel>();
        Session::check(m_channel->open(), "opening the device for events");
        Session::check(m_channel->setQueueSize(nQueue), "setting the event queue size");
        return;
    }
    std::vector<std::u16string> links = korvaclient::findDevices();
    if (links.empty()) throw ToolError("device", "no device interface to read events from");
    m_hFile = CreateFileW(reinterpret_cast<LPCWSTR>(links.front().c_str()), GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                          nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE) {
        m_hFile = nullptr;
        Session::check({GetLastNtStatus()}, "opening the device for events");
    }
    m_overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    // A handle opened for overlapped I/O needs an OVERLAPPED for each request. This one is local
    // because the call is waited for here, while m_overlapped is kept for the event read.
    OVERLAPPED sync{};
    sync.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok =
        DeviceIoControl(m_hFile, IOCTL_SET_EVENT_QUEUE_SIZE, &nQueue, sizeof nQueue, nullptr, 0, &n, &sync);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(m_hFile, &sync, &n, TRUE);
    // The status is taken before CloseHandle, which may change the last error.
    const NTSTATUS status = ok ? STATUS_SUCCESS : GetLastNtStatus();
    CloseHandle(sync.hEvent);
    Session::check({status}, "setting the event queue size");
    issue();
}

EventReader::~EventReader() {
    if (m_hFile == nullptr) return;
    if (m_bPending) {
        // The system may still write into m_overlapped and m_buffer after the cancel request, so
        // the wait must finish before they are freed. CancelIo reaches only requests of the
        // calling thread, so the reader has to be destroyed on the thread that polls it.
        CancelIo(m_hFile);
        DWORD n = 0;
        (void)GetOverlappedResult(m_hFile, &m_overlapped, &n, TRUE);
    }
    CloseHandle(m_overlapped.hEvent);
    CloseHandle(m_hFile);
}

void EventReader::issue() {
    // Clears the previous result before the call, since the new read may complete at any time
    // after it starts.
    m_overlapped.Internal = ULONG_PTR(STATUS_PENDING);
    m_overlapped.InternalHigh = 0;
    DWORD n = 0;
    BOOL ok = DeviceIoControl(m_hFile, IOCTL_READ_EVENT_WITH_HEADER, nullptr, 0, m_buffer.data(),
                              static_cast<DWORD>(m_buffer.size()), &n, &m_overlapped);
    if (ok) {
        m_overlapped.Internal = ULONG_PTR(STATUS_SUCCESS);
        m_overlapped.InternalHigh = n;
    } else if (GetLastError() != ERROR_IO_PENDING) {
        // A read that fails at once is stored like one that completes later, so poll() finds both
        // in the same place and reports the failure there.
        m_overlapped.Internal = ULONG_PTR(GetLastNtStatus());
    }
    m_bPending = true;
}

std::vector<ReceivedEvent> EventReader::poll() {
    std::vector<ReceivedEvent> out;
    if (m_channel) {
        // The handle keeps what came meanwhile; a read that finds nothing ends at once.
        for (;;) {
            korvaclient::Event e;
            const korvaclient::Status s = m_channel->readEvent(e, 0);
            if (s.code == STATUS_IO_TIMEOUT) break;
            Session::check(s, "reading an event");
            out.push_back({e.m_nCode, std::move(e.m_payload), e.m_nTimestamp});
        }
        return out;
    }
    // The status field is tested without waiting. If the read started at the end of a pass
    // completes at once, the loop takes it too, so a backlog drains in one call.
    while (m_bPending && NTSTATUS(m_overlapped.Internal) != STATUS_PENDING) {
        // Cleared before the check can throw, so that the destructor does not cancel a read that
        // has already ended.
        m_bPending = false;
        const NTSTATUS status = NTSTATUS(m_overlapped.Internal);
        Session::check({status}, "reading an event");
        const size_t n = std::min<size_t>(m_overlapped.InternalHigh, m_buffer.size());
        tEventHeader header{};
        // A packet needs the header and at least the code byte; a shorter one is dropped and
        // reading goes on. With 3 bytes after the code, the payload is those 3.
        if (n >= sizeof header + 1) {
            std::memcpy(&header, m_buffer.data(), sizeof header);
            ReceivedEvent e;
            e.code = m_buffer[sizeof header];
            e.payload.assign(m_buffer.begin() + sizeof header + 1,
                             m_buffer.begin() + static_cast<ptrdiff_t>(n));
            e.timestamp = header.m_nTimestamp;
            out.push_back(std::move(e));
        }
        issue();
    }
    return out;
}

}  // namespace korvatool
