// Framework device base: one object per physical device, attached to its framework device through
// the "tDevicePtr" context. PnP, power and self-managed I/O operations run at PASSIVE_LEVEL, one at a
// time; I/O control and file operations may run in parallel at up to DISPATCH_LEVEL.
#pragma once

#include "ntddk.h"
#include "wdf.h"

#include "diagnostics/dpclatencycheck.h"
#include "frame/poolobject.h"
#include "frame/string.h"

namespace QV::DRV {

// The virtual operations are declared in their fixed slot order; derived classes append theirs
// after selfManagedIoCleanup. An override that does not fully handle an event calls the base class.
class Device : public PoolObject {
  public:
    Device();
    // Withdraws any timer-resolution request of the monitor. PASSIVE_LEVEL.
    virtual ~Device();

    // Creates the framework device with every setting of the driver, its default queue and device
    // interface (when getDeviceInterfaceGUID is not all zero) and the DPC latency monitor. Called
    // once, by Driver::addDevice. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS init(PWDFDEVICE_INIT pDeviceInit);

    // PnP and power, PASSIVE_LEVEL, serialised by the framework. The defaults succeed.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS
        prepareHardware(WDFCMRESLIST hResourcesRaw, WDFCMRESLIST hResourcesTranslated);
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS
        releaseHardware(WDFCMRESLIST hResourcesTranslated);
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS
        deviceD0Entry(WDF_POWER_DEVICE_STATE ePreviousState);
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS
        deviceD0Exit(WDF_POWER_DEVICE_STATE eTargetState);

    // Called by init before the framework device exists; the defaults leave the attributes empty.
    _IRQL_requires_(PASSIVE_LEVEL) virtual void initRequestAttributes(PWDF_OBJECT_ATTRIBUTES pAttributes);
    _IRQL_requires_(PASSIVE_LEVEL) virtual void initFileObjectAttributes(PWDF_OBJECT_ATTRIBUTES pAttributes);

    // Default queue, PASSIVE_LEVEL up to DISPATCH_LEVEL, in parallel. Must complete the request
    // exactly once. The default serves the DPC latency codes and refuses the rest with
    // STATUS_INVALID_DEVICE_REQUEST.
    _IRQL_requires_max_(DISPATCH_LEVEL) virtual void ioDeviceControl(WDFQUEUE hQueue, WDFREQUEST hRequest,
                                                                     size_t nOutputBufferLength,
                                                                     size_t nInputBufferLength,
                                                                     ULONG nIoControlCode);
    // Completes the request with STATUS_CANCELLED.
    _IRQL_requires_max_(DISPATCH_LEVEL) virtual void ioCanceledOnQueue(WDFQUEUE hQueue, WDFREQUEST hRequest);

    // Interface class under which applications find the device; all zero for none (then there is
    // neither a default queue nor a device interface). PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) virtual const GUID* getDeviceInterfaceGUID();

    // File objects, PASSIVE_LEVEL. The default open is refused with STATUS_INVALID_DEVICE_REQUEST.
    _IRQL_requires_(PASSIVE_LEVEL) virtual void fileCreate(WDFREQUEST hRequest, WDFFILEOBJECT hFileObject);
    _IRQL_requires_(PASSIVE_LEVEL) virtual void fileCleanup(WDFFILEOBJECT hFileObject);
    _IRQL_requires_(PASSIVE_LEVEL) virtual void fileClose(WDFFILEOBJECT hFileObject);

    // Self-managed I/O, PASSIVE_LEVEL, serialised with PnP and power. Suspend stops the monitor,
    // waiting for a running timer callback.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS selfManagedIoInit();
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS selfManagedIoSuspend();
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] virtual NTSTATUS selfManagedIoRestart();
    _IRQL_requires_(PASSIVE_LEVEL) virtual void selfManagedIoFlush();
    _IRQL_requires_(PASSIVE_LEVEL) virtual void selfManagedIoCleanup();

    // Creates a static child of m_hDevice for a driver of its own: device, hardware and compatible
    // ID enumerator\hardwareName, instance "0", the two texts in locale 0x409, bus information for
    // the children. On failure nothing of the child remains; *phChildDevice is then null.
    // PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
        createChildDevice(WDFDEVICE* phChildDevice, WideString& enumerator, WideString& hardwareName,
                          WideString& location, WideString& description);
    // Fills the record's INTERFACE header (size, version, no context, reference functions that do
    // nothing) and registers it for guid on hDevice. Every field after the header must be set
    // before: the framework hands out a copy taken now. PASSIVE_LEVEL.
    _IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
        registerInterface(WDFDEVICE hDevice, PINTERFACE pInterface, USHORT nSize, USHORT nVersion,
                          const GUID& guid);

    // Framework device; null until init has created it. Written only by init, before any event.
    WDFDEVICE m_hDevice = nullptr;
    // Measures DPC latency on request; its timer is a child of m_hDevice.
    DPCLatencyCheck m_dpcLatencyCheck;
};

}  // namespace QV::DRV
