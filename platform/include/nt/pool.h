// Kernel pool allocation, as a driver sees it.
// Both services may be called at IRQL <= DISPATCH_LEVEL for non-paged pool, at PASSIVE_LEVEL for paged pool.
#pragma once

#include "ntdef.h"

// Allocates NumberOfBytes from the given pool, charged to Tag (four characters, the first in the low
// byte). Returns null when the pool cannot satisfy the request; the memory is not cleared.
_IRQL_requires_max_(DISPATCH_LEVEL) _Must_inspect_result_ PVOID
    ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);

// Returns a block obtained from ExAllocatePoolWithTag; Tag must be the tag it was allocated with.
_IRQL_requires_max_(DISPATCH_LEVEL) VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
