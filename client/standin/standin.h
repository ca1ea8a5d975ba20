// Stand-in for the separate audio driver on the child device: it obtains the parent's interface,
// hands over its callback object, registers as the streaming client, plays from a ring and records
// into one, queues and sends MIDI, keeps the MIDI it receives and the last notification. Its callbacks run at
// DISPATCH_LEVEL under the parent's locks and never block or allocate; its other operations run at
// PASSIVE_LEVEL on the machine's thread.
#pragma once

#include <cstdint>

#include "ntddk.h"
#include "wdf.h"

#include "korva_audiomidi.h"

namespace korvastandin {

// Pool tag of everything the stand-in allocates: "QVSA".
inline constexpr ULONG kPoolTag = 0x41535651;
// Service name of the stand-in's image.
inline constexpr const char* kDriverName = "korva_standin";

inline constexpr ULONG kChannels = 4;           // channels of each ring
inline constexpr ULONG kRingFrames = 1u << 16;  // frames of each ring (about 1.4 s at 48000 Hz)
inline constexpr ULONG kMidiInSlots = 64;       // MIDI input messages kept
inline constexpr ULONG kMaxMidiBytes = 255;     // bytes kept per message, either direction
inline constexpr ULONG kMidiOutSlots = 64;      // MIDI output messages waiting to be sent

// One MIDI input message as onMIDIInput delivered it.
struct tMidiInMessage {
    UCHAR m_nPort;
    UCHAR m_nLength;
    UCHAR m_arrBytes[kMaxMidiBytes];
    LONGLONG m_nTimestamp;
};

// One MIDI output message waiting for flushMIDIOut.
struct tMidiOutMessage {
    UCHAR m_nPort;
    UCHAR m_nLength;
    UCHAR m_arrBytes[kMaxMidiBytes];
};

// Frames of kChannels samples, one ring per direction. Written and read under m_lock; the audio
// callback holds it only for the copy.
struct tSampleRing {
    LONG* m_pSamples = nullptr;  // kRingFrames x kChannels, interleaved
    ULONG m_nRead = 0;           // frames taken so far
    ULONG m_nWrite = 0;          // frames put so far; m_nWrite - m_nRead <= kRingFrames
    ULONG frames() const { return m_nWrite - m_nRead; }
};

class StandinAudioDriver final : public QV::DRV::AudioMidiClientCallback {
  public:
    // From the stand-in's pool; null when it is exhausted. PASSIVE_LEVEL.
    static StandinAudioDriver* create();
    static void destroy(StandinAudioDriver* pDriver);

    // Takes the record a query interface returned and hands over this callback object.
    // STATUS_INVALID_PARAMETER for a record that is not the parent's (size, version, client).
    [[nodiscard]] NTSTATUS attach(const tAudioMidiInterface& record);
    // Unregisters and drops the callback, unless the parent has released its hardware.
    void detach();

    // The parent's operations, PASSIVE_LEVEL; nothing once the parent is gone.
    void registerStream(ULONG nSampleRate);  // registerKSClient (0 = unregister)
    void sendMIDI(UCHAR nPort, const UCHAR* pData, ULONG nLength, LONGLONG nTimestamp = 0);
    // MIDI output from any level up to DISPATCH_LEVEL waits in a queue until flushMIDIOut sends
    // it at PASSIVE_LEVEL, where writeMIDI may be called. False when the queue is full or the
    // message longer than kMaxMidiBytes.
    bool queueMIDIOut(UCHAR nPort, const UCHAR* pData, ULONG nLength);
    // Sends every queued message, oldest first; returns how many. PASSIVE_LEVEL.
    ULONG flushMIDIOut();
    [[nodiscard]] const GUID* pinName(LONG nKind, LONG nIndex);
    [[nodiscard]] ULONG reserved();
    void requestNotification();  // notifyClient

