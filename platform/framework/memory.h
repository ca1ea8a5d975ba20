// The framework memory object behind WDFMEMORY: a buffer from the pool (freed
// with the object) or a caller's buffer. Any IRQL <= DISPATCH_LEVEL.
#pragma once

#include "object.h"

namespace wdfsim {

class Memory final : public Object {
  public:
    // owned: buffer came from ExAllocatePoolWithTag(tag) and is freed with the object.
    Memory(void* buffer, size_t length, bool owned, ULONG tag);
    ~Memory() override;

    [[nodiscard]] static Memory* from(WDFMEMORY handle, const char* place) {
        return Object::as<Memory>(handle, ObjectType::Memory, place);
    }
    [[nodiscard]] WDFMEMORY wdfHandle() const { return handleAs<WDFMEMORY>(); }

    void* const buffer;
    const size_t length;  // bytes

  private:
    const bool owned_;
    const ULONG tag_;
};

}  // namespace wdfsim
