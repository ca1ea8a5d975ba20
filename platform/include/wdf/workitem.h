// Framework work items: callbacks run at PASSIVE_LEVEL; enqueue at
// PASSIVE_LEVEL..DISPATCH_LEVEL.
#pragma once

#include "types.h"

typedef VOID EVT_WDF_WORKITEM(_In_ WDFWORKITEM WorkItem);
typedef EVT_WDF_WORKITEM* PFN_WDF_WORKITEM;

typedef struct _WDF_WORKITEM_CONFIG {
    ULONG Size;
    PFN_WDF_WORKITEM EvtWorkItemFunc;
    BOOLEAN AutomaticSerialization;
} WDF_WORKITEM_CONFIG, *PWDF_WORKITEM_CONFIG;

FORCEINLINE VOID WDF_WORKITEM_CONFIG_INIT(_Out_ PWDF_WORKITEM_CONFIG Config,
                                          _In_ PFN_WDF_WORKITEM EvtWorkItemFunc) {
    std::memset(Config, 0, sizeof(WDF_WORKITEM_CONFIG));
    Config->Size = sizeof(WDF_WORKITEM_CONFIG);
    Config->EvtWorkItemFunc = EvtWorkItemFunc;
    Config->AutomaticSerialization = TRUE;
}

// Attributes must name a parent (a device or queue, or an object below one).
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfWorkItemCreate(_In_ PWDF_WORKITEM_CONFIG Config, _In_ PWDF_OBJECT_ATTRIBUTES Attributes,
                      _Out_ WDFWORKITEM* WorkItem);
// Queues the callback once; enqueueing a work item that is already queued does nothing.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfWorkItemEnqueue(_In_ WDFWORKITEM WorkItem);
// Waits until a queued or running callback has finished. PASSIVE_LEVEL.
_IRQL_requires_(PASSIVE_LEVEL) VOID WdfWorkItemFlush(_In_ WDFWORKITEM WorkItem);
_IRQL_requires_max_(DISPATCH_LEVEL) WDFOBJECT WdfWorkItemGetParentObject(_In_ WDFWORKITEM WorkItem);
