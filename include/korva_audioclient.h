// I/O control codes and records of the audio client controls: registration, the shared area, the
// stream settings and the streaming status. Shared with user-mode applications; plain data only.
// All records are byte-packed and little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devioctl.h"

#define KORVA_AUDIO_DEVICE_TYPE 0x8087u
#define KORVA_AUDIO_GAIN_DEVICE_TYPE 0x8089u

// In tRegisterClientRequest32 or tRegisterClientRequest64 (by the caller's bitness); no output.
#define IOCTL_AUDIO_REGISTER_CLIENT CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input, no output; succeeds also without a registered client.
#define IOCTL_AUDIO_UNREGISTER_CLIENT \
    CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input; out tLatencyInfo (korva_stream.h).
#define IOCTL_AUDIO_GET_LATENCY CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input; out tChannelInfo.
#define IOCTL_AUDIO_GET_CHANNELS CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In the rate in Hz (4 bytes); optional out tLatencyInfo for the new rate.
#define IOCTL_AUDIO_SET_SAMPLE_RATE CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x910, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input; out tBufferSizePreset (korva_stream.h).
#define IOCTL_AUDIO_GET_BUFFER_SIZE CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x911, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In tBufferSizePreset; no output.
#define IOCTL_AUDIO_SET_BUFFER_SIZE CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x912, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input; out the caller's pending tChangeCode (4 bytes), which reading clears.
#define IOCTL_AUDIO_GET_CHANGES CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x914, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input; out tStreamingStatus.
#define IOCTL_AUDIO_GET_STATUS CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x915, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input (all counters) or 4 bytes of tResetCounterFlags; no output.
#define IOCTL_AUDIO_RESET_COUNTERS CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x916, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In tAttachBuffersRequest32 or tAttachBuffersRequest64 (by the caller's bitness); no output.
#define IOCTL_AUDIO_ATTACH_BUFFERS CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x920, METHOD_BUFFERED, FILE_ANY_ACCESS)
// No input, no output; succeeds also without a registered client.
#define IOCTL_AUDIO_DETACH_BUFFERS CTL_CODE(KORVA_AUDIO_DEVICE_TYPE, 0x921, METHOD_BUFFERED, FILE_ANY_ACCESS)
// In tInputGainRequest; no output.
#define IOCTL_AUDIO_SET_INPUT_GAIN \
    CTL_CODE(KORVA_AUDIO_GAIN_DEVICE_TYPE, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS)

static_assert(IOCTL_AUDIO_REGISTER_CLIENT == 0x80872400);
static_assert(IOCTL_AUDIO_UNREGISTER_CLIENT == 0x80872404);
static_assert(IOCTL_AUDIO_GET_LATENCY == 0x80872408);
static_assert(IOCTL_AUDIO_GET_CHANNELS == 0x8087240C);
static_assert(IOCTL_AUDIO_SET_SAMPLE_RATE == 0x80872440);
static_assert(IOCTL_AUDIO_GET_BUFFER_SIZE == 0x80872444);
static_assert(IOCTL_AUDIO_SET_BUFFER_SIZE == 0x80872448);
static_assert(IOCTL_AUDIO_GET_CHANGES == 0x80872450);
static_assert(IOCTL_AUDIO_GET_STATUS == 0x80872454);
static_assert(IOCTL_AUDIO_RESET_COUNTERS == 0x80872458);
static_assert(IOCTL_AUDIO_ATTACH_BUFFERS == 0x80872480);
static_assert(IOCTL_AUDIO_DETACH_BUFFERS == 0x80872484);
static_assert(IOCTL_AUDIO_SET_INPUT_GAIN == 0x80892020);

// What changed since the client last read IOCTL_AUDIO_GET_CHANGES. A change deactivates the
// application clients: each attaches a new area of the new geometry.
enum tChangeCode : uint32_t {
    eChangeNone = 0,
    eChangeBufferSize = 2,  // the buffer size changed, the transfer length did not
    eChangeAll = 255,       // the rate or the transfer length changed, or two different changes met
};

// Flags of IOCTL_AUDIO_RESET_COUNTERS. No counter bit (0 or no input at all) clears all four.
enum tResetCounterFlags : uint32_t {
    eResetInputErrors = 0x1,
    eResetOutputErrors = 0x2,
    eResetInputDataErrors = 0x4,
    eResetClientUnderruns = 0x8,
    eResetRestartRecovery = 0x100,  // a stream halted by an error tries to recover again
};

