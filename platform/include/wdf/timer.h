// Framework timers. Callbacks run at DISPATCH_LEVEL; calls are
// PASSIVE_LEVEL..DISPATCH_LEVEL except a stop that waits (PASSIVE_LEVEL).
#pragma once

#include "types.h"

typedef VOID EVT_WDF_TIMER(_In_ WDFTIMER Timer);
typedef EVT_WDF_TIMER* PFN_WDF_TIMER;

typedef struct _WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period;                    // ms; 0 = one-shot
    BOOLEAN AutomaticSerialization;  // callbacks serialised with the parent's other callbacks
    ULONG TolerableDelay;            // ms the expiration may be late
} WDF_TIMER_CONFIG, *PWDF_TIMER_CONFIG;

FORCEINLINE VOID WDF_TIMER_CONFIG_INIT(_Out_ PWDF_TIMER_CONFIG Config, _In_ PFN_WDF_TIMER EvtTimerFunc) {
    std::memset(Config, 0, sizeof(WDF_TIMER_CONFIG));
    Config->Size = sizeof(WDF_TIMER_CONFIG);
    Config->EvtTimerFunc = EvtTimerFunc;
    Config->AutomaticSerialization = TRUE;
}

FORCEINLINE VOID WDF_TIMER_CONFIG_INIT_PERIODIC(_Out_ PWDF_TIMER_CONFIG Config,
                                                _In_ PFN_WDF_TIMER EvtTimerFunc, _In_ LONG Period) {
    WDF_TIMER_CONFIG_INIT(Config, EvtTimerFunc);
    Config->Period = (ULONG)Period;
}

// Attributes must name a parent (a device, queue or other object).
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfTimerCreate(_In_ PWDF_TIMER_CONFIG Config, _In_ PWDF_OBJECT_ATTRIBUTES Attributes,
                   _Out_ WDFTIMER* Timer);
// Arms (or re-arms) the timer; DueTime in 100 ns units, negative = relative.
// TRUE when the timer was already pending (it is then moved to the new time).
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN WdfTimerStart(_In_ WDFTIMER Timer, _In_ LONGLONG DueTime);
// Cancels a pending expiration; with Wait it returns only after a running
// callback has finished (PASSIVE_LEVEL, never from the timer's own callback).
// TRUE when a pending expiration was cancelled.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN WdfTimerStop(_In_ WDFTIMER Timer, _In_ BOOLEAN Wait);
_IRQL_requires_max_(DISPATCH_LEVEL) WDFOBJECT WdfTimerGetParentObject(_In_ WDFTIMER Timer);
