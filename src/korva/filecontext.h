// The state of one open handle of the device: its queue of waiting event reads and its bounded
// buffer of events. Every field and operation is guarded by the device's m_hFileListLock (a spin
// lock), so everything here runs at DISPATCH_LEVEL and never waits.
#pragma once

#include "ntddk.h"
#include "wdf.h"

#include "korva/usbevents.h"

namespace QV::Korva {

// "FileContext", the framework context of every file object of the device. The framework zeroes
// it; fileCreate sets the opening values before init.
struct FileContext {
    FileContext* m_pPrev;  // links in the device's list of open handles, oldest first
    FileContext* m_pNext;
    WDFQUEUE m_hNotifyQueue;     // manual queue of waiting reads; child of the file object
    USBEventData* m_pEventHead;  // buffered events, oldest first; pool copies
    USBEventData* m_pEventTail;
    ULONG m_nNumEvents;  // events in the buffer
    BOOLEAN m_bActive;   // reads are accepted (false from suspend to restart)
    BOOLEAN m_bClosed;   // cleanup has run: a request still on its way is refused, the queue untouched
    ULONG m_nMaxEvents;  // events buffered while no read waits, 0 to 100

    // Creates the notify queue on the file object's device, parented to the file object.
    // PASSIVE_LEVEL, before the handle is in the list (no lock needed then).
    [[nodiscard]] NTSTATUS init(WDFFILEOBJECT hFileObject);
    // Completes every waiting read with the event or, when none waits, buffers a copy while the
    // buffer has room; otherwise the event is dropped for this handle.
    void queueEvent(const USBEventData& event);
    // Frees every buffered event.
    void clearEvents();
    // The four event codes; completes hRequest or forwards it to the notify queue.
    void ioDeviceControl(WDFREQUEST hRequest, ULONG nIoControlCode);

  private:
    void appendCopy(const USBEventData& event);
    // Completes every read waiting in the notify queue with status; returns how many.
    ULONG abortWaitingReads(NTSTATUS status);
};
WDF_DECLARE_CONTEXT_TYPE(FileContext)

}  // namespace QV::Korva
