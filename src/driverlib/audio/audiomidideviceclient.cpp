// The audio driver's side of the device object: its callback and the two locks, pin names, the
// notification, MIDI output in messages, readiness and release, and the child device with its query
// interface. Levels per operation in the header.
#include "audio/audiomidideviceclient.h"

#include "frame/debug.h"
#include "frame/device.h"
#include "frame/string.h"

namespace QV::DRV {

namespace {

// Audio function names of the platform, by pin kind.
constexpr GUID kNameLineIn = {0x185FEDF9, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr GUID kNamePcSpeaker = {
    0x185FEDFF, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};
constexpr GUID kNameMidi = {0x185FEDF8, 0x9905, 0x11D1, {0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3}};

constexpr UCHAR kCommandMIDIOut = 0x07;
constexpr ULONG kMIDIHeaderBytes = 3;  // command, port, count

}  // namespace

// The two averages are integer means that round down: bytes 9 and 11 holding 10 and 13 give 23 / 2
// = 11. The buffer is read up to index 13 without a length check, so the caller must supply the
// full features reply.
tClientNotification makeClientNotification(const UCHAR* pFeatures) {
    tClientNotification notification;
    notification.m_nSize = sizeof(tClientNotification);
    notification.m_nType = eClientNotificationDeviceInfo;
    notification.m_nFeatureAverageA = (ULONG(pFeatures[9]) + pFeatures[11]) / 2;
    notification.m_nFeatureAverageB = (ULONG(pFeatures[8]) + pFeatures[10]) / 2;
    notification.m_nMidiInPorts = pFeatures[kFeatureMidiInPorts];
    notification.m_nMidiOutPorts = pFeatures[kFeatureMidiOutPorts];
    return notification;
}

// The event is initialized before anything can fail. The second lock is created only if the first
// one was, so after a failure at least one handle is still null, which the destructor tests for.
AudioMidiDeviceClientImpl::AudioMidiDeviceClientImpl() {
    KeInitializeEvent(&m_evNotificationEnded, NotificationEvent, FALSE);
    NTSTATUS status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &m_hAudioCallbackLock);
    if (NT_SUCCESS(status)) status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &m_hMidiCallbackLock);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryAudioClient,
            "QV::DRV::AudioMidiDeviceClientImpl::AudioMidiDeviceClientImpl: SpinLockCreate() failed with "
            "status %X (%s)!\n",
            status);
        m_nConstructionStatus = status;
    }
}

AudioMidiDeviceClientImpl::~AudioMidiDeviceClientImpl() {
    // Without a parent the locks would live until the driver unloads.
    if (m_hMidiCallbackLock != nullptr) WdfObjectDelete(m_hMidiCallbackLock);
    if (m_hAudioCallbackLock != nullptr) WdfObjectDelete(m_hAudioCallbackLock);
}

// The readiness seen here decides who delivers the first notification. If the device is ready,
// this call does; if not, m_bReadyOnRegistration stays false and setDeviceReady(true) later
// returns true to its caller. Reading the flag and storing the callback under both locks keeps a
// concurrent readiness change from falling between the two.
void AudioMidiDeviceClientImpl::setClientCallback(AudioMidiClientCallback* pCallback) {
    WdfSpinLockAcquire(m_hAudioCallbackLock);
    WdfSpinLockAcquire(m_hMidiCallbackLock);
    bool bReady = m_bDeviceReady;
    m_bReadyOnRegistration = bReady;
    m_pClientCallback = pCallback;
    // From inside a notification of this thread the new callback gets its notification once that
    // one has returned (see notifyClientWith), not nested inside it.
    const bool bNested = inOwnNotification();
    WdfSpinLockRelease(m_hMidiCallbackLock);
    WdfSpinLockRelease(m_hAudioCallbackLock);
    // Must come after both releases: notifying takes the MIDI lock itself, and a spin lock cannot
    // be taken twice by the same thread.
    if (bReady && !bNested) notifyClient();
}

// The order matters: with the pointer already null no new notification can link itself in, so the
// wait only has to outlast those that are already running.
void AudioMidiDeviceClientImpl::clearClientCallback() {
    WdfSpinLockAcquire(m_hAudioCallbackLock);
    WdfSpinLockAcquire(m_hMidiCallbackLock);
    m_pClientCallback = nullptr;
    WdfSpinLockRelease(m_hMidiCallbackLock);
    WdfSpinLockRelease(m_hAudioCallbackLock);
    waitForNotifications();
}

// The returned pointers refer to constants with static lifetime, so the caller has nothing to
// free. Unknown kinds give null; the pin index has no influence.
const GUID* AudioMidiDeviceClientImpl::getPinName(LONG nPinKind, LONG /*nPinIndex*/) {
    switch (nPinKind) {
        case ePinAudioInput:
            return &kNameLineIn;
        case ePinAudioOutput:
            return &kNamePcSpeaker;
        case ePinMidiInput:
        case ePinMidiOutput:
            return &kNameMidi;
        default:
            return nullptr;
    }
}

