// Framework handle types, common enumerations and the object attributes with
// their typed-context machinery. Declarations only; no IRQL of their own.
#pragma once

#include <cstring>

#include "ntdef.h"
#include "ntstatus.h"

// Every framework handle is an opaque pointer of its own type; all of them
// convert to WDFOBJECT for the object-generic calls.
typedef PVOID WDFOBJECT;
typedef WDFOBJECT* PWDFOBJECT;
typedef PVOID WDFCONTEXT;

#define KORVA_WDF_HANDLE(name) \
    struct name##__;           \
    typedef struct name##__* name;

KORVA_WDF_HANDLE(WDFDRIVER)
KORVA_WDF_HANDLE(WDFDEVICE)
KORVA_WDF_HANDLE(WDFQUEUE)
KORVA_WDF_HANDLE(WDFREQUEST)
KORVA_WDF_HANDLE(WDFMEMORY)
KORVA_WDF_HANDLE(WDFTIMER)
KORVA_WDF_HANDLE(WDFWORKITEM)
KORVA_WDF_HANDLE(WDFSPINLOCK)
KORVA_WDF_HANDLE(WDFKEY)
KORVA_WDF_HANDLE(WDFFILEOBJECT)
KORVA_WDF_HANDLE(WDFIOTARGET)
KORVA_WDF_HANDLE(WDFCHILDLIST)
KORVA_WDF_HANDLE(WDFCMRESLIST)

// Device-init records live inside the framework between add-device and
// WdfDeviceCreate (or WdfDeviceInitFree for a child's init).
typedef struct WDFDEVICE_INIT WDFDEVICE_INIT, *PWDFDEVICE_INIT;

// The system's driver object, handed to DriverEntry by the loader.
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef ULONG DEVICE_TYPE;
typedef ULONG LCID;

typedef enum _WDF_TRI_STATE { WdfFalse = 0, WdfTrue = 1, WdfUseDefault = 2 } WDF_TRI_STATE, *PWDF_TRI_STATE;

typedef enum _WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;

typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(_In_ WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(_In_ WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

// Describes one context type. Objects find a context by UniqueType, or by
// name and size when the same type was declared in another translation unit.
typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCHAR ContextName;
    size_t ContextSize;
    const struct _WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
    PVOID EvtDriverGetUniqueContextType;  // unused here
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;

typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;  // bytes; 0 = the type's own size
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

#define WDF_NO_OBJECT_ATTRIBUTES ((PWDF_OBJECT_ATTRIBUTES) nullptr)
#define WDF_NO_HANDLE nullptr
#define WDF_NO_CONTEXT ((WDFCONTEXT) nullptr)
#define WDF_NO_SEND_OPTIONS ((PWDF_REQUEST_SEND_OPTIONS) nullptr)

FORCEINLINE VOID WDF_OBJECT_ATTRIBUTES_INIT(_Out_ PWDF_OBJECT_ATTRIBUTES Attributes) {
    std::memset(Attributes, 0, sizeof(WDF_OBJECT_ATTRIBUTES));
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (&_WDF_##_contexttype##_TYPE_INFO)

#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype) \
    ((_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType)

#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype) \
    WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                               \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)

// Returns the object's context of the given type, or null when the object
// carries no such context. Any IRQL.
_IRQL_requires_max_(DISPATCH_LEVEL) PVOID
    WdfObjectGetTypedContextWorker(_In_ WDFOBJECT Handle, _In_ PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);

// Adds a further context to an existing object. PASSIVE..DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfObjectAllocateContext(_In_ WDFOBJECT Handle, _In_ PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                             _Outptr_opt_ PVOID* Context);

// The type info is an inline variable so every translation unit shares one
// address; the accessor returns null for an object without this context.
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                            \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO _WDF_##_contexttype##_TYPE_INFO = {                     \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), const_cast<PCHAR>(#_contexttype), sizeof(_contexttype), \
        &_WDF_##_contexttype##_TYPE_INFO, nullptr};                                                   \
    inline _contexttype* _castingfunction(WDFOBJECT Handle) {                                         \
        return static_cast<_contexttype*>(                                                            \
            WdfObjectGetTypedContextWorker(Handle, WDF_GET_CONTEXT_TYPE_INFO(_contexttype)));         \
    }

#define WDF_DECLARE_CONTEXT_TYPE(_contexttype) \
    WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, WdfObjectGet_##_contexttype)

#define WdfObjectGetTypedContext(handle, type) \
    static_cast<type*>(WdfObjectGetTypedContextWorker((WDFOBJECT)(handle), WDF_GET_CONTEXT_TYPE_INFO(type)))

// Relative and absolute time-outs in 100 ns units; negative means relative.
#define WDF_REL_TIMEOUT_IN_SEC(s) (-(LONGLONG)(s)*10000000LL)
#define WDF_REL_TIMEOUT_IN_MS(ms) (-(LONGLONG)(ms)*10000LL)
#define WDF_REL_TIMEOUT_IN_US(us) (-(LONGLONG)(us)*10LL)
#define WDF_ABS_TIMEOUT_IN_MS(ms) ((LONGLONG)(ms)*10000LL)
