// The audio layer of the device object: stream parameters, client list, the two isochronous pipes
// with their request rings, the streaming state machine with its error counters and recovery, the
// mix buffer. Levels are given per operation; completions and the recovery timer run at
// DISPATCH_LEVEL, everything that starts, stops or waits at PASSIVE_LEVEL.
#pragma once

#include "ntddk.h"
#include "usb.h"
#include "wdf.h"
#include "wdfusb.h"

#include "korva_audiobuffer.h"
#include "korva_stream.h"

#include "audio/isocusbrequestqueue.h"
#include "audio/ksclient.h"
#include "audio/usbaudioformat.h"
#include "frame/usbdevice.h"

namespace QV::DRV {

class USBAudioDevice;

// Values of m_nStreamingState. Streaming is on when (state & 3) != 0; 3 is never set.
enum tStreamingState : LONG {
    eStreamingStopped = 0,
    eStreamingStarting = 1,
    eStreamingRunning = 2,
    eStreamingHalted = 4,
};

// Context of the recovery timer and of every recovery work item: the device they serve.
struct tUSBAudioDevicePtr {
    USBAudioDevice* m_pDevice;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(tUSBAudioDevicePtr, getUSBAudioDevicePtrContext)

// Requests per audio pipe, packets per millisecond of transfer (one per 125 us microframe).
inline constexpr ULONG kAudioRequestsPerPipe = 32;
inline constexpr ULONG kPacketsPerMS = 8;
// Input requests kept in flight while streaming runs.
inline constexpr ULONG kInputRequestsInFlight = 7;
// Frames between the current bus frame and the first input request of a start (100 ms).
inline constexpr ULONG kFirstStartFrameLead = 100;
// Frames between the end of an input request and the start of the output request answering it.
inline constexpr ULONG kOutputFrameLag = 2;
// Input completions after a start whose answers carry silence instead of client audio.
inline constexpr ULONG kSilentOutputs = 32;
// Packet size used when a pipe reports a maximum packet size of 0, bytes.
inline constexpr ULONG kDefaultAudioPacketSize = 1024;
// Frames per channel of the mix buffer.
inline constexpr ULONG kMixBufferFrames = 5632;
// Recovery timer period, 100 ns, relative (50 ms); timer runs before recovery gives up.
inline constexpr LONGLONG kRecoveryDueTime = -500000;
inline constexpr ULONG kMaxRecoveryRetries = 20;

// One isochronous audio pipe: the pipe, its request ring, and the completions accepted since the
// stream started. m_hPipe first, so stopPipe and restartPipe act on the holder.
struct USBAudioPipe : tPipeHolder {
    IsocUSBRequestQueue m_queue = {};  // 32 slots; see the ring rules in isocusbrequestqueue.h
    // Completions accepted since the start; interlocked increments (input: under m_hInputLock).
    volatile ULONG m_nCompletions = 0;

    // The slot as the codecs see it: its URB with the ring's descriptor count and its own bytes.
    tIsoTransfer view(const IsocUSBRequest& slot) const {
        return {slot.m_pUrb, m_queue.m_nPacketsPerRequest, slot.m_pData, m_queue.m_nRequestBufferSize};
    }
};

class USBAudioDevice : public USBDevice {
  public:
    // Sets every member to its starting value, installs the ring completion forwarders and creates
    // both spin locks. PASSIVE_LEVEL.
    USBAudioDevice();
    // Frees the mix buffer's arrays. The rings and the clients go at release of the hardware.
    ~USBAudioDevice() override;

    // Slot 1: Device::init, then the recovery timer. Fails when either spin lock could not be
    // created. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS init(PWDFDEVICE_INIT pDeviceInit) override;
    // Slots 4, 5: the suspended flag. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
        deviceD0Entry(WDF_POWER_DEVICE_STATE ePreviousState) override;
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
        deviceD0Exit(WDF_POWER_DEVICE_STATE eTargetState) override;
    // Slot 8: the audio I/O controls; other codes go on to USBDevice. PASSIVE_LEVEL.
    void ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest, size_t nOutputBufferLength,
                         size_t nInputBufferLength, ULONG nIoControlCode) override;
    // Slot 15: stops the recovery timer and streaming, leaves the state stopped and no recovery
    // pending. Slot 16: restarts streaming when a client is active. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS selfManagedIoSuspend() override;
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS selfManagedIoRestart() override;

    // Slot 20: configures the device for format and starts its audio streaming. PASSIVE_LEVEL.
    [[nodiscard]] virtual NTSTATUS startAudioStreamingOnDevice(const tStreamFormat& format) = 0;
    // Slot 21: stops the device's audio streaming; the status becomes stopAudioStreaming's result.
    // PASSIVE_LEVEL.
    [[nodiscard]] virtual NTSTATUS stopAudioStreamingOnDevice() = 0;
    // Slot 22: hands the KSClient's buffers to the audio driver, which takes captured frames from
    // inBuffer and appends nFrames frames to outBuffer. DISPATCH_LEVEL, m_hClientLock held; the
    // result is not used.
    virtual bool processKSClientAudio(AudioBuffer& inBuffer, AudioBuffer& outBuffer, ULONG nSampleRate,
                                      ULONG nFrames) = 0;

