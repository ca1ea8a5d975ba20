// The protocol device class: the device's control channel over the two bulk pipes, bring-up through
// the framework's PnP and power events, and the firmware upload into the device's controller. PnP
// and power operations at PASSIVE_LEVEL, serialised by the framework; reply matching, MIDI writes and
// the audio hand-over up to DISPATCH_LEVEL.
#pragma once

#include "ntddk.h"
#include "usb.h"
#include "wdf.h"
#include "wdfusb.h"

#include "korva_firmware.h"
#include "korva_stream.h"

#include "audio/audiomidideviceclient.h"
#include "audio/usbaudiodevice.h"
#include "korva/controlmessages.h"
#include "korva/usbevents.h"

namespace QV::Korva {

// State of one open handle; defined with the user-mode channel.
struct FileContext;

// Outstanding asynchronous MIDI writes at which the next write is made synchronously.
inline constexpr LONG kMaxMIDIWritesInFlight = 50;
// How long an internal command waits for its reply, 100 ns units.
inline constexpr LONGLONG kInternalReplyTimeout = 500 * 10'000;
// A synchronous write on the control-out pipe (100 ns units): a message of at most a few hundred
// bytes, which a working device takes within microseconds and a busy one within milliseconds.
inline constexpr LONGLONG kControlWriteTimeout = 1000 * 10'000;
// Endpoints of the control channel and of the audio pipes.
inline constexpr UCHAR kEndpointControlIn = 0x81;
inline constexpr UCHAR kEndpointControlOut = 0x01;
inline constexpr UCHAR kEndpointAudioIn = 0x82;
inline constexpr UCHAR kEndpointAudioOut = 0x06;
// The interface setting that has the four pipes.
inline constexpr UCHAR kStreamingSetting = 1;
// The firmware loader's vendor request: wValue is the address in the controller's memory.
inline constexpr UCHAR kRequestControllerMemory = 0xA0;

// The protocol layer's state as its probe shows it (the audio layer's is USBAudioDevice::snapshot).
struct tProtocolSnapshot {
    BOOLEAN m_bFirmwareUploaded;
    tDeviceFeatures m_deviceFeatures;
    bool m_bReplyPending;  // an internal command waits for its reply
    UCHAR m_nPendingCommand;
    LONG m_nMIDIWritesInFlight;
    ULONG m_nAllowedCommands;
};

// Slots 0 to 22 as in USBAudioDevice, then getFirmwareImage (23) and readDeviceFeatures (24). The
// AudioMidiDeviceClientImpl base keeps its own table; this class fills its slots 4 to 6.
class USBDevice : public QV::DRV::USBAudioDevice, public QV::DRV::AudioMidiDeviceClientImpl {
  public:
    // Members at their initial values; the reply lock and event initialised, the file-list lock
    // created (init fails when it is missing). PASSIVE_LEVEL.
    USBDevice();
    // Deletes the file-list lock. PASSIVE_LEVEL, after the release of the hardware.
    ~USBDevice() override;

    // --- PnP and power, PASSIVE_LEVEL ----------------------------------------------------------
    // The audio device's init, then the manual queue of user-mode commands awaiting their reply.
    [[nodiscard]] NTSTATUS init(PWDFDEVICE_INIT pDeviceInit) override;
    // Configuration and setting 1, the four pipes, the continuous reader on 0x81 (not yet running),
    // the audio rings and the audio driver's child device. A failure leaves what was done for
    // releaseHardware.
    [[nodiscard]] NTSTATUS prepareHardware(WDFCMRESLIST hResourcesRaw,
                                           WDFCMRESLIST hResourcesTranslated) override;
    // The audio device's cleanup too: streaming state, settings, rings, clients, the audio driver
    // and its child device, the handle list, the pipes; then the USB layer's release.
    [[nodiscard]] NTSTATUS releaseHardware(WDFCMRESLIST hResourcesTranslated) override;
    // Starts the reader, reads the features, uploads firmware when the device runs an older release,
    // then marks the device ready (and tells an audio driver that registered while it was not).
    [[nodiscard]] NTSTATUS deviceD0Entry(WDF_POWER_DEVICE_STATE ePreviousState) override;
    // Not ready any more; the reader stopped, its read cancelled and waited for.
    [[nodiscard]] NTSTATUS deviceD0Exit(WDF_POWER_DEVICE_STATE eTargetState) override;
    void stopControlInReader();

