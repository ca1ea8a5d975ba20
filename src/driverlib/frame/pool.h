// The driver's one allocator: every object and buffer comes from non-paged pool under the tag "QVKC".
// Both functions may be called at IRQL <= DISPATCH_LEVEL; neither waits.
#pragma once

#include "ntddk.h"

namespace QV::DRV {

// "QVKC" in memory order, read as a little-endian 32-bit value.
inline constexpr ULONG kPoolTag = 0x434B5651;
// Bytes behind the caller's block holding the marker DE AD BE EF DE AD BE EF.
inline constexpr SIZE_T kPoolMarkerBytes = 8;

// Allocates nSize bytes (plus the marker) from non-paged pool. The memory is not cleared. Returns
// null, touching nothing, when the pool refuses or nSize + 8 does not fit in 64 bits.
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] PVOID allocatePool(ULONG64 nSize);

// Releases a block of allocatePool (ExFreePoolWithTag with kPoolTag). Null is ignored.
_IRQL_requires_max_(DISPATCH_LEVEL) void freePool(PVOID p);

}  // namespace QV::DRV