ULONG AudioMidiDeviceClientImpl::reservedOperation() {
    return 0;
}

// Reading the callback and linking the entry happen in one hold of the lock. A thread clearing the
// callback therefore either finds the entry and waits for it, or has cleared first and this
// function returns null.
AudioMidiClientCallback* AudioMidiDeviceClientImpl::acquireCallbackForNotification(
    tRunningNotification& entry) {
    WdfSpinLockAcquire(m_hMidiCallbackLock);
    AudioMidiClientCallback* pCallback = m_pClientCallback;
    if (pCallback != nullptr) {
        entry.m_pThread = KeGetCurrentThread();
        entry.m_pCallback = pCallback;
        // The entry lives on the notifier's stack, so it has to be unlinked before that frame goes
        // away.
        entry.m_pNext = m_pRunningNotifications;
        m_pRunningNotifications = &entry;
    }
    WdfSpinLockRelease(m_hMidiCallbackLock);
    return pCallback;
}

AudioMidiClientCallback* AudioMidiDeviceClientImpl::releaseCallbackForNotification(
    tRunningNotification& entry) {
    WdfSpinLockAcquire(m_hMidiCallbackLock);
    for (tRunningNotification** pp = &m_pRunningNotifications; *pp != nullptr; pp = &(*pp)->m_pNext) {
        if (*pp == &entry) {
            *pp = entry.m_pNext;
            break;
        }
    }
    // A callback set from inside this notification while the device was ready has not been told;
    // an outer notification of this thread tells it once that one returns.
    AudioMidiClientCallback* pOwed = nullptr;
    // The entry is already unlinked here, so inOwnNotification() is true only if an outer
    // notification of this thread remains. Setting the same pointer again does not count as a new
    // callback.
    if (m_pClientCallback != nullptr && m_pClientCallback != entry.m_pCallback && m_bReadyOnRegistration &&
        !inOwnNotification())
        pOwed = m_pClientCallback;
    (void)KeSetEvent(&m_evNotificationEnded, IO_NO_INCREMENT, FALSE);
    // The event is set while the lock is still held, so a waiter cannot see the shortened list and
    // return before the event has been signalled.
    WdfSpinLockRelease(m_hMidiCallbackLock);
    return pOwed;
}

bool AudioMidiDeviceClientImpl::inOwnNotification() const {
    const PKTHREAD pThread = KeGetCurrentThread();
    for (const tRunningNotification* p = m_pRunningNotifications; p != nullptr; p = p->m_pNext)
        if (p->m_pThread == pThread) return true;
    return false;
}

void AudioMidiDeviceClientImpl::waitForNotifications() {
    // Above PASSIVE_LEVEL no wait is allowed: the callback is dropped, so no notification begins,
    // but one already running on another thread may still be inside the audio driver.
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return;
    const PKTHREAD pThread = KeGetCurrentThread();
    // The event says only that some notification ended, so the list is checked again after each
    // wake. With two running on other threads, the first to end wakes the waiter, which finds the
    // second, clears the event and waits again.
    for (;;) {
        WdfSpinLockAcquire(m_hMidiCallbackLock);
        bool bOthers = false;
        for (const tRunningNotification* p = m_pRunningNotifications; p != nullptr && !bOthers;
             p = p->m_pNext)
            bOthers = p->m_pThread != pThread;
        // Cleared under B: a notification that ends after this sets it again.
        if (bOthers) KeClearEvent(&m_evNotificationEnded);
        WdfSpinLockRelease(m_hMidiCallbackLock);
        if (!bOthers) return;
        (void)KeWaitForSingleObject(&m_evNotificationEnded, Executive, KernelMode, FALSE, nullptr);
    }
}

void AudioMidiDeviceClientImpl::notifyClientWith(const UCHAR* pFeatures) {
    const tClientNotification notification = makeClientNotification(pFeatures);
    // A callback the audio driver set from inside onNotification is told next, once this one has
    // returned, rather than nested inside it.
    for (;;) {
        // Each round links a fresh entry carrying the callback current at that moment.
        tRunningNotification entry;
        AudioMidiClientCallback* pCallback = acquireCallbackForNotification(entry);
        if (pCallback == nullptr) return;
        // onNotification receives a writable pointer, so each round passes its own copy and
        // changes made by one callback do not reach the next.
        tClientNotification copy = notification;
        pCallback->onNotification(&copy);
        // The result only tells whether another round is due. The pointer itself is not used,
        // because the callback may be changed or cleared before the next round reads it again
        // under the lock.
        if (releaseCallbackForNotification(entry) == nullptr) return;
    }
}

