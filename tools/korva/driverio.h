// The driver's command, MIDI, device-information and DPC-monitor controls as the korva commands
// use them, through the client library, and an event reader that keeps one read pending so that
// the machine runs on while it waits. User mode, the machine's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korva_dpc.h"
#include "korva_events.h"
#include "korvaclient.h"
#include "korvaevents.h"

namespace korvatool {

// A command message (command byte first); the reply packet, for commands that have one.
// Each throws ToolError naming the call and the NTSTATUS.
std::vector<uint8_t> sendCommand(korvaclient::EventChannel& channel, const std::vector<uint8_t>& message);
// MIDI bytes to an output port (in messages of at most kMaxMidiBytesPerMessage).
void sendMidi(korvaclient::EventChannel& channel, uint8_t port, const std::vector<uint8_t>& bytes);
tDeviceInfo deviceInfo(korvaclient::EventChannel& channel);

struct DpcStatistics {
    bool running = false;
    int64_t maxLatencyUs = 0;
    std::vector<int64_t> windowMaxUs;  // oldest first
};
void dpcControl(korvaclient::Device& device, uint32_t code, const char* what);
DpcStatistics dpcStatistics(korvaclient::Device& device);

// One event as a handle receives it.
struct ReceivedEvent {
    uint8_t code = 0;
    std::vector<uint8_t> payload;  // bytes after the code
    uint64_t timestamp = 0;        // performance counter when the packet arrived
};

// A handle of its own that keeps one event read pending; poll() takes what completed.
class EventReader {
  public:
    // Opens the device's interface with a queue of nQueue events.
    explicit EventReader(uint32_t nQueue = kMaxEventQueueSize);
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // The events completed since the last call, in order.
    std::vector<ReceivedEvent> poll();

  private:
    void issue();

    // Through a running session: its event channel, read without waiting.
    std::unique_ptr<korvaclient::EventChannel> m_channel;
    HANDLE m_hFile = nullptr;
    OVERLAPPED m_overlapped{};
    std::vector<uint8_t> m_buffer;
    bool m_bPending = false;
};

// Text of bytes as hex pairs separated by spaces.
std::string hexText(const uint8_t* p, size_t n);

}  // namespace korvatool
