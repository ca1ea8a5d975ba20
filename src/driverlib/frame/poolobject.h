// Pool-backed allocation for the driver's class objects: `new` takes the block from allocatePool and
// yields null when the pool is exhausted; deleting through the virtual destructor returns it with the
// driver's tag. Any IRQL up to DISPATCH_LEVEL.
#pragma once

#include <cstddef>

#include "ntddk.h"

#include "frame/debug.h"

namespace QV::DRV {

// Base of every class object the driver allocates. No fields, no virtual operations, so the
// derived class's layout starts with its own virtual table.
class PoolObject {
  public:
    // noexcept: a failed allocation makes the new-expression yield null without constructing.
    static void* operator new(size_t nSize) noexcept { return allocatePool(nSize); }
    static void operator delete(void* pBlock) noexcept {
        if (pBlock != nullptr) freePool(pBlock);
    }
    static void* operator new[](size_t) = delete;
    static void operator delete[](void*) = delete;
};

}  // namespace QV::DRV