    // --- user-mode channel and event path (dispatcher.cpp, eventchannel.cpp) --------------------
    // Every request carries a "RequestContext", every file object a "FileContext". Add-device.
    void initRequestAttributes(PWDF_OBJECT_ATTRIBUTES pAttributes) override;
    void initFileObjectAttributes(PWDF_OBJECT_ATTRIBUTES pAttributes) override;
    // Event, command, MIDI and device-information codes; everything else to USBAudioDevice. All
    // refused with STATUS_INVALID_DEVICE_STATE after a firmware upload. PASSIVE_LEVEL, in parallel.
    void ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest, size_t nOutputBufferLength,
                         size_t nInputBufferLength, ULONG nIoControlCode) override;
    const GUID* getDeviceInterfaceGUID() override;
    // Opens of the device itself get a FileContext with its notify queue, appended to the list;
    // cleanup removes the handle's client and buffered events and unlinks it. PASSIVE_LEVEL.
    void fileCreate(WDFREQUEST hRequest, WDFFILEOBJECT hFileObject) override;
    void fileCleanup(WDFFILEOBJECT hFileObject) override;
    void fileClose(WDFFILEOBJECT hFileObject) override;
    // Not ready; waiting commands cancelled; every handle open now inactive, without waiting reads
    // or buffered events. Restart reactivates the handles. PASSIVE_LEVEL; takes m_hFileListLock
    // (never across a purge).
    [[nodiscard]] NTSTATUS selfManagedIoSuspend() override;
    [[nodiscard]] NTSTATUS selfManagedIoRestart() override;
    // Every packet of the continuous reader: internal reply, user-mode reply or event. Up to
    // DISPATCH_LEVEL, never waits.
    void onContinuousRead(WDFUSBPIPE hPipe, WDFMEMORY hBuffer, size_t nBytesTransferred,
                          LONGLONG nTimestamp) override;
    // Drops the event while the device is not ready; MIDI input to the audio driver (under
    // m_hMidiCallbackLock); a reply to the oldest waiting command with its byte; an event to every
    // open handle (under m_hFileListLock, never together with the MIDI lock). Up to DISPATCH_LEVEL.
    void dispatchEvent(const USBEventData& event, tPacketClass eRouting);
    // The oldest waiting command with byte nCode (from hFileObject when given), taken out of
    // m_hRequestsQueue; STATUS_NO_MORE_ENTRIES when there is none. Up to DISPATCH_LEVEL.
    [[nodiscard]] NTSTATUS findPendingRequest(UCHAR nCode, WDFFILEOBJECT hFileObject, WDFREQUEST* phRequest);
    // The command, MIDI and device-information controls (usercommands.cpp); each completes its
    // request or leaves it in m_hRequestsQueue for the reply. PASSIVE_LEVEL.
    void ioctlUSBMessage(WDFREQUEST hRequest);
    void ioctlSendMIDI(WDFREQUEST hRequest);
    void ioctlInjectMIDIInput(WDFREQUEST hRequest);
    void ioctlGetDeviceInfo(WDFREQUEST hRequest);

