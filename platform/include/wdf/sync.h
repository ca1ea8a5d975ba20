// Framework spin locks: acquire raises to DISPATCH_LEVEL until release.
// PASSIVE_LEVEL..DISPATCH_LEVEL.
#pragma once

#include "types.h"

// The lock's name for the verifier's lock-order graph is the place of this
// call (file and line), so every lock created at one place shares one node.
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfSpinLockCreateAt(_In_opt_ PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, _Out_ WDFSPINLOCK* SpinLock,
                        _In_ PCSTR File, _In_ LONG Line);
#define WdfSpinLockCreate(SpinLockAttributes, SpinLock) \
    WdfSpinLockCreateAt((SpinLockAttributes), (SpinLock), __FILE__, __LINE__)

_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfSpinLockAcquire(_In_ WDFSPINLOCK SpinLock);
_IRQL_requires_max_(DISPATCH_LEVEL) VOID WdfSpinLockRelease(_In_ WDFSPINLOCK SpinLock);