    // --- configuration ---

    // Settings, pipes, rings (32 requests of m_nUSBBufferMS x 8 packets) and the mix buffer. False
    // without a wire format or output channels, or when a ring or the mix buffer cannot be
    // created; nothing is left allocated then. Either pipe may be null. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL)
        [[nodiscard]] bool initUSBAudioStreaming(WDFUSBPIPE hInputPipe, WDFUSBPIPE hOutputPipe);

    // --- streaming engine ---

    // Starts streaming: resets the pipes, configures the device, schedules 7 input requests from
    // 100 frames ahead. STATUS_INVALID_DEVICE_STATE on a halted stream or while suspended; a
    // failure leaves the state stopped. PASSIVE_LEVEL; waits.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS startAudioStreaming();
    // Stops streaming: device, then pipes, then waits for the rings to drain. bDeactivate clears
    // every application client's active flag. PASSIVE_LEVEL; waits.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS stopAudioStreaming(bool bDeactivate);
    // Sleeps until each ring has nothing in flight, at most 20 times U x 10 us per ring.
    _IRQL_requires_(PASSIVE_LEVEL) void waitForPendingRequests();
    // Sends nCount input requests at consecutive start frames. m_hInputLock held (the start takes
    // it too, so that a completion arriving meanwhile waits).
    _IRQL_requires_(DISPATCH_LEVEL) void queueUSBAudioReadRequests(ULONG nCount);
    // Builds and sends the output request answering inputSlot; false asks the caller to halt.
    // m_hInputLock held; takes m_hClientLock through serviceAudioClients.
    _IRQL_requires_(DISPATCH_LEVEL)
        [[nodiscard]] bool queueUSBAudioWriteRequestFor(IsocUSBRequest& inputSlot);
    // Completion of an input or output request; the slot is recycled here. Takes m_hInputLock
    // (input only).
    _IRQL_requires_(DISPATCH_LEVEL) void onUSBAudioReceived(IsocUSBRequest* pSlot,
                                                            PWDF_REQUEST_COMPLETION_PARAMS pParams);
    _IRQL_requires_(DISPATCH_LEVEL) void onUSBAudioSent(IsocUSBRequest* pSlot,
                                                        PWDF_REQUEST_COMPLETION_PARAMS pParams);
    // Ring completion routines: forward to the device in pContext, nothing when it is null.
    static tIsocRequestCompletion forwardUSBAudioReceived;
    static tIsocRequestCompletion forwardUSBAudioSent;
    // Recovery timer (DISPATCH_LEVEL): once both rings are quiet, queues the recovery work item;
    // otherwise re-arms itself, at most 20 times.
    static EVT_WDF_TIMER DispatchUSBAudioPanicRecoveryTimer;
    // Recovery work item (PASSIVE_LEVEL): recoverFromPanic, then deletes itself.
    static EVT_WDF_WORKITEM DispatchUSBAudioPanicRecoveryWorkItem;
    // Returns a halted stream to stopped, resets the active clients and starts again when there
    // was one.
    _IRQL_requires_(PASSIVE_LEVEL) void recoverFromPanic();

    // --- clients and their I/O controls ---

    // Every I/O request of the device, in its sender's thread and process before any queue holds
    // it: resolves the event handles of a registration and locks the shared area of an attach
    // there, attaches them to the request, and gives it to the default queue. A request the queue
    // holds while the device sleeps is presented later from a framework thread, where the sender's
    // handles and addresses mean nothing. PASSIVE_LEVEL.
    static EVT_WDF_IO_IN_CALLER_CONTEXT DispatchIoInCallerContext;