// tStreamingStatus::m_nState.
enum tStreamingStatusState : uint32_t {
    eStatusStopped = 0,    // not streaming, or no client registered
    eStatusStreaming = 1,  // starting or running
    eStatusHalted = 2,     // halted by a transfer error, waiting for recovery
};

// tChannelInfo::m_nFlags: the shared area's samples are 24-bit values sign-extended to 32-bit words.
constexpr uint32_t kChannelInfoSamples24In32 = 0x2;

// Input gain factors of IOCTL_AUDIO_SET_INPUT_GAIN: 1, 2, 4 or 8 on one of the first 4 input channels.
constexpr uint32_t kMaxInputGainChannels = 4;

#pragma pack(push, 1)

// Input of IOCTL_AUDIO_REGISTER_CLIENT. Two auto-reset or manual-reset events of the caller: the
// change event is signalled when the stream settings change, the buffer event when an input block
// is complete. A 32-bit process sends 32-bit handle values (sign-extended by the driver).
struct tRegisterClientRequest32 {
    uint32_t m_hChangeEvent;
    uint32_t m_hBufferEvent;
};
struct tRegisterClientRequest64 {
    uint64_t m_hChangeEvent;
    uint64_t m_hBufferEvent;
};

// Input of IOCTL_AUDIO_ATTACH_BUFFERS: the caller's shared area, sharedAreaSize() bytes of the
// current geometry with its header filled in. A 32-bit process sends a 32-bit address.
struct tAttachBuffersRequest32 {
    uint32_t m_nSize;     // bytes
    uint32_t m_nAddress;  // user address, zero-extended by the driver
};
struct tAttachBuffersRequest64 {
    uint32_t m_nSize;     // bytes
    uint64_t m_nAddress;  // user address; not aligned
};

// Input of IOCTL_AUDIO_SET_INPUT_GAIN; longer inputs are accepted, the rest is ignored.
struct tInputGainRequest {
    uint8_t m_nChannel;  // input channel, below 4 and below the device's input channel count
    uint32_t m_nFactor;  // 1, 2, 4 or 8; not aligned
};

// Output of IOCTL_AUDIO_GET_CHANNELS.
struct tChannelInfo {
    uint32_t m_nNumInputChannels;
    uint32_t m_nNumOutputChannels;
    uint32_t m_nFlags;          // kChannelInfoSamples24In32
    uint32_t m_arrReserved[5];  // 0
};

// Output of IOCTL_AUDIO_GET_STATUS. The counters count since the last reset.
struct tStreamingStatus {
    uint32_t m_nReserved;         // 0
    uint32_t m_nState;            // tStreamingStatusState
    uint32_t m_nNumClients;       // registered clients, the audio driver's included
    uint32_t m_nInputErrors;      // input transfer errors
    uint32_t m_nOutputErrors;     // output transfer and encoding errors
    uint32_t m_nInputDataErrors;  // received input that failed to decode
    uint32_t m_nClientUnderruns;  // output blocks an application client was late with
};

#pragma pack(pop)

// The layouts a program of this build's pointer width sends.
#if UINTPTR_MAX == 0xFFFFFFFFu
using tRegisterClientRequest = tRegisterClientRequest32;
using tAttachBuffersRequest = tAttachBuffersRequest32;
#else
using tRegisterClientRequest = tRegisterClientRequest64;
using tAttachBuffersRequest = tAttachBuffersRequest64;
#endif

static_assert(sizeof(tRegisterClientRequest32) == 8);
static_assert(sizeof(tRegisterClientRequest64) == 16);
static_assert(sizeof(tAttachBuffersRequest32) == 8);
static_assert(sizeof(tAttachBuffersRequest64) == 12);
static_assert(offsetof(tAttachBuffersRequest64, m_nAddress) == 4);
static_assert(sizeof(tInputGainRequest) == 5);
static_assert(offsetof(tInputGainRequest, m_nFactor) == 1);
static_assert(sizeof(tChannelInfo) == 32);
static_assert(sizeof(tStreamingStatus) == 28);
