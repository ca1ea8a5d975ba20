// I/O control codes and records of the device's event and command channel: event reads (with and
// without header), the per-handle event queue, device commands, MIDI output and injected MIDI input,
// and the device-information record. Shared with user-mode applications. Plain data, any level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devioctl.h"

#define KORVA_EVENTS_DEVICE_TYPE 0x8089u

// In: 32-bit maximum of buffered events, 1 to kMaxEventQueueSize. Out: none.
#define IOCTL_SET_EVENT_QUEUE_SIZE CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In: none. Out: one event record without header (the packet as the device sent it), cut to the
// buffer. Waits for an event when none is buffered.
#define IOCTL_READ_EVENT CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In, out: none. Completes this handle's waiting reads with STATUS_REQUEST_ABORTED, discards its
// buffered events and sets its maximum back to 0.
#define IOCTL_CANCEL_EVENT_READS CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In: a command message (command byte first). Out: the reply packet, for commands that have one.
#define IOCTL_SEND_COMMAND CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In: port, n, then n MIDI bytes (n at most kMaxMidiBytesPerMessage). Out: none.
#define IOCTL_SEND_MIDI CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In: port, n, then n MIDI bytes, handed to the audio driver as if the device had sent them.
#define IOCTL_INJECT_MIDI_INPUT CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, 0x810, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In: none. Out: one event record with tEventHeader first, cut to the buffer.
#define IOCTL_READ_EVENT_WITH_HEADER \
    CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, 0x811, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In: none. Out: tDeviceInfo (at least sizeof(tDeviceInfo) bytes).
#define IOCTL_GET_DEVICE_INFO CTL_CODE(KORVA_EVENTS_DEVICE_TYPE, 0xAC0, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_SET_EVENT_QUEUE_SIZE == 0x80892008);
static_assert(IOCTL_READ_EVENT == 0x8089200C);
static_assert(IOCTL_CANCEL_EVENT_READS == 0x80892010);
static_assert(IOCTL_SEND_COMMAND == 0x80892018);
static_assert(IOCTL_SEND_MIDI == 0x80892024);
static_assert(IOCTL_INJECT_MIDI_INPUT == 0x80892040);
static_assert(IOCTL_READ_EVENT_WITH_HEADER == 0x80892044);
static_assert(IOCTL_GET_DEVICE_INFO == 0x80892B00);

// Most events a handle buffers while no read waits (IOCTL_SET_EVENT_QUEUE_SIZE).
constexpr uint32_t kMaxEventQueueSize = 100;
// Most MIDI bytes in one message to or from the device.
constexpr uint8_t kMaxMidiBytesPerMessage = 61;

// Codes (first byte) of the events the device and the driver produce.
constexpr uint8_t kEventControlChanged = 0x02;  // index, value
constexpr uint8_t kEventButton = 0x03;          // index, pressed
constexpr uint8_t kEventDeviceStatus = 0x04;    // flags
constexpr uint8_t kEventMidiInput = 0x06;       // port, n, n MIDI bytes (from the device)
constexpr uint8_t kEventMidiOutput = 0x07;      // port, n, n MIDI bytes (the audio driver's output)

#pragma pack(push, 1)

// Header of IOCTL_READ_EVENT_WITH_HEADER's record; the code byte and the payload follow. A buffer
// shorter than the record gets the fields that fit whole, in this order, then the code byte and as
// much of the payload as fits.
struct tEventHeader {
    uint32_t m_nVersion;    // 1
    uint32_t m_nLength;     // bytes after the header: code byte + payload
    uint64_t m_nTimestamp;  // performance counter when the packet arrived (0 for the driver's own)
};

// Output of IOCTL_GET_DEVICE_INFO.
struct tDeviceInfo {
    uint32_t m_nProductId;        // idProduct of the device descriptor
    uint8_t m_arrReserved0[40];   // 0
    char m_szSerialNumber[40];    // at most 31 characters, zero-terminated, rest zero
    uint8_t m_arrReserved1[336];  // 0
};

#pragma pack(pop)

static_assert(sizeof(tEventHeader) == 16);
static_assert(sizeof(tDeviceInfo) == 420);
static_assert(offsetof(tDeviceInfo, m_szSerialNumber) == 44);
static_assert(offsetof(tDeviceInfo, m_arrReserved1) == 84);

// Longest serial number in tDeviceInfo, terminator excluded.
constexpr size_t kDeviceInfoSerialChars = 31;
