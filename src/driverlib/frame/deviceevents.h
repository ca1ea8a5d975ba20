// The "tDevicePtr" context and the framework callbacks of a device, its default queue and its file
// objects, each forwarding to the attached Device object. Levels as the framework calls them: PnP,
// power and file events at PASSIVE_LEVEL, queue events at up to DISPATCH_LEVEL.
#pragma once

#include "ntddk.h"
#include "wdf.h"

namespace QV::DRV {

class Device;

// Context of the framework device: the attached device object. Written by Device::init before any
// event can arrive, marked released at release of the hardware (after the power-managed queue has
// stopped) and unmarked by the next prepare, cleared when the object is destroyed (at the device's
// cleanup); read by every forwarder.
// File and queue events run on other threads than PnP's; each holds the object while it uses it
// (m_nUsers), and the release of the hardware waits for the holds to end before it releases what
// the object holds.
struct tDevicePtr {
    Device* m_pDevice;
    // Between release hardware and the next prepare (a stop for a resource rebalance) or the
    // device's cleanup, the object stays but no other event reaches it.
    bool m_bReleased;
    volatile LONG m_nUsers;  // holds, plus kReleasingDevice from the release to the next prepare
    KEVENT m_noUsers;        // set by the last hold to end after the release began
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(tDevicePtr, getDevicePtrContext)
constexpr LONG kReleasingDevice = 0x40000000;

// The attached object, or null (no context, nothing attached, or its hardware released). Any IRQL
// up to DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) Device* getAttachedDevice(WDFDEVICE hDevice);

// A file or queue event's hold on the attached object: null when there is none, or from the
// beginning of its release to the next prepare. Any IRQL up to DISPATCH_LEVEL.
class DeviceHold {
  public:
    explicit DeviceHold(WDFDEVICE hDevice);
    ~DeviceHold();
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;
    [[nodiscard]] Device* get() const { return m_pDevice; }

  private:
    tDevicePtr* m_pContext = nullptr;
    Device* m_pDevice = nullptr;
};

namespace DeviceEvents {

// Cleanup of the framework device: destroys an object that is still attached because the device
// went away without a release of the hardware (removed before it ever started).
EVT_WDF_OBJECT_CONTEXT_CLEANUP onDeviceCleanup;

EVT_WDF_DEVICE_PREPARE_HARDWARE onPrepareHardware;
// Runs releaseHardware, then destroys the object and clears the context.
EVT_WDF_DEVICE_RELEASE_HARDWARE onReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY onD0Entry;
EVT_WDF_DEVICE_D0_EXIT onD0Exit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT onSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND onSelfManagedIoSuspend;
EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART onSelfManagedIoRestart;
EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH onSelfManagedIoFlush;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP onSelfManagedIoCleanup;

// With no object attached, a request is still completed once: see docs/driver-frame.md.
EVT_WDF_DEVICE_FILE_CREATE onFileCreate;
EVT_WDF_FILE_CLEANUP onFileCleanup;
EVT_WDF_FILE_CLOSE onFileClose;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL onIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE onIoCanceledOnQueue;

}  // namespace DeviceEvents

}  // namespace QV::DRV
