// The direct-call contract between this driver and the audio driver on its child device: the
// query-interface record and its GUID, the device-information notification, and the two tables of
// virtual operations, each side calling the other's. In-memory records of a 64-bit build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ntddk.h"
#include "wdf.h"

// Identity of the child device the audio driver loads on, by its hardware ID.
#define KORVA_CHILD_ENUMERATOR u"QVUSB_ENUM"
#define KORVA_CHILD_HARDWARE_NAME u"QVSTRL_AVS"
#define KORVA_CHILD_DEVICE_ID u"QVUSB_ENUM\\QVSTRL_AVS"
#define KORVA_CHILD_INSTANCE_ID u"0"
#define KORVA_CHILD_DESCRIPTION u"Strellon WDM Audio"
#define KORVA_CHILD_LOCATION u"Strellon"
// Locale of the child's texts, and its default locale (English, United States).
constexpr LCID kKorvaChildLocale = 0x409;

// {89EA69A9-8BDB-405D-2593-19E9AC4B29F8}: asked for by the audio driver on the child device.
constexpr GUID kAudioMidiInterfaceGuid = {
    0x89EA69A9, 0x8BDB, 0x405D, {0x25, 0x93, 0x19, 0xE9, 0xAC, 0x4B, 0x29, 0xF8}};

// Version of tAudioMidiInterface; a requester asking for a later one is not served.
constexpr USHORT kAudioMidiInterfaceVersion = 0x0101;

namespace QV::DRV {
class AudioMidiDeviceClient;
class AudioMidiClientCallback;
struct AudioBuffer;
}  // namespace QV::DRV

// The record handed out by query interface. Reference counting is not used: Context is null and
// both reference functions do nothing; the record is valid while the parent's device object
// exists, that is until the parent releases its hardware (onDeviceReleased).
struct tAudioMidiInterface {
    INTERFACE m_header;                         // Size 40, Version 0x0101
    QV::DRV::AudioMidiDeviceClient* m_pClient;  // the operations below; null once released
};
static_assert(sizeof(tAudioMidiInterface) == 40);
static_assert(offsetof(tAudioMidiInterface, m_header.Context) == 8);
static_assert(offsetof(tAudioMidiInterface, m_pClient) == 32);

// Device information handed to onNotification. f[i] is byte i of the device's features reply.
struct tClientNotification {
    uint32_t m_nSize;             // 24
    uint32_t m_nType;             // eClientNotificationDeviceInfo
    uint32_t m_nFeatureAverageA;  // (f[9] + f[11]) / 2
    uint32_t m_nFeatureAverageB;  // (f[8] + f[10]) / 2
    uint32_t m_nMidiInPorts;      // f[13]
    uint32_t m_nMidiOutPorts;     // f[12]
};
static_assert(sizeof(tClientNotification) == 24);

// The only notification type this driver sends.
constexpr uint32_t eClientNotificationDeviceInfo = 5;

// Pin kinds of getPinName.
enum tPinKind : LONG {
    ePinAudioInput = 1,
    ePinAudioOutput = 2,
    ePinMidiInput = 3,
    ePinMidiOutput = 4,
};

// Most MIDI bytes in one message to the device.
constexpr ULONG kMaxMIDIBytesPerMessage = 61;

namespace QV::DRV {

// The operations the audio driver calls, in slot order. No destructor in the table: the object is
// part of the parent's device object and is never deleted through this interface.
// registerKSClient and writeMIDI: PASSIVE_LEVEL (they may start streaming or send synchronously);
// the others up to DISPATCH_LEVEL. None reports a failure.
class AudioMidiDeviceClient {
  public:
    // Slot 0. Hands over the receiver of every call into the audio driver. If the device is
    // ready, the notification arrives before this returns; otherwise at the next power-up.
    _IRQL_requires_max_(DISPATCH_LEVEL) virtual void setClientCallback(
        AudioMidiClientCallback* pCallback) = 0;
    // Slot 1. Drops the callback: no call into the audio driver begins afterwards. At
    // PASSIVE_LEVEL it also waits for a notification still running on another thread, so the
    // callback object may be freed once it returns; it must not be called from inside
    // onNotification.
    _IRQL_requires_max_(DISPATCH_LEVEL) virtual void clearClientCallback() = 0;
    // Slot 2. A GUID naming the pin, or null for an unknown kind.
    _IRQL_requires_max_(DISPATCH_LEVEL) virtual const GUID* getPinName(LONG nPinKind, LONG nPinIndex) = 0;
    // Slot 3. Returns 0.
    _IRQL_requires_max_(DISPATCH_LEVEL) virtual ULONG reservedOperation() = 0;
    // Slot 4. Sends nLength MIDI bytes to port, at most 61 per message; nTimestamp is a
    // performance-counter value, 0 for now. Nothing happens while the device is not ready.
    _IRQL_requires_(PASSIVE_LEVEL) virtual void writeMIDI(UCHAR nPort, const UCHAR* pData, ULONG nLength,
                                                          LONGLONG nTimestamp) = 0;
    // Slot 5. A non-zero rate registers the audio driver as the streaming client (the rate is
    // used only when streaming is stopped); 0 unregisters it.
    _IRQL_requires_(PASSIVE_LEVEL) virtual void registerKSClient(ULONG nSampleRate) = 0;
    // Slot 6. Sends the device-information notification now, if a callback is set.
    _IRQL_requires_max_(DISPATCH_LEVEL) virtual void notifyClient() = 0;

  protected:
    ~AudioMidiDeviceClient() = default;
};

// The audio driver's callback object, in slot order; its first field points to this table.
// onNotification runs without a lock of this driver, at the caller's IRQL. onDeviceReleased,
// onMIDIInput and processAudio run at DISPATCH_LEVEL under a spin lock and must not block,
// allocate or call back into clearClientCallback or setClientCallback.
class AudioMidiClientCallback {
  public:
    // Slot 0.
    _IRQL_requires_max_(DISPATCH_LEVEL) virtual void onNotification(
        const tClientNotification* pNotification) = 0;
    // Slot 1. The parent releases its hardware: the interface record and the client object are
    // gone once this returns; no call of either direction may follow.
    _IRQL_requires_(DISPATCH_LEVEL) virtual void onDeviceReleased() = 0;
    // Slot 2. MIDI bytes the device received on port; nTimestamp is a performance-counter value.
    _IRQL_requires_(DISPATCH_LEVEL) virtual void onMIDIInput(UCHAR nPort, const UCHAR* pData, UCHAR nLength,
                                                             LONGLONG nTimestamp) = 0;
    // Slot 3. Once per output request while streaming runs and the device is ready: take the
    // captured frames waiting in inBuffer and append nFrames frames to outBuffer. The buffers are
    // the driver's sample rings (korva_audiobuffer.h); the result is not used.
    _IRQL_requires_(DISPATCH_LEVEL) virtual bool processAudio(AudioBuffer& inBuffer, AudioBuffer& outBuffer,
                                                              ULONG nSampleRate, ULONG nFrames) = 0;

  protected:
    ~AudioMidiClientCallback() = default;
};

}  // namespace QV::DRV