    // --- slots 20 to 22: the streaming engine's device hooks -----------------------------------
    // Tells the device rate code and packet size and waits for its acceptance. PASSIVE_LEVEL.
    // STATUS_INVALID_PARAMETER, sending nothing, for a rate the device has no code for, and when
    // the device refuses.
    [[nodiscard]] NTSTATUS startAudioStreamingOnDevice(const tStreamFormat& format) override;
    // Switches the device's streaming off; the reply's content is not looked at. PASSIVE_LEVEL.
    [[nodiscard]] NTSTATUS stopAudioStreamingOnDevice() override;
    // Hands the kernel-streaming client's buffers to the audio driver. DISPATCH_LEVEL, with
    // m_hClientLock held; takes m_hAudioCallbackLock. True when there is nobody to hand them to.
    bool processKSClientAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer,
                              ULONG nSampleRate, ULONG nFrames) override;

    // --- slots 23 and 24 -------------------------------------------------------------------------
    // The firmware this device class loads, or null for none; here null: the protocol class loads
    // nothing, a product class supplies its image. The image is read only, never changed.
    // PASSIVE_LEVEL.
    virtual const tFirmwareImage* getFirmwareImage();
    // Sends the features command and stores the reply, cut to 15 bytes; a shorter reply leaves the
    // rest of *pFeatures unchanged. PASSIVE_LEVEL.
    [[nodiscard]] virtual NTSTATUS readDeviceFeatures(tDeviceFeatures* pFeatures);

    // --- AudioMidiDeviceClientImpl slots 4 to 6 --------------------------------------------------
    // MIDI bytes of the audio driver, in messages of at most 61 bytes, to the device (ports it has)
    // and, as events of code 7, to every open handle. PASSIVE_LEVEL; a caller above it loses what
    // would exceed the in-flight limit (see sendMIDIMessage).
    void writeMIDI(UCHAR nPort, const UCHAR* pData, ULONG nLength, LONGLONG nTimestamp) override;
    // The audio driver's registration as the kernel-streaming client (0 unregisters). PASSIVE_LEVEL.
    void registerKSClient(ULONG nSampleRate) override;
    // The device information from the features, to the registered callback. PASSIVE_LEVEL, no lock.
    void notifyClient() override;
    // Where writeMIDI's messages go: the device through sendMIDIMessage, the open handles through
    // echoMIDIToHandles.
    void sendMIDIToDevice(const UCHAR* pMessage, ULONG nLength);
    bool hasOpenHandles() const;

    // --- control channel -------------------------------------------------------------------------
    // One synchronous write on the control-out pipe, without a time-out. PASSIVE_LEVEL.
    [[nodiscard]] NTSTATUS sendControlMessage(const UCHAR* pMessage, ULONG nLength);
    // Writes a MIDI-out message (copied at once) without waiting while fewer than 50 such writes are
    // in flight; beyond that the write is made synchronously at PASSIVE_LEVEL, and refused with
    // STATUS_DEVICE_BUSY above it, where no wait is allowed. Up to DISPATCH_LEVEL.
    [[nodiscard]] NTSTATUS sendMIDIMessage(const UCHAR* pMessage, ULONG nLength);
    // Sends a command and waits up to 500 ms for the reply whose first byte is the command's; the
    // reply (code byte included, at most nReplyCapacity bytes) is left in pReply. One at a time.
    // STATUS_IO_TIMEOUT when no reply came. PASSIVE_LEVEL.
    [[nodiscard]] NTSTATUS sendInternalCommand(const UCHAR* pCommand, ULONG nLength, UCHAR* pReply,
                                               ULONG nReplyCapacity);
    // Offered every packet of at least one byte the control-in pipe delivers, before it is treated
    // as an event: true when it was the awaited reply and has been consumed. Up to DISPATCH_LEVEL;
    // takes m_hReplyLock.
    bool matchInternalReply(const UCHAR* pPacket, size_t nLength);
    // EVT_WDF_REQUEST_COMPLETION_ROUTINE of the asynchronous MIDI writes; the context is the device
    // object. Up to DISPATCH_LEVEL.
    static void onMIDIWriteComplete(WDFREQUEST hRequest, WDFIOTARGET hTarget,
                                    PWDF_REQUEST_COMPLETION_PARAMS pParams, WDFCONTEXT pContext);
    // Sets the three pending-reply members; m_hReplyLock held.
    void setPending(UCHAR* pReply, size_t nCapacity, UCHAR nCommand);

    // --- firmware upload, PASSIVE_LEVEL ------------------------------------------------------------
    // Loads getFirmwareImage's image, patched with this device's serial number, when the device
    // runs an older release. The individual writes' results are not examined: the device may leave
    // the bus as its CPU starts. STATUS_INVALID_PARAMETER for an image of another device;
    // STATUS_DATA_ERROR, sending nothing, for loader data too short to hold a boot header and an
    // end record, and for records that do not end exactly at the end record (as given or once the
    // serial number is in).
    [[nodiscard]] NTSTATUS uploadFirmware();
    // Writes up to 16 bytes into the controller's memory with the loader's vendor request.
    [[nodiscard]] NTSTATUS writeControllerMemory(USHORT nAddress, const UCHAR* pData, USHORT nLength);

    // Shows the open handles the MIDI output of the audio driver as an event of code 7 with the
    // payload port, n and the n bytes (pEventData, nLength = n + 2). Up to DISPATCH_LEVEL; takes
    // m_hFileListLock.
    void echoMIDIToHandles(const UCHAR* pEventData, ULONG nLength, LONGLONG nTimestamp);

    // --- the probe --------------------------------------------------------------------------------
    // A copy of the protocol layer's state; the reply members under m_hReplyLock. <= DISPATCH_LEVEL.
    [[nodiscard]] tProtocolSnapshot protocolSnapshot();

  protected:
    // --- members (the product class sets the allowed commands) ----------------------------------
    // Set by prepareHardware; the pipes valid until releaseHardware clears them.
    WDFUSBINTERFACE m_hInterface = nullptr;
    WDFUSBPIPE m_hControlInPipe = nullptr;   // bulk 0x81, continuous reader while in D0
    WDFUSBPIPE m_hControlOutPipe = nullptr;  // bulk 0x01
    // Manual queue of user-mode command requests waiting for their reply; created by init.
    WDFQUEUE m_hRequestsQueue = nullptr;
    // The last D0 entry loaded firmware; the object then refuses I/O controls until released.
    // Written at D0 entry, read by every I/O control on the caller's thread: atomic accesses only.
    BOOLEAN m_bFirmwareUploaded = FALSE;

    // Filled at every D0 entry; read without a lock afterwards.
    tDeviceFeatures m_deviceFeatures = {};

    // The awaited reply of the internal command in progress; idle while m_pReplyBuffer is null.
    // The three members are guarded by m_hReplyLock.
    UCHAR m_nPendingCommand = 0;      // command byte the reply must carry
    UCHAR* m_pReplyBuffer = nullptr;  // where the reply goes
    size_t m_nReplyLength = 0;        // capacity of m_pReplyBuffer, bytes
    KSPIN_LOCK m_hReplyLock = 0;      // held alone, never across the write or the wait
    KEVENT m_evReply = {};            // auto-reset; signalled once the reply has been copied
    // Asynchronous MIDI writes started and not yet completed; interlocked only.
    volatile LONG m_nMIDIWritesInFlight = 0;

    // --- user-mode channel -------------------------------------------------------------------------
    // The open handles, oldest first; null when none. Guarded by m_hFileListLock, which is held
    // alone and guards every handle's FileContext too.
    FileContext* m_pFileListHead = nullptr;
    FileContext* m_pFileListTail = nullptr;
    WDFSPINLOCK m_hFileListLock = nullptr;
    // Bit n set: user mode may send command n. The product class sets its own.
    ULONG m_nAllowedCommands = 0x3;

  private:
    // writeMIDI's view of this object.
    class MIDIOutTarget final : public QV::DRV::tMIDIOutTarget {
      public:
        explicit MIDIOutTarget(USBDevice& device) : m_device(device) {}
        virtual ~MIDIOutTarget() = default;
        void sendMIDIToDevice(const UCHAR* pMessage, ULONG nLength) override {
            m_device.sendMIDIToDevice(pMessage, nLength);
        }
        void echoMIDIToHandles(const UCHAR* pEventData, ULONG nLength, LONGLONG nTimestamp) override {
            m_device.echoMIDIToHandles(pEventData, nLength, nTimestamp);
        }
        bool hasOpenHandles() override { return m_device.hasOpenHandles(); }

      private:
        USBDevice& m_device;
    };
    MIDIOutTarget m_midiOutTarget{*this};
};

}  // namespace QV::Korva
