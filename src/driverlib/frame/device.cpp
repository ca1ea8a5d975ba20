// Framework device base: creation of the framework device with the driver's settings, and the
// default virtual operations. init and the PnP defaults at PASSIVE_LEVEL; I/O defaults up to
// DISPATCH_LEVEL.
#include "frame/device.h"

#include "frame/debug.h"
#include "frame/deviceevents.h"

namespace QV::DRV {

namespace {

// The default getDeviceInterfaceGUID returns the address of this all-zero GUID, and init then
// creates neither the I/O queue nor the device interface.
const GUID kNoInterface = {};

// Null and the zero GUID both mean no interface; null is tested first because the comparison
// dereferences the pointer.
bool isZeroGuid(const GUID* pGuid) {
    return pGuid == nullptr || *pGuid == kNoInterface;
}

}  // namespace

Device::Device() = default;

Device::~Device() {
    // Withdraws what the monitor may have asked for; unmatched withdrawals are harmless.
    (void)ExSetTimerResolution(0, FALSE);
    // A device whose init failed after the framework device was created is discarded by the
    // framework after add-device returns; its context must not keep pointing at freed memory.
    if (m_hDevice != nullptr) {
        tDevicePtr* pContext = getDevicePtrContext(m_hDevice);
        // Cleared only while the context still names this object, so a pointer to another device
        // is left alone.
        if (pContext != nullptr && pContext->m_pDevice == this) pContext->m_pDevice = nullptr;
    }
}

// Everything set through pDeviceInit must come before WdfDeviceCreate, which takes that structure
// over. A failure after it returns without deleting the framework device; the destructor then
// detaches this object from the context.
NTSTATUS Device::init(PWDFDEVICE_INIT pDeviceInit) {
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPowerCallbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPowerCallbacks);
    pnpPowerCallbacks.EvtDeviceD0Entry = DeviceEvents::onD0Entry;
    pnpPowerCallbacks.EvtDeviceD0Exit = DeviceEvents::onD0Exit;
    pnpPowerCallbacks.EvtDevicePrepareHardware = DeviceEvents::onPrepareHardware;
    pnpPowerCallbacks.EvtDeviceReleaseHardware = DeviceEvents::onReleaseHardware;
    pnpPowerCallbacks.EvtDeviceSelfManagedIoCleanup = DeviceEvents::onSelfManagedIoCleanup;
    pnpPowerCallbacks.EvtDeviceSelfManagedIoFlush = DeviceEvents::onSelfManagedIoFlush;
    pnpPowerCallbacks.EvtDeviceSelfManagedIoInit = DeviceEvents::onSelfManagedIoInit;
    pnpPowerCallbacks.EvtDeviceSelfManagedIoSuspend = DeviceEvents::onSelfManagedIoSuspend;
    pnpPowerCallbacks.EvtDeviceSelfManagedIoRestart = DeviceEvents::onSelfManagedIoRestart;
    WdfDeviceInitSetPnpPowerEventCallbacks(pDeviceInit, &pnpPowerCallbacks);

    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&requestAttributes);
    // Runs before the framework device exists, so an override may only fill in the attributes and
    // must not use m_hDevice. The same holds for initFileObjectAttributes below.
    initRequestAttributes(&requestAttributes);
    WdfDeviceInitSetRequestAttributes(pDeviceInit, &requestAttributes);

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, DeviceEvents::onFileCreate, DeviceEvents::onFileClose,
                               DeviceEvents::onFileCleanup);
    fileConfig.AutoForwardCleanupClose = WdfUseDefault;
    fileConfig.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
    initFileObjectAttributes(&fileAttributes);
    WdfDeviceInitSetFileObjectConfig(pDeviceInit, &fileConfig, &fileAttributes);

    // Governs read and write buffers only; an I/O control's buffer method is part of its control
    // code.
    WdfDeviceInitSetIoType(pDeviceInit, WdfDeviceIoDirect);

    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&deviceAttributes, tDevicePtr);
    deviceAttributes.EvtCleanupCallback = DeviceEvents::onDeviceCleanup;
    NTSTATUS status = WdfDeviceCreate(&pDeviceInit, &deviceAttributes, &m_hDevice);
    if (!NT_SUCCESS(status)) {
        reportStatus(kCategoryDevice, "QV::DRV::Device::init: DeviceCreate() failed with status %X (%s)!\n",
                     status);
        return status;
    }
    // The event starts unsignalled and, being a notification event, stays signalled for all
    // waiters once set. The context is filled before the queue is created, so an I/O control from
    // that queue finds m_pDevice set.
    KeInitializeEvent(&getDevicePtrContext(m_hDevice)->m_noUsers, NotificationEvent, FALSE);
    getDevicePtrContext(m_hDevice)->m_pDevice = this;
    getDevicePtrContext(m_hDevice)->m_bReleased = false;

    WDF_DEVICE_PNP_CAPABILITIES pnpCapabilities;
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCapabilities);
    pnpCapabilities.SurpriseRemovalOK = WdfTrue;
    // All ones in Address and UINumber means the value is unknown, so no made-up location is
    // reported.
    pnpCapabilities.Address = 0xFFFFFFFF;
    pnpCapabilities.UINumber = 0xFFFFFFFF;
    WdfDeviceSetPnpCapabilities(m_hDevice, &pnpCapabilities);

    const GUID* pInterfaceGuid = getDeviceInterfaceGUID();
    if (!isZeroGuid(pInterfaceGuid)) {
        WDF_IO_QUEUE_CONFIG queueConfig;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
        // All ones sets no limit on requests presented at once, so ioDeviceControl and its
        // overrides can run concurrently and must guard any state they share.
        queueConfig.Settings.Parallel.NumberOfPresentedRequests = 0xFFFFFFFF;
        queueConfig.PowerManaged = WdfUseDefault;
        // Concerns reads and writes only; I/O controls without buffers, such as the latency start
        // and stop, still arrive.
        queueConfig.AllowZeroLengthRequests = FALSE;
        queueConfig.EvtIoDeviceControl = DeviceEvents::onIoDeviceControl;
        queueConfig.EvtIoCanceledOnQueue = DeviceEvents::onIoCanceledOnQueue;
        status = WdfIoQueueCreate(m_hDevice, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
        if (!NT_SUCCESS(status)) {
            reportStatus(kCategoryDevice,
                         "QV::DRV::Device::init: IoQueueCreate() failed with status %X (%s)!\n", status);
            return status;
        }

        // Comes after the queue, so a handler is in place before callers can find the device
        // through the interface.
        status = WdfDeviceCreateDeviceInterface(m_hDevice, pInterfaceGuid, nullptr);
        if (!NT_SUCCESS(status)) {
            reportStatus(kCategoryDevice,
                         "QV::DRV::Device::init: CreateDeviceInterface() failed with status %X (%s)!\n",
                         status);
            return status;
        }
    }

    // The timer is a child of m_hDevice, so this needs the created device. It runs without an
    // interface too, and its failure fails init as a whole.
    return m_dpcLatencyCheck.init(m_hDevice);
}

