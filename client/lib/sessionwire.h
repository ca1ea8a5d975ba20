// The messages of a session's control socket: a program in its own process asks the session to act
// for it in the simulated process the session hosts for the connection. Shared by the client
// library's session transport and the session's server. Any thread.
#pragma once

#include <cstdint>

namespace korvaclient::wire {

inline constexpr uint32_t kMagic = 0x4E53564B;  // "KVSN", first word of every request
// Largest payload either side accepts; a longer length is a malformed message.
inline constexpr uint32_t kMaxPayload = 1u << 20;
// timeoutMs of a control that waits for its end, as a synchronous DeviceIoControl does.
inline constexpr uint32_t kWaitForEnd = 0xFFFFFFFFu;

enum Op : uint16_t {
    eOpEnumerate = 1,    // -> { u32 nChars, char16[nChars] }...
    eOpOpen = 2,         // { u32 attributes, char16 link[] } -> { u64 handle }
    eOpClose = 3,        // { u64 handle } -> {}; an event's handle ends its bridge too
    eOpControl = 4,      // { ControlRequest, input[] } -> { u32 nReturned, output[nReturned] }
    eOpCreateEvent = 5,  // { u32 manualReset } -> { u64 handle } + the eventfd
    eOpAlloc = 6,        // { u64 bytes } -> { u64 address, u64 bytes } + the memfd
    eOpFree = 7,         // { u64 address } -> {}
    eOpCall = 8,         // bytes of the session's own calls -> bytes
    eOpLast = eOpCall,
};

// Every request starts with this header; length bytes of payload follow.
struct RequestHeader {
    uint32_t magic;
    uint16_t op;
    uint16_t reserved;  // 0
    uint32_t length;
};

// Every reply: the NTSTATUS of the request and length bytes of payload; a reply that carries a
// descriptor carries it with its header (SCM_RIGHTS).
struct ReplyHeader {
    int32_t status;
    uint32_t length;
};

struct ControlRequest {
    uint64_t handle;
    uint32_t code;
    uint32_t outputBytes;  // at most kMaxPayload - 4
    uint32_t timeoutMs;    // kWaitForEnd: wait for the end; else cancelled after it (overlapped)
    uint32_t reserved;     // 0
};

}  // namespace korvaclient::wire