    // Handlers of the register, attach and detach controls; each completes its request once.
    // PASSIVE_LEVEL, in any process: what they use of the sender's was resolved in its context.
    void registerClient(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    void attachSharedArea(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    void detachSharedArea(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    // Removes and frees the application client of hFileObject, if any. PASSIVE_LEVEL.
    void unregisterClient(WDFFILEOBJECT hFileObject);
    // Maps the pages of pMdl (locked in the owning process's context) as pClient's shared area,
    // releasing the previous one first. Takes pMdl over, also on failure. PASSIVE_LEVEL.
    [[nodiscard]] NTSTATUS mapSharedArea(KSClient* pClient, PMDL pMdl);
    // Buffers and block counters to their starting state. PASSIVE_LEVEL on an inactive client, or
    // under m_hClientLock.
    void resetClient(KSClient* pClient);
    // Releases the area, the events, both buffers and the record. PASSIVE_LEVEL; the record must
    // be out of the list.
    void freeClient(KSClient* pClient);
    // A non-zero rate registers the KSClient if there is none (and may start streaming); 0 removes
    // it. PASSIVE_LEVEL.
    void registerKSClient(ULONG nSampleRate);

    // --- client audio exchange ---

    // One client pass for one received input request: decodes pInputSlot (may be null) into every
    // active client, takes nFrames frames of output and encodes outputSlot. False when decoding
    // failed. DISPATCH_LEVEL, m_hInputLock held; takes m_hClientLock.
    [[nodiscard]] bool serviceAudioClients(IsocUSBRequest& outputSlot, ULONG nFrames,
                                           const IsocUSBRequest* pInputSlot);

    // --- stream settings and status controls ---

    // Handlers of the settings and status controls; each completes its request once.
    // PASSIVE_LEVEL.
    void setSampleRate(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    // Stops a stream that is on before its settings change; STATUS_INVALID_DEVICE_STATE while it
    // is still starting (nothing may change then).
    [[nodiscard]] NTSTATUS stopForNewSettings();
    void setBufferSizePreset(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    void setInputGain(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    void getChanges(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    void getLatency(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    void getChannels(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    void getBufferSizePreset(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    void getStreamingStatus(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    void resetCounters(WDFREQUEST hRequest, size_t nOutputBufferLength, size_t nInputBufferLength);
    // Posts nChangeCode to every application client and signals their change events (at most 32).
    // PASSIVE_LEVEL.
    void notifyClients(ULONG nChangeCode);
    // Zeroes the counters selected by bits 0..3 of nFlags (0: all four). Any IRQL.
    void clearErrorCounters(ULONG nFlags);

    // --- helpers for interlocked fields ---

    // True while starting or running.
    bool isStreamingOn() const { return (streamingState() & 3) != 0; }
    LONG streamingState() const { return ReadNoFence(&m_nStreamingState); }
    bool panic() const { return ReadBooleanNoFence(&m_bPanic) != FALSE; }
    static void countError(volatile ULONG& nCounter) {
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&nCounter));
    }
    static ULONG readCounter(const volatile ULONG& nCounter) { return ReadULongNoFence(&nCounter); }
    // Sets m_bPanic, then the state to halted.
    void halt();
    // Starts the recovery timer: 50 ms from now.
    void armRecovery();
    // A slot whose request failed or could not be sent: halts, moves get past the slot, rebuilds
    // it and arms the recovery.
    void haltOnSlot(IsocUSBRequestQueue& queue, IsocUSBRequest& slot);
    // A completion that arrives after a halt or a stop: moves get past the slot and rebuilds it.
    // True when the slot was retired so; the completion routine then does nothing more.
    bool retireIfNotStreaming(IsocUSBRequestQueue& queue, IsocUSBRequest& slot);
    // Neither ring has a request in flight (put = get on both).
    bool ringsQuiet() const;
    // put, get and the completion count of both rings to 0; nothing may be in flight.
    void resetRings();

    // --- members, in order ---

    tStreamFormat m_streamFormat = {44100, eWireFormatNone, 0, 0};
    tBufferSizePreset m_bufferSizePreset = {0, 0, 0};
    KSClient* m_pClientListHead = nullptr;  // m_hClientLock
    KSClient* m_pClientListTail = nullptr;  // m_hClientLock
    ULONG m_nNumClients = 0;                // records in the list; m_hClientLock
    ULONG m_nNumActiveClients = 0;          // records whose active is set; m_hClientLock
    // Guards the client list, the clients' buffers and flags, m_nNumActiveClients, m_bSuspended.
    // Taken after m_hInputLock when both are held.
    WDFSPINLOCK m_hClientLock = nullptr;
    // Serialises input completions, the output request each one queues and its replacement input
    // request. Taken before m_hClientLock.
    WDFSPINLOCK m_hInputLock = nullptr;
    USBAudioPipe audioIn;   // isochronous input pipe 0x82
    USBAudioPipe audioOut;  // isochronous output pipe 0x06
    // tStreamingState; changed only by interlocked exchange and compare-exchange.
    volatile LONG m_nStreamingState = eStreamingStopped;
    // Set with the change to halted by a transfer error; cleared by start and recovery. Read and
    // written whole from any context (Read/WriteBooleanNoFence; the state word orders the rest).
    volatile BOOLEAN m_bPanic = FALSE;
    // Leaving or out of D0: blocks start and recovery. Set under m_hClientLock, cleared at D0 entry.
    volatile BOOLEAN m_bSuspended = FALSE;
    volatile ULONG m_nNextStartFrame = 0;  // bus frame of the next input request; interlocked add
    // Error counters, changed only by interlocked addition and exchange.
    volatile ULONG m_nInputErrors = 0;      // input transfer errors
    volatile ULONG m_nOutputErrors = 0;     // output transfer and encoding errors
    volatile ULONG m_nInputDataErrors = 0;  // received input that failed to decode
    volatile ULONG m_nClientUnderruns = 0;  // application clients late with their output
    AudioBuffer m_mixBuffer;                // output channels, 5632 frames; m_hClientLock
    AudioBuffer m_inputStage;               // input channels, the longest transfer's frames; m_hClientLock
    LONG m_arrInputGainShift[kNumInputGainShifts] = {0, 0, 0, 0};  // Korva2 decoder shifts, 0..3
    WDFTIMER m_hRecoveryTimer = nullptr;                           // one-shot, 50 ms; DISPATCH_LEVEL
    ULONG m_nRecoveryRetries = 0;  // timer runs that found requests in flight; timer callback only
};

}  // namespace QV::DRV