    // Playback: frames the stand-in appends to the parent's output, silence when the ring is
    // empty. Returns the frames queued (fewer when the ring is full).
    ULONG queuePlayback(const int32_t* pInterleaved, ULONG nFrames);
    // Recording: takes up to nFrames captured frames, interleaved; returns the frames taken.
    ULONG takeRecorded(int32_t* pInterleaved, ULONG nFrames);
    // MIDI received: takes the oldest message; false when none is waiting.
    bool takeMidiIn(tMidiInMessage* pMessage);

    // AudioMidiClientCallback.
    void onNotification(const tClientNotification* pNotification) override;
    void onDeviceReleased() override;
    void onMIDIInput(UCHAR nPort, const UCHAR* pData, UCHAR nLength, LONGLONG nTimestamp) override;
    bool processAudio(QV::DRV::AudioBuffer& inBuffer, QV::DRV::AudioBuffer& outBuffer, ULONG nSampleRate,
                      ULONG nFrames) override;

    // What the stand-in has seen. Read on the machine's thread between runs.
    struct tCounters {
        ULONG m_nNotifications = 0;
        ULONG m_nProcessCalls = 0;
        ULONG64 m_nFramesRequested = 0;  // sum of nFrames of processAudio
        ULONG64 m_nFramesPlayed = 0;     // from the playback ring
        ULONG64 m_nSilenceFrames = 0;    // appended while the playback ring was empty
        ULONG64 m_nFramesRecorded = 0;
        ULONG64 m_nRecordOverruns = 0;  // captured frames dropped: recording ring full
        ULONG64 m_nOutputFull = 0;      // frames not appended: the parent's output ring was full
        ULONG m_nMidiIn = 0;
        ULONG m_nMidiInDropped = 0;  // MIDI input queue full
        ULONG m_nDeviceReleased = 0;
        ULONG m_nWrongLevel = 0;  // a DISPATCH_LEVEL callback that came at another level
        ULONG m_nLastSampleRate = 0;
    };
    tCounters m_counters;
    // What onNotification does after keeping the notification: nothing, drop the callback
    // (detach, once), or hand the same callback over again (every time).
    enum class eOnNotification { Keep, Detach, Reattach };
    eOnNotification m_eOnNotification = eOnNotification::Keep;
    tClientNotification m_lastNotification = {};
    KIRQL m_nNotificationIrql = PASSIVE_LEVEL;

    // The parent's client object; null before attach and after release or detach.
    QV::DRV::AudioMidiDeviceClient* m_pClient = nullptr;
    bool m_bRegistered = false;  // registerStream with a rate is in effect
    bool m_bReleased = false;    // onDeviceReleased came

  protected:
    // Built and ended by create() and destroy() only (the object lives in the stand-in's pool).
    StandinAudioDriver() = default;
    ~StandinAudioDriver() = default;

  private:
    KSPIN_LOCK m_lock = 0;  // guards both rings and the MIDI queue
    tSampleRing m_play;
    tSampleRing m_record;
    tMidiInMessage* m_pMidiIn = nullptr;    // kMidiInSlots, a ring
    ULONG m_nMidiInRead = 0;                // messages taken; under m_lock
    ULONG m_nMidiInWrite = 0;               // messages put; under m_lock
    tMidiOutMessage* m_pMidiOut = nullptr;  // kMidiOutSlots, a ring
    ULONG m_nMidiOutRead = 0;               // messages sent; under m_lock
    ULONG m_nMidiOutWrite = 0;              // messages queued; under m_lock
};

// The image's entry point: a function driver whose devices obtain the parent's interface at
// prepare-hardware and attach a StandinAudioDriver, detaching it at release.
NTSTATUS standinDriverEntry(PDRIVER_OBJECT pDriverObject, PUNICODE_STRING pRegistryPath);

// The stand-in of a function device of this driver; null for another device.
StandinAudioDriver* standinForDevice(WDFDEVICE hDevice);

}  // namespace korvastandin
