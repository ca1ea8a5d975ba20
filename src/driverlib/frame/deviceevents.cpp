// Framework callbacks of a device, forwarding to the attached Device object's virtual operations.
// PnP, power and file events at PASSIVE_LEVEL; queue events at up to DISPATCH_LEVEL.
#include "frame/deviceevents.h"

#include "frame/device.h"

namespace QV::DRV {

Device* getAttachedDevice(WDFDEVICE hDevice) {
    if (hDevice == nullptr) return nullptr;
    tDevicePtr* pContext = getDevicePtrContext(hDevice);
    return pContext != nullptr && !pContext->m_bReleased ? pContext->m_pDevice : nullptr;
}

DeviceHold::DeviceHold(WDFDEVICE hDevice) {
    if (hDevice == nullptr) return;
    m_pContext = getDevicePtrContext(hDevice);
    if (m_pContext == nullptr) return;
    // The increment is a full barrier; the pointer is written only at init and at the device's
    // cleanup, when no event can hold it, so a plain read after it sees the attached object.
    if ((InterlockedIncrement(&m_pContext->m_nUsers) & kReleasingDevice) == 0)
        m_pDevice = m_pContext->m_pDevice;
}

DeviceHold::~DeviceHold() {
    if (m_pContext == nullptr) return;
    if (InterlockedDecrement(&m_pContext->m_nUsers) == kReleasingDevice)
        (void)KeSetEvent(&m_pContext->m_noUsers, IO_NO_INCREMENT, FALSE);
}

namespace DeviceEvents {

void onDeviceCleanup(WDFOBJECT hObject) {
    WDFDEVICE hDevice = static_cast<WDFDEVICE>(hObject);
    // The destructor detaches the object from the context; released or not, it goes now.
    tDevicePtr* pContext = getDevicePtrContext(hDevice);
    if (pContext != nullptr) delete pContext->m_pDevice;
}

NTSTATUS onPrepareHardware(WDFDEVICE hDevice, WDFCMRESLIST hResourcesRaw, WDFCMRESLIST hResourcesTranslated) {
    // A prepare after a release (a stop and restart on the same device) finds the object again; a
    // failed prepare is followed by release hardware, which must find it too.
    tDevicePtr* pContext = hDevice != nullptr ? getDevicePtrContext(hDevice) : nullptr;
    if (pContext == nullptr || pContext->m_pDevice == nullptr) return STATUS_INVALID_PARAMETER;
    pContext->m_bReleased = false;
    // Holds may be taken again (the release left kReleasingDevice set and no hold outstanding).
    (void)InterlockedAnd(&pContext->m_nUsers, ~kReleasingDevice);
    (void)KeClearEvent(&pContext->m_noUsers);
    return pContext->m_pDevice->prepareHardware(hResourcesRaw, hResourcesTranslated);
}

NTSTATUS onReleaseHardware(WDFDEVICE hDevice, WDFCMRESLIST hResourcesTranslated) {
    Device* pDevice = getAttachedDevice(hDevice);
    if (pDevice == nullptr) return STATUS_INVALID_PARAMETER;
    // A file's cleanup or an I/O control on another thread may still be using the object (a
    // surprise removal while a handle closes or a client registers): no new hold from now on, and
    // the release waits for the last one to end, so that nothing is added after it freed what the
    // object holds, and nothing uses the object after it is gone.
    tDevicePtr* pContext = getDevicePtrContext(hDevice);
    if ((InterlockedOr(&pContext->m_nUsers, kReleasingDevice) & ~kReleasingDevice) != 0)
        (void)KeWaitForSingleObject(&pContext->m_noUsers, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = pDevice->releaseHardware(hResourcesTranslated);
    // The object stays with its framework device until the device's cleanup, for a prepare on the
    // same device after a stop for a resource rebalance; until then no other event reaches it.
    pContext->m_bReleased = true;
    return status;
}

NTSTATUS onD0Entry(WDFDEVICE hDevice, WDF_POWER_DEVICE_STATE ePreviousState) {
    Device* pDevice = getAttachedDevice(hDevice);
    if (pDevice == nullptr) return STATUS_INVALID_PARAMETER;
    return pDevice->deviceD0Entry(ePreviousState);
}

NTSTATUS onD0Exit(WDFDEVICE hDevice, WDF_POWER_DEVICE_STATE eTargetState) {
    Device* pDevice = getAttachedDevice(hDevice);
    if (pDevice == nullptr) return STATUS_INVALID_PARAMETER;
    return pDevice->deviceD0Exit(eTargetState);
}

NTSTATUS onSelfManagedIoInit(WDFDEVICE hDevice) {
    Device* pDevice = getAttachedDevice(hDevice);
    if (pDevice == nullptr) return STATUS_INVALID_PARAMETER;
    return pDevice->selfManagedIoInit();
}

NTSTATUS onSelfManagedIoSuspend(WDFDEVICE hDevice) {
    Device* pDevice = getAttachedDevice(hDevice);
    if (pDevice == nullptr) return STATUS_INVALID_PARAMETER;
    return pDevice->selfManagedIoSuspend();
}

NTSTATUS onSelfManagedIoRestart(WDFDEVICE hDevice) {
    Device* pDevice = getAttachedDevice(hDevice);
    if (pDevice == nullptr) return STATUS_INVALID_PARAMETER;
    return pDevice->selfManagedIoRestart();
}

// Once onReleaseHardware has run, the object is gone and a later flush or cleanup does nothing, so
// teardown that must run belongs in releaseHardware or the destructor.
void onSelfManagedIoFlush(WDFDEVICE hDevice) {
    if (Device* pDevice = getAttachedDevice(hDevice)) pDevice->selfManagedIoFlush();
}

void onSelfManagedIoCleanup(WDFDEVICE hDevice) {
    if (Device* pDevice = getAttachedDevice(hDevice)) pDevice->selfManagedIoCleanup();
}

void onFileCreate(WDFDEVICE hDevice, WDFREQUEST hRequest, WDFFILEOBJECT hFileObject) {
    DeviceHold hold(hDevice);
    Device* pDevice = hold.get();
    if (pDevice == nullptr) {
        WdfRequestComplete(hRequest, STATUS_NO_SUCH_DEVICE);
        return;
    }
    pDevice->fileCreate(hRequest, hFileObject);
}

void onFileCleanup(WDFFILEOBJECT hFileObject) {
    DeviceHold hold(WdfFileObjectGetDevice(hFileObject));
    if (Device* pDevice = hold.get()) pDevice->fileCleanup(hFileObject);
}

void onFileClose(WDFFILEOBJECT hFileObject) {
    DeviceHold hold(WdfFileObjectGetDevice(hFileObject));
    if (Device* pDevice = hold.get()) pDevice->fileClose(hFileObject);
}

void onIoDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest, size_t nOutputBufferLength,
                       size_t nInputBufferLength, ULONG nIoControlCode) {
    DeviceHold hold(WdfIoQueueGetDevice(hQueue));
    Device* pDevice = hold.get();
    if (pDevice == nullptr) {
        WdfRequestComplete(hRequest, STATUS_NO_SUCH_DEVICE);
        return;
    }
    pDevice->ioDeviceControl(hQueue, hRequest, nOutputBufferLength, nInputBufferLength, nIoControlCode);
}

void onIoCanceledOnQueue(WDFQUEUE hQueue, WDFREQUEST hRequest) {
    DeviceHold hold(WdfIoQueueGetDevice(hQueue));
    Device* pDevice = hold.get();
    if (pDevice == nullptr) {
        WdfRequestComplete(hRequest, STATUS_CANCELLED);
        return;
    }
    pDevice->ioCanceledOnQueue(hQueue, hRequest);
}

}  // namespace DeviceEvents

}  // namespace QV::DRV