void AudioMidiDeviceClientImpl::writeMIDIThrough(tMIDIOutTarget& target, UCHAR nOutPorts, UCHAR nPort,
                                                 const UCHAR* pData, ULONG nLength, LONGLONG nTimestamp) {
    if (!m_bDeviceReady) return;
    // Both destinations are decided once, so all messages of one call go the same way even if a
    // handle is opened or closed meanwhile.
    bool bHandlesOpen = target.hasOpenHandles();
    bool bToDevice = nPort < nOutPorts;
    if (!bHandlesOpen && !bToDevice) return;
    // Replaced before the loop, so all pieces of a split transfer carry the same time.
    if (nTimestamp == 0) nTimestamp = KeQueryPerformanceCounter(nullptr).QuadPart;

    UCHAR message[kMIDIHeaderBytes + kMaxMIDIBytesPerMessage];
    message[0] = kCommandMIDIOut;
    message[1] = nPort;
    // Splits the data into full messages and a remainder. With 61 bytes per message, 130 bytes
    // become 61, 61 and 8: the device gets lengths 64, 64 and 11, the handles 63, 63 and 10. A
    // length of zero sends nothing.
    while (nLength != 0) {
        ULONG n = nLength < kMaxMIDIBytesPerMessage ? nLength : kMaxMIDIBytesPerMessage;
        message[2] = static_cast<UCHAR>(n);
        for (ULONG i = 0; i < n; ++i) message[kMIDIHeaderBytes + i] = pData[i];
        if (bToDevice) target.sendMIDIToDevice(message, n + kMIDIHeaderBytes);
        // Skips the command byte, so the handles' data begins with the port and is one byte
        // shorter than the device's message.
        if (bHandlesOpen) target.echoMIDIToHandles(message + 1, n + 2, nTimestamp);
        nLength -= n;
        pData += n;
    }
}

// Only reports that a notification is owed, since sending it needs the MIDI lock held here.
// m_bReadyOnRegistration is left as it was, so a callback set before the device was ready is
// reported again on every later call with true.
bool AudioMidiDeviceClientImpl::setDeviceReady(bool bReady) {
    WdfSpinLockAcquire(m_hAudioCallbackLock);
    WdfSpinLockAcquire(m_hMidiCallbackLock);
    m_bDeviceReady = bReady;
    bool bOwed = bReady && m_pClientCallback != nullptr && !m_bReadyOnRegistration;
    WdfSpinLockRelease(m_hMidiCallbackLock);
    WdfSpinLockRelease(m_hAudioCallbackLock);
    return bOwed;
}

void AudioMidiDeviceClientImpl::releaseAudioClient() {
    WdfSpinLockAcquire(m_hAudioCallbackLock);
    WdfSpinLockAcquire(m_hMidiCallbackLock);
    AudioMidiClientCallback* pCallback = m_pClientCallback;
    // Called with both spin locks held, hence at DISPATCH_LEVEL: the callback must not wait, nor
    // call setClientCallback or clearClientCallback, which take the same locks.
    if (pCallback != nullptr) pCallback->onDeviceReleased();
    m_pClientCallback = nullptr;
    m_interface.m_pClient = nullptr;
    m_bReadyOnRegistration = false;
    WdfSpinLockRelease(m_hMidiCallbackLock);
    WdfSpinLockRelease(m_hAudioCallbackLock);
    waitForNotifications();

    // The local copy still tells whether a callback was set, although the member is null by now.
    // Without one the child is not reported removed and its handle is kept.
    if (pCallback != nullptr && m_hChildDevice != nullptr) {
        WDF_DEVICE_STATE state;
        WDF_DEVICE_STATE_INIT(&state);
        state.Removed = WdfTrue;
        WdfDeviceSetDeviceState(m_hChildDevice, &state);
        // With the handle forgotten, a second release does not report the child again.
        m_hChildDevice = nullptr;
    }
}

NTSTATUS AudioMidiDeviceClientImpl::connectToAudioMIDIDevice(Device& device) {
    NTSTATUS status;
    {
        WideString description(KORVA_CHILD_DESCRIPTION);
        WideString location(KORVA_CHILD_LOCATION);
        WideString hardwareName(KORVA_CHILD_HARDWARE_NAME);
        WideString enumerator(KORVA_CHILD_ENUMERATOR);
        if (description.isEmpty() || location.isEmpty() || hardwareName.isEmpty() || enumerator.isEmpty())
            status = STATUS_INSUFFICIENT_RESOURCES;  // StringBase has reported it
        else
            status =
                device.createChildDevice(&m_hChildDevice, enumerator, hardwareName, location, description);
    }
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryAudioClient,
            "QV::DRV::AudioMidiDeviceClientImpl::connectToAudioMIDIDevice: createChildDevice() failed with "
            "status %X (%s)!\n",
            status);
        return status;
    }

    // Set before registering, because the framework keeps a copy of the record; a pointer stored
    // afterwards would not reach that copy.
    m_interface.m_pClient = this;
    status = device.registerInterface(m_hChildDevice, &m_interface.m_header, sizeof(tAudioMidiInterface),
                                      kAudioMidiInterfaceVersion, kAudioMidiInterfaceGuid);
    if (!NT_SUCCESS(status)) {
        reportStatus(
            kCategoryAudioClient,
            "QV::DRV::AudioMidiDeviceClientImpl::connectToAudioMIDIDevice: registerInterface() failed with "
            "status %X (%s)!\n",
            status);
        return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace QV::DRV
