// The audio driver's side of the device object: the operations the audio driver on the child device
// calls directly, its callback with the two locks that guard it, and the child device with its query
// interface. Levels and locks are stated per operation.
#pragma once

#include "ntddk.h"
#include "wdf.h"

#include "korva_audiomidi.h"

namespace QV::DRV {

class Device;

// Bytes of the device's features reply that reach the audio driver: 8 to 11 (two averages) and the
// MIDI port counts at 12 (out) and 13 (in).
inline constexpr size_t kFeaturesLength = 15;
inline constexpr size_t kFeatureMidiOutPorts = 12;
inline constexpr size_t kFeatureMidiInPorts = 13;

// The notification for a features reply of kFeaturesLength bytes.
[[nodiscard]] tClientNotification makeClientNotification(const UCHAR* pFeatures);

// Where writeMIDI's messages go; supplied by the class that owns the control channel and the open
// handles. Called at the level of writeMIDI, PASSIVE_LEVEL.
class tMIDIOutTarget {
  public:
    // A MIDI-out message (0x07, port, n, n bytes) for the device; the message buffer is the
    // caller's and is reused after the call.
    virtual void sendMIDIToDevice(const UCHAR* pMessage, ULONG nLength) = 0;
    // The same MIDI bytes for every open handle, as a device event of code 7: pEventData is
    // port, n and the n bytes (n + 2 bytes).
    virtual void echoMIDIToHandles(const UCHAR* pEventData, ULONG nLength, LONGLONG nTimestamp) = 0;
    // Whether any handle is open on the device.
    virtual bool hasOpenHandles() = 0;

  protected:
    ~tMIDIOutTarget() = default;
};

// Second base class of the protocol device class. Slots 4 to 6 are supplied there, on top of the
// helpers below; the product class replaces getPinName.
//
// Locks: m_hAudioCallbackLock (A) guards m_pClientCallback for the audio path, m_hMidiCallbackLock
// (B) for the MIDI path. Whoever changes the callback or the readiness holds both, A before B;
// readers hold one. A comes after the engine's m_hClientLock.
class AudioMidiDeviceClientImpl : public AudioMidiDeviceClient {
  public:
    // Creates both locks; a lock that cannot be created is reported and leaves
    // constructionStatus() failed. Any IRQL up to DISPATCH_LEVEL.
    AudioMidiDeviceClientImpl();
    AudioMidiDeviceClientImpl(const AudioMidiDeviceClientImpl&) = delete;
    AudioMidiDeviceClientImpl& operator=(const AudioMidiDeviceClientImpl&) = delete;

    // Slots 0 to 3, see AudioMidiDeviceClient. Up to DISPATCH_LEVEL; setClientCallback and
    // clearClientCallback take A then B. Both may be called from inside onNotification: clearing
    // then waits only for notifications on other threads, and a callback set there is notified
    // once the running notification has returned, not nested inside it.
    _IRQL_requires_max_(DISPATCH_LEVEL) void setClientCallback(AudioMidiClientCallback* pCallback) override;
    _IRQL_requires_max_(DISPATCH_LEVEL) void clearClientCallback() override;
    _IRQL_requires_max_(DISPATCH_LEVEL) const GUID* getPinName(LONG nPinKind, LONG nPinIndex) override;
    _IRQL_requires_max_(DISPATCH_LEVEL) ULONG reservedOperation() override;
    // Slots 4 to 6 (writeMIDI, registerKSClient, notifyClient) are left to the protocol class.

    // STATUS_SUCCESS when both locks exist; the owner's init fails with it otherwise.
    [[nodiscard]] NTSTATUS constructionStatus() const { return m_nConstructionStatus; }

    // Creates the child device with its identity and registers the query interface on it, with
    // the client field pointing to this object. device is the parent. PASSIVE_LEVEL, at the end of
    // prepare-hardware. On failure the status is returned; a child whose interface could not be
    // registered stays in place.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS connectToAudioMIDIDevice(Device& device);

