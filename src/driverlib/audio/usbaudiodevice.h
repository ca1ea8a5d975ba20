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

// --- the probe: a copy of the device's state, taken at one moment ---

// Client records the probe copies, in list order.
inline constexpr ULONG kSnapshotClients = 32;

// One client record as the probe shows it.
struct tClientSnapshot {
    tClientType m_type;
    bool m_bActive;
    bool m_bBusy;
    bool m_bSharedArea;  // a shared area is attached (its pages locked)
    WDFFILEOBJECT m_hFileObject;
    LONG m_nPendingChange;
    ULONG m_nInputFill;
    ULONG m_nNextOutputBlock;
    ULONG m_nInBufferFrames;      // capacity of inBuffer, frames
    ULONG m_nInBufferAvailable;   // frames waiting in inBuffer
    ULONG m_nOutBufferFrames;     // capacity of outBuffer, frames
    ULONG m_nOutBufferAvailable;  // frames waiting in outBuffer
};

// One audio pipe and its ring as the probe shows them.
struct tPipeSnapshot {
    WDFUSBPIPE m_hPipe;
    ULONG m_nNumRequests;  // 0: the ring is not created
    bool m_bAllocated;     // the ring holds its slot array or its transfer buffer
    ULONG m_nPacketSize;
    ULONG m_nPacketsPerRequest;
    ULONG m_nRequestBufferSize;
    ULONG m_nTransferFlags;
    ULONG m_nInFlight;                              // requests sent and not yet completed
    ULONG m_nCompletions;                           // completions accepted since the start
    ULONG m_arrStartFrames[kAudioRequestsPerPipe];  // of the requests in flight, oldest first
};

struct tAudioDeviceSnapshot {
    LONG m_nStreamingState;
    bool m_bPanic;
    bool m_bSuspended;
    tStreamFormat m_streamFormat;
    tBufferSizePreset m_bufferSizePreset;
    ULONG m_nInputErrors;
    ULONG m_nOutputErrors;
    ULONG m_nInputDataErrors;
    ULONG m_nClientUnderruns;
    ULONG m_nRecoveryRetries;
    ULONG m_nNextStartFrame;
    LONG m_arrInputGainShift[kNumInputGainShifts];
    ULONG m_nMixChannels;  // 0 while the mix buffer is not allocated
    ULONG m_nMixFrames;
    ULONG m_nInputStageChannels;
    ULONG m_nInputStageCapacity;
    tPipeSnapshot m_input;
    tPipeSnapshot m_output;
    ULONG m_nNumClients;
    ULONG m_nNumActiveClients;
    ULONG m_nClientRecords;  // records copied into m_arrClients, at most kSnapshotClients
    tClientSnapshot m_arrClients[kSnapshotClients];

    // The three error counters of the data path: input, output and input data (not underruns).
    ULONG streamErrors() const { return m_nInputErrors + m_nOutputErrors + m_nInputDataErrors; }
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

    // --- the probe ---

    // A copy of the state, counters, rings and client records; the client records under
    // m_hClientLock. <= DISPATCH_LEVEL; m_hClientLock not held.
    [[nodiscard]] tAudioDeviceSnapshot snapshot() const;

    // A device class whose product streams another wire format selects it before streaming.
    // False, changing nothing, unless the stream is stopped. PASSIVE_LEVEL.
    bool selectWireFormatWhileStopped(ULONG nWireFormat);

  protected:
    // What a device class releases of the audio layer when its hardware goes: the state back to
    // stopped, both rings and every client record freed. PASSIVE_LEVEL; nothing may stream.
    _IRQL_requires_(PASSIVE_LEVEL) void releaseUSBAudioStreaming();
    // Measurement hook: input completions go to pfnCompletion instead of the engine (null: back to
    // the engine), which then owns each slot it is handed. Between completions only.
    void divertInputCompletions(tIsocRequestCompletion* pfnCompletion) {
        audioIn.m_queue.m_pfnCompletion = pfnCompletion != nullptr ? pfnCompletion : forwardUSBAudioReceived;
    }

    // --- members, in order ---
    // The device classes set the format at prepare-hardware and save both at release.

    tStreamFormat m_streamFormat = {44100, eWireFormatNone, 0, 0};
    tBufferSizePreset m_bufferSizePreset = {0, 0, 0};

  private:
    // --- the client list (clientlist.h); m_hClientLock held, <= DISPATCH_LEVEL, no allocation ---

    // The first application client of the handle, in list order; null when it has none.
    KSClient* findApplicationClient(WDFFILEOBJECT hFileObject);
    // The first (and only) audio driver client; null when there is none.
    KSClient* findKSClient();
    // Set or clear active, keeping m_nNumActiveClients equal to the number of active records.
    void activateClient(KSClient& client);
    void deactivateClient(KSClient& client);
    // Appends at the tail / removes from anywhere, keeping m_nNumClients. An active record is
    // counted in m_nNumActiveClients by the caller.
    void appendClient(KSClient& client);
    void unlinkClient(KSClient& client);

    // --- the register and attach controls' steps (usbaudioclients.cpp); PASSIVE_LEVEL ---

    // Bytes of the shared area the current format and block length need.
    [[nodiscard]] uint64_t expectedAreaSize() const;
    [[nodiscard]] NTSTATUS registerApplicationClient(WDFREQUEST hRequest, size_t nInputBufferLength);
    [[nodiscard]] NTSTATUS prepareArea(KSClient* pClient, WDFREQUEST hRequest, ULONG nSize, ULONG B, ULONG I,
                                       ULONG O, ULONG R);
    [[nodiscard]] NTSTATUS attachApplicationArea(WDFREQUEST hRequest, size_t nInputBufferLength);

    KSClient* m_pClientListHead = nullptr;  // m_hClientLock
    KSClient* m_pClientListTail = nullptr;  // m_hClientLock
    ULONG m_nNumClients = 0;                // records in the list; m_hClientLock
    ULONG m_nNumActiveClients = 0;          // records whose active is set; m_hClientLock

  protected:
    // Guards the client list, the clients' buffers and flags, m_nNumActiveClients, m_bSuspended.
    // Taken after m_hInputLock when both are held.
    WDFSPINLOCK m_hClientLock = nullptr;
    // Serialises input completions, the output request each one queues and its replacement input
    // request. Taken before m_hClientLock.
    WDFSPINLOCK m_hInputLock = nullptr;

  private:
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

  protected:
    // Error counters, changed only by interlocked addition and exchange.
    volatile ULONG m_nInputErrors = 0;      // input transfer errors
    volatile ULONG m_nOutputErrors = 0;     // output transfer and encoding errors
    volatile ULONG m_nInputDataErrors = 0;  // received input that failed to decode
    volatile ULONG m_nClientUnderruns = 0;  // application clients late with their output

  private:
    AudioBuffer m_mixBuffer;   // output channels, 5632 frames; m_hClientLock
    AudioBuffer m_inputStage;  // input channels, the longest transfer's frames; m_hClientLock
    LONG m_arrInputGainShift[kNumInputGainShifts] = {0, 0, 0, 0};  // Korva2 decoder shifts, 0..3
    WDFTIMER m_hRecoveryTimer = nullptr;                           // one-shot, 50 ms; DISPATCH_LEVEL
    ULONG m_nRecoveryRetries = 0;  // timer runs that found requests in flight; timer callback only
};

}  // namespace QV::DRV
