// The driver's pool allocator: size + 8 bytes under the tag "QVKC", marker behind the caller's bytes.
// Runs at IRQL <= DISPATCH_LEVEL.
#include "frame/pool.h"

#include <cstring>

namespace QV::DRV {

PVOID allocatePool(ULONG64 nSize) {
    if (nSize > ~ULONG64(0) - kPoolMarkerBytes) return nullptr;
    auto* p =
        static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, SIZE_T(nSize + kPoolMarkerBytes), kPoolTag));
    if (!p) return nullptr;
    static constexpr UCHAR kMarker[kPoolMarkerBytes] = {0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF};
    std::memcpy(p + nSize, kMarker, sizeof kMarker);
    return p;
}

void freePool(PVOID p) {
    if (p) ExFreePoolWithTag(p, kPoolTag);
}

}  // namespace QV::DRV