    // --- for the protocol class ---

    // notifyClient's work for a features reply of kFeaturesLength bytes: fills the notification and
    // calls onNotification without a lock held, at the caller's level. The callback is counted as
    // in use for the duration, so clearClientCallback can wait for it. Up to DISPATCH_LEVEL.
    _IRQL_requires_max_(DISPATCH_LEVEL) void notifyClientWith(const UCHAR* pFeatures);

    // writeMIDI's work: nothing while the device is not ready, or when no handle is open and the
    // port is not below nOutPorts; otherwise the bytes in messages of at most 61 (n + 3 bytes each)
    // to the device (ports below nOutPorts) and to the open handles. A timestamp of 0 becomes the
    // performance counter now. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) void writeMIDIThrough(tMIDIOutTarget& target, UCHAR nOutPorts, UCHAR nPort,
                                                         const UCHAR* pData, ULONG nLength,
                                                         LONGLONG nTimestamp);

    // D0 entry and exit, suspend: sets m_bDeviceReady under A and B. Returns true when the audio
    // driver is still owed its notification (a callback is set and it was set while the device
    // was not ready); the caller then calls notifyClient after this returns. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] bool setDeviceReady(bool bReady);

    // Release of the hardware, PASSIVE_LEVEL: under A and B tells the audio driver
    // (onDeviceReleased), drops the callback and the record's client field; then, when a
    // callback was set, reports the child removed and forgets it. Waits for a notification
    // still running, as clearClientCallback does.
    _IRQL_requires_(PASSIVE_LEVEL) void releaseAudioClient();

    // Child device; null until created. Written only at PASSIVE_LEVEL by prepare- and
    // release-hardware.
    WDFDEVICE m_hChildDevice = nullptr;
    // The record registered on the child (the framework hands out a copy taken at registration).
    tAudioMidiInterface m_interface = {};
    // The audio driver's callback object; null when none. Written under A and B; read under
    // either.
    AudioMidiClientCallback* m_pClientCallback = nullptr;
    WDFSPINLOCK m_hAudioCallbackLock = nullptr;  // A: the audio path (processAudio)
    WDFSPINLOCK m_hMidiCallbackLock = nullptr;   // B: the MIDI path (onMIDIInput), notifyClient
    // m_bDeviceReady as it was when the callback was set; under A and B.
    bool m_bReadyOnRegistration = false;
    // In D0 and configured; written under A and B, read without a lock as a snapshot.
    bool m_bDeviceReady = false;

  protected:
    // The device object owns this part and destroys it with itself; both locks are deleted here.
    ~AudioMidiDeviceClientImpl();

  private:
    // One notification running (onNotification entered, not returned), on the notifier's stack.
    struct tRunningNotification {
        PKTHREAD m_pThread;
        AudioMidiClientCallback* m_pCallback;
        tRunningNotification* m_pNext;
    };
    // Links entry in under B with the callback set now; null (and nothing linked) when none is.
    AudioMidiClientCallback* acquireCallbackForNotification(tRunningNotification& entry);
    // Unlinks it under B; returns the callback set now when the audio driver set another one from
    // inside this notification, which is then owed its own (null otherwise).
    AudioMidiClientCallback* releaseCallbackForNotification(tRunningNotification& entry);
    // Whether the calling thread is inside a notification; under B.
    bool inOwnNotification() const;
    // After the callback was dropped: waits at PASSIVE_LEVEL until no notification runs on another
    // thread. A notification of the calling thread (the audio driver calling from inside its own
    // onNotification) is not waited for: it cannot end before this call returns.
    void waitForNotifications();

    // Notifications running now, newest first; under B.
    tRunningNotification* m_pRunningNotifications = nullptr;
    // Set whenever a notification ends (notification event, cleared under B by a waiter).
    KEVENT m_evNotificationEnded = {};
    NTSTATUS m_nConstructionStatus = STATUS_SUCCESS;
};

}  // namespace QV::DRV
