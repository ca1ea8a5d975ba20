// Device init settings, device creation and the device's PnP-facing state:
// capabilities, interfaces, device state, bus information, query interfaces.
// PASSIVE_LEVEL unless noted.
#pragma once

#include "types.h"

// Power states a device passes through, as the D0 callbacks report them.
typedef enum _WDF_POWER_DEVICE_STATE {
    // Zero is invalid, so a cleared variable is not mistaken for a real state. From D0 to D3 a
    // higher value means less power; the entries after D3 are special cases and do not continue
    // that scale.
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum,
} WDF_POWER_DEVICE_STATE;

typedef enum _WDF_SPECIAL_FILE_TYPE {
    WdfSpecialFileUndefined = 0,
    WdfSpecialFilePaging,
    WdfSpecialFileHibernation,
    WdfSpecialFileDump,
    WdfSpecialFileMax,
} WDF_SPECIAL_FILE_TYPE;

typedef enum _DEVICE_RELATION_TYPE {
    // This is 0, so a cleared variable reads as a request for bus relations; there is no undefined
    // entry here.
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations,
} DEVICE_RELATION_TYPE;

// A function type, not a pointer: a driver can declare its callback with it and have the compiler
// check the signature. The PFN_ type that follows is the pointer kept in the callback table. The
// other callbacks here use the same pair.
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY(_In_ WDFDEVICE Device, _In_ WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_WDF_DEVICE_D0_ENTRY* PFN_WDF_DEVICE_D0_ENTRY;
// Runs after EvtDeviceD0Entry, once the device's interrupts are enabled, so work that depends on
// an interrupt belongs here and not in the earlier callback.
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED(_In_ WDFDEVICE Device,
                                                                 _In_ WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED* PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED;
// TargetState is the state the device is heading for, whereas the entry callbacks receive the one
// it came from.
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT(_In_ WDFDEVICE Device, _In_ WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT* PFN_WDF_DEVICE_D0_EXIT;
// The mirror image of the post-interrupts entry callback: it runs before EvtDeviceD0Exit, while
// interrupts still work.
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED(_In_ WDFDEVICE Device,
                                                                _In_ WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED* PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED;
// Runs before the device enters D0, so registers can be mapped here for EvtDeviceD0Entry to use.
// The two lists describe the same resources, raw as the bus sees them and translated as the
// processor does; mapping needs the translated ones.
typedef NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(_In_ WDFDEVICE Device, _In_ WDFCMRESLIST ResourcesRaw,
                                                 _In_ WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_PREPARE_HARDWARE* PFN_WDF_DEVICE_PREPARE_HARDWARE;
// Undoes EvtDevicePrepareHardware after the device has left D0. It also has to cope with a
// preparation that stopped halfway, so release only what was really acquired.
typedef NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(_In_ WDFDEVICE Device,
                                                 _In_ WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_RELEASE_HARDWARE* PFN_WDF_DEVICE_RELEASE_HARDWARE;
typedef VOID EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP* PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP;
typedef VOID EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH* PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH;
// Self-managed I/O is started by this callback on the first entry to D0; later returns to D0 use
// the restart callback instead, so one-time setup belongs here.
typedef NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT* PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT;
// Pairs with the restart callback: what is stopped here when the device leaves its working state
// is resumed there.
typedef NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND* PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND;
typedef NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART* PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART;
// Returns nothing because the hardware is already gone and the driver cannot refuse. Contrast the
// query callbacks below, whose failure status vetoes the removal or stop.
typedef VOID EVT_WDF_DEVICE_SURPRISE_REMOVAL(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SURPRISE_REMOVAL* PFN_WDF_DEVICE_SURPRISE_REMOVAL;
typedef NTSTATUS EVT_WDF_DEVICE_QUERY_REMOVE(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_QUERY_REMOVE* PFN_WDF_DEVICE_QUERY_REMOVE;
typedef NTSTATUS EVT_WDF_DEVICE_QUERY_STOP(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_QUERY_STOP* PFN_WDF_DEVICE_QUERY_STOP;
// IsInNotificationPath tells the direction of the change: TRUE when a special file of the given
// type starts to depend on the device, FALSE when it no longer does.
typedef VOID EVT_WDF_DEVICE_USAGE_NOTIFICATION(_In_ WDFDEVICE Device,
                                               _In_ WDF_SPECIAL_FILE_TYPE NotificationType,
                                               _In_ BOOLEAN IsInNotificationPath);
typedef EVT_WDF_DEVICE_USAGE_NOTIFICATION* PFN_WDF_DEVICE_USAGE_NOTIFICATION;
typedef VOID EVT_WDF_DEVICE_RELATIONS_QUERY(_In_ WDFDEVICE Device, _In_ DEVICE_RELATION_TYPE RelationType);
typedef EVT_WDF_DEVICE_RELATIONS_QUERY* PFN_WDF_DEVICE_RELATIONS_QUERY;

typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
    // Holds the structure's size, which lets the framework check which layout the driver was built
    // with. The other sized structures in this header follow the same convention.
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH EvtDeviceSelfManagedIoFlush;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND EvtDeviceSelfManagedIoSuspend;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
    PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
    PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
    PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION EvtDeviceUsageNotification;
    PFN_WDF_DEVICE_RELATIONS_QUERY EvtDeviceRelationsQuery;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;

// Call this before assigning callbacks, because it clears the whole table. An entry left null
// means that the driver does not handle that event.
FORCEINLINE VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(_Out_ PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
    std::memset(Callbacks, 0, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

// Selects how read and write buffers reach the driver: as raw caller addresses, through a system
// copy, or as locked pages described by an MDL. Device control requests take their method from the
// control code instead.
typedef enum _WDF_DEVICE_IO_TYPE {
    WdfDeviceIoUndefined = 0,
    WdfDeviceIoNeither,
    WdfDeviceIoBuffered,
    WdfDeviceIoDirect,
} WDF_DEVICE_IO_TYPE;

#ifndef FILE_DEVICE_BUS_EXTENDER
// Defined only if the device I/O header has not done so already, which avoids a redefinition.
#define FILE_DEVICE_BUS_EXTENDER 0x0000002A
#endif

// Settings kept in the init until WdfDeviceCreate. PASSIVE_LEVEL.
VOID WdfDeviceInitSetPnpPowerEventCallbacks(_In_ PWDFDEVICE_INIT DeviceInit,
                                            _In_ PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
VOID WdfDeviceInitSetRequestAttributes(_In_ PWDFDEVICE_INIT DeviceInit,
                                       _In_ PWDF_OBJECT_ATTRIBUTES RequestAttributes);
VOID WdfDeviceInitSetIoType(_In_ PWDFDEVICE_INIT DeviceInit, _In_ WDF_DEVICE_IO_TYPE IoType);
// Called for each I/O request of the device before any queue has it, in the sender's thread and
// process (where user-mode handles and addresses mean what the sender meant). The driver either
// completes the request or gives it to its queues with WdfDeviceEnqueueRequest. PASSIVE_LEVEL for
// a user-mode sender.
typedef VOID EVT_WDF_IO_IN_CALLER_CONTEXT(_In_ WDFDEVICE Device, _In_ WDFREQUEST Request);
typedef EVT_WDF_IO_IN_CALLER_CONTEXT* PFN_WDF_IO_IN_CALLER_CONTEXT;
VOID WdfDeviceInitSetIoInCallerContextCallback(_In_ PWDFDEVICE_INIT DeviceInit,
                                               _In_ PFN_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext);
VOID WdfDeviceInitSetDeviceType(_In_ PWDFDEVICE_INIT DeviceInit, _In_ DEVICE_TYPE DeviceType);
// Only for an init from WdfPdoInitAllocate that never reached a successful WdfDeviceCreate.
VOID WdfDeviceInitFree(_In_ PWDFDEVICE_INIT DeviceInit);

// Creates the device from the init; on success *DeviceInit becomes null (the
// framework owns the init). On failure an add-device init is still freed by the
// framework when add-device returns; a child's init must be freed by the caller.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfDeviceCreate(_Inout_ PWDFDEVICE_INIT* DeviceInit, _In_opt_ PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                    _Out_ WDFDEVICE* Device);

typedef struct _WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE LockSupported;
    WDF_TRI_STATE EjectSupported;
    WDF_TRI_STATE Removable;
    WDF_TRI_STATE DockDevice;
    WDF_TRI_STATE UniqueID;
    WDF_TRI_STATE SilentInstall;
    WDF_TRI_STATE SurpriseRemovalOK;
    WDF_TRI_STATE HardwareDisabled;
    WDF_TRI_STATE NoDisplayInUI;
    ULONG Address;   // (ULONG)-1 = not given
    ULONG UINumber;  // (ULONG)-1 = not given
} WDF_DEVICE_PNP_CAPABILITIES, *PWDF_DEVICE_PNP_CAPABILITIES;

// Clearing alone would not do: zero in a tri-state is WdfFalse, an explicit no, so each one is set
// to WdfUseDefault. Address and UINumber get (ULONG)-1 because 0 is a valid value for both. Set
// individual capabilities after this call, or they are overwritten.
FORCEINLINE VOID WDF_DEVICE_PNP_CAPABILITIES_INIT(_Out_ PWDF_DEVICE_PNP_CAPABILITIES Caps) {
    std::memset(Caps, 0, sizeof(WDF_DEVICE_PNP_CAPABILITIES));
    Caps->Size = sizeof(WDF_DEVICE_PNP_CAPABILITIES);
    Caps->LockSupported = WdfUseDefault;
    Caps->EjectSupported = WdfUseDefault;
    Caps->Removable = WdfUseDefault;
    Caps->DockDevice = WdfUseDefault;
    Caps->UniqueID = WdfUseDefault;
    Caps->SilentInstall = WdfUseDefault;
    Caps->SurpriseRemovalOK = WdfUseDefault;
    Caps->HardwareDisabled = WdfUseDefault;
    Caps->NoDisplayInUI = WdfUseDefault;
    Caps->Address = (ULONG)-1;
    Caps->UINumber = (ULONG)-1;
}

// Returns no status, so a driver is not told here whether its capabilities were accepted; start
// from WDF_DEVICE_PNP_CAPABILITIES_INIT so that Size is right.
VOID WdfDeviceSetPnpCapabilities(_In_ WDFDEVICE Device, _In_ PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities);

// Registers an interface applications can find by GUID (and open, with an
// optional path below the device). PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfDeviceCreateDeviceInterface(_In_ WDFDEVICE Device, _In_ const GUID* InterfaceClassGUID,
                                   _In_opt_ PCUNICODE_STRING ReferenceString);

typedef struct _WDF_DEVICE_STATE {
    ULONG Size;
    WDF_TRI_STATE Disabled;
    WDF_TRI_STATE DontDisplayInUI;
    WDF_TRI_STATE Failed;
    WDF_TRI_STATE NotDisableable;
    WDF_TRI_STATE Removed;
    WDF_TRI_STATE ResourcesChanged;
} WDF_DEVICE_STATE, *PWDF_DEVICE_STATE;

// Leaves each flag at WdfUseDefault, so a driver changes only what it sets afterwards. To report a
// failed device, for example, set Failed to WdfTrue and pass the record to
// WdfDeviceSetDeviceState.
FORCEINLINE VOID WDF_DEVICE_STATE_INIT(_Out_ PWDF_DEVICE_STATE State) {
    std::memset(State, 0, sizeof(WDF_DEVICE_STATE));
    State->Size = sizeof(WDF_DEVICE_STATE);
    State->Disabled = WdfUseDefault;
    State->DontDisplayInUI = WdfUseDefault;
    State->Failed = WdfUseDefault;
    State->NotDisableable = WdfUseDefault;
    State->Removed = WdfUseDefault;
    State->ResourcesChanged = WdfUseDefault;
}

// PASSIVE_LEVEL..DISPATCH_LEVEL; the system acts on the new state afterwards.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID
    WdfDeviceSetDeviceState(_In_ WDFDEVICE Device, _In_ PWDF_DEVICE_STATE DeviceState);

typedef enum _INTERFACE_TYPE {
    // Undefined is -1 because 0 already means Internal, so a cleared PNP_BUS_INFORMATION reports
    // an internal bus. The order fixes the values, PCIBus being 5, so a new entry in the middle
    // would shift those after it.
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus,
    VMEBus,
    NuBus,
    PCMCIABus,
    CBus,
    MPIBus,
    MPSABus,
    ProcessorInternal,
    InternalPowerBus,
    PNPISABus,
    PNPBus,
    Vmcs,
    MaximumInterfaceType,
} INTERFACE_TYPE;

typedef struct _PNP_BUS_INFORMATION {
    // Identifies the kind of bus by GUID; LegacyBusType serves as the older numeric
    // classification, and BusNumber tells apart several buses of the same kind.
    GUID BusTypeGuid;
    INTERFACE_TYPE LegacyBusType;
    ULONG BusNumber;
} PNP_BUS_INFORMATION, *PPNP_BUS_INFORMATION;

// The bus information reported for every child of this device.
VOID WdfDeviceSetBusInformationForChildren(_In_ WDFDEVICE Device, _In_ PPNP_BUS_INFORMATION BusInformation);

// The header every query-interface record begins with.
typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
// Undoes one InterfaceReference. Both receive the Context stored in the record, so the provider
// must keep that object alive while references are held.
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);
// A provider places this as the first member of its own record and adds function pointers after
// it, so a pointer to the record can be passed as PINTERFACE. The header takes 32 bytes on a
// 64-bit target; a record with one extra pointer has Size 40. Setting Size to sizeof(INTERFACE)
// there would drop the extra pointer from the copy.
typedef struct _INTERFACE {
    USHORT Size;     // bytes of the whole record
    USHORT Version;  // the record's own version
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

// Runs when a requester asks for the interface and can adjust ExposedInterface before it is handed
// over. The parameter has the header type, so cast it to the full record to reach the provider's
// own members.
typedef NTSTATUS EVT_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST(
    _In_ WDFDEVICE Device, _In_ LPGUID InterfaceType, _Inout_ PINTERFACE ExposedInterface,
    _Inout_opt_ PVOID ExposedInterfaceSpecificData);
typedef EVT_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST* PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST;

typedef struct _WDF_QUERY_INTERFACE_CONFIG {
    ULONG Size;
    PINTERFACE Interface;
    const GUID* InterfaceType;
    BOOLEAN SendQueryToParentStack;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST EvtDeviceProcessQueryInterfaceRequest;
    BOOLEAN ImportInterface;
} WDF_QUERY_INTERFACE_CONFIG, *PWDF_QUERY_INTERFACE_CONFIG;

// Stores the Interface and InterfaceType pointers without copying what they point to, so both must
// stay valid until WdfDeviceAddQueryInterface has run, and the record must be complete by then.
// SendQueryToParentStack and ImportInterface start out FALSE; set them after this call.
FORCEINLINE VOID WDF_QUERY_INTERFACE_CONFIG_INIT(
    _Out_ PWDF_QUERY_INTERFACE_CONFIG Config, _In_opt_ PINTERFACE Interface, _In_ const GUID* InterfaceType,
    _In_opt_ PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST EvtDeviceProcessQueryInterfaceRequest) {
    std::memset(Config, 0, sizeof(WDF_QUERY_INTERFACE_CONFIG));
    Config->Size = sizeof(WDF_QUERY_INTERFACE_CONFIG);
    Config->Interface = Interface;
    Config->InterfaceType = InterfaceType;
    Config->EvtDeviceProcessQueryInterfaceRequest = EvtDeviceProcessQueryInterfaceRequest;
}

// Copies Interface->Size bytes of the record now; requesters of the GUID get
// that copy. PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfDeviceAddQueryInterface(_In_ WDFDEVICE Device, _In_ PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig);

// Asks the device stack below this function device (the parent's child record)
// for an interface: fills Size bytes of Interface from the registered copy.
// STATUS_NOT_SUPPORTED when no record of that GUID, a large enough size and at
// least that version exists. PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL) [[nodiscard]] NTSTATUS
    WdfFdoQueryForInterface(_In_ WDFDEVICE Fdo, _In_ LPCGUID InterfaceType, _Out_ PINTERFACE Interface,
                            _In_ USHORT Size, _In_ USHORT Version, _In_opt_ PVOID InterfaceSpecificData);

// The getters from here on are exceptions to this header's PASSIVE_LEVEL rule, so code running at
// DISPATCH_LEVEL, such as a timer callback, can use them.
_IRQL_requires_max_(DISPATCH_LEVEL) WDFDRIVER WdfDeviceGetDriver(_In_ WDFDEVICE Device);
_IRQL_requires_max_(DISPATCH_LEVEL) WDFQUEUE WdfDeviceGetDefaultQueue(_In_ WDFDEVICE Device);
// The device's local I/O target: the next-lower device of its stack.
_IRQL_requires_max_(DISPATCH_LEVEL) WDFIOTARGET WdfDeviceGetIoTarget(_In_ WDFDEVICE Device);

// Gives a request the driver holds from EvtIoInCallerContext to the device's default queue, which
// presents it as any other. On failure (no queue, a queue that does not accept, a request that did
// not come from EvtIoInCallerContext) the driver still owns the request and completes it.
// IRQL <= DISPATCH_LEVEL.
_Must_inspect_result_ NTSTATUS WdfDeviceEnqueueRequest(_In_ WDFDEVICE Device, _In_ WDFREQUEST Request);