// The hardware and power defaults must succeed, since a failure status here makes the framework
// treat the device as failed.
NTSTATUS Device::prepareHardware(WDFCMRESLIST /*hResourcesRaw*/, WDFCMRESLIST /*hResourcesTranslated*/) {
    return STATUS_SUCCESS;
}

NTSTATUS Device::releaseHardware(WDFCMRESLIST /*hResourcesTranslated*/) {
    return STATUS_SUCCESS;
}

NTSTATUS Device::deviceD0Entry(WDF_POWER_DEVICE_STATE /*ePreviousState*/) {
    return STATUS_SUCCESS;
}

NTSTATUS Device::deviceD0Exit(WDF_POWER_DEVICE_STATE /*eTargetState*/) {
    return STATUS_SUCCESS;
}

void Device::initRequestAttributes(PWDF_OBJECT_ATTRIBUTES /*pAttributes*/) {}

void Device::initFileObjectAttributes(PWDF_OBJECT_ATTRIBUTES /*pAttributes*/) {}

void Device::ioDeviceControl(WDFQUEUE /*hQueue*/, WDFREQUEST hRequest, size_t nOutputBufferLength,
                             size_t nInputBufferLength, ULONG nIoControlCode) {
    // True means the monitor has already completed the request, and completing it twice is fatal.
    // For example, IOCTL_DPC_LATENCY_RESET ends here, while a code unknown to the monitor falls
    // through and is refused.
    if (m_dpcLatencyCheck.ioDeviceControl(hRequest, nOutputBufferLength, nInputBufferLength,
                                          nIoControlCode)) {
        return;
    }
    WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_REQUEST);
}

// The framework hands over a request cancelled while still queued, so it has to be completed here
// or it would stay pending.
void Device::ioCanceledOnQueue(WDFQUEUE /*hQueue*/, WDFREQUEST hRequest) {
    WdfRequestComplete(hRequest, STATUS_CANCELLED);
}

const GUID* Device::getDeviceInterfaceGUID() {
    return &kNoInterface;
}

// Refuses every open; a class that offers an interface must override this for callers to get a
// handle.
void Device::fileCreate(WDFREQUEST hRequest, WDFFILEOBJECT /*hFileObject*/) {
    WdfRequestComplete(hRequest, STATUS_INVALID_DEVICE_REQUEST);
}

void Device::fileCleanup(WDFFILEOBJECT /*hFileObject*/) {}

void Device::fileClose(WDFFILEOBJECT /*hFileObject*/) {}

NTSTATUS Device::selfManagedIoInit() {
    return STATUS_SUCCESS;
}

NTSTATUS Device::selfManagedIoSuspend() {
    // Waits for a running timer callback, so no sample is taken once this returns.
    m_dpcLatencyCheck.stop();
    return STATUS_SUCCESS;
}

// Measuring does not resume by itself: stop cleared m_bRunning, and the timer stays idle until the
// next IOCTL_DPC_LATENCY_START.
NTSTATUS Device::selfManagedIoRestart() {
    return STATUS_SUCCESS;
}

void Device::selfManagedIoFlush() {}

void Device::selfManagedIoCleanup() {}

}  // namespace QV::DRV
