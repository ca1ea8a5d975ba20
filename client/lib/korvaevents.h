// The application side of the device's event and command channel: event reads with their header
// (timestamp), the handle's event buffer, device commands and their replies, MIDI output, MIDI input
// handed to the audio driver, and the device-information record. Built on the application calls
// of the simulated system; every call acts for the calling thread's current process and blocks
// that thread only, at most for the time-out it is given.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "korva_events.h"
#include "korvaclient.h"

namespace korvaclient {

// One event as the device (or the driver, for code 7) produced it.
struct Event {
    uint8_t m_nCode = 0;             // the packet's first byte
    std::vector<uint8_t> m_payload;  // the bytes after it
    uint64_t m_nTimestamp = 0;       // performance counter at arrival; 0 for the driver's own events
};

// A handle of its own on the device, opened for overlapped I/O so that reads can wait with a
// time-out. Closing it drops its buffered events and ends its waiting reads.
class EventChannel {
  public:
    EventChannel() = default;
    ~EventChannel() { close(); }
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    // The nth device of the interface class; STATUS_NO_SUCH_DEVICE when there is none.
    [[nodiscard]] Status open(size_t nIndex = 0);
    [[nodiscard]] Status openLink(const std::u16string& link);
    void close();
    [[nodiscard]] bool isOpen() const { return m_hDevice != nullptr; }

    // How many events the handle keeps while no read waits (1 to kMaxEventQueueSize). Without it
    // an event reaches the handle only when a read is waiting.
    [[nodiscard]] Status setQueueSize(uint32_t nEvents);
    // Ends the handle's waiting reads, discards its buffered events and its queue size.
    [[nodiscard]] Status cancelReads();

    // The next event, with its timestamp; an event of the code byte alone comes as an empty record,
    // so it reads as code 0 without payload. Waits up to nTimeoutMs (STATUS_IO_TIMEOUT, the read
    // cancelled, when none came). STATUS_BUFFER_OVERFLOW when the record was cut to nCapacity
    // bytes; STATUS_DEVICE_DATA_ERROR for a record that does not describe itself.
    [[nodiscard]] Status readEvent(Event& event, uint32_t nTimeoutMs, uint32_t nCapacity = 512);
    // The raw record, with or without its header, cut to nCapacity bytes.
    [[nodiscard]] Status readRecord(std::vector<uint8_t>& record, bool bWithHeader, uint32_t nTimeoutMs,
                                    uint32_t nCapacity = 512);

    // Sends a command message (command byte first). For a command with a reply, *pReply receives
    // it (code byte first, cut to nReplyCapacity); the call waits up to nTimeoutMs for it and
    // cancels the command when it does not come (STATUS_IO_TIMEOUT).
    [[nodiscard]] Status sendCommand(std::span<const uint8_t> message, std::vector<uint8_t>* pReply = nullptr,
                                     uint32_t nReplyCapacity = 64, uint32_t nTimeoutMs = 1000);
    // MIDI bytes to an output port of the device, in messages of at most 61 bytes; none sends
    // nothing.
    [[nodiscard]] Status sendMidi(uint8_t nPort, std::span<const uint8_t> bytes);
    // MIDI bytes handed to the audio driver as if the device had received them on nPort.
    [[nodiscard]] Status injectMidiInput(uint8_t nPort, std::span<const uint8_t> bytes);
    [[nodiscard]] Status getDeviceInfo(tDeviceInfo& info);

  private:
    // One overlapped control, waited for up to nTimeoutMs and cancelled after it.
    Status control(uint32_t nCode, std::span<const uint8_t> input, std::vector<uint8_t>* pOutput,
                   uint32_t nOutput, uint32_t nTimeoutMs);
    Status midi(uint32_t nCode, uint8_t nPort, std::span<const uint8_t> bytes);

    HANDLE m_hDevice = nullptr;
};

}  // namespace korvaclient
