// WdfMemory* DDIs. Any IRQL <= DISPATCH_LEVEL (paged pool only at PASSIVE_LEVEL).
#include "memory.h"

#include <cstring>

#include "driver.h"
#include "ntddk.h"

namespace wdfsim {

// Creates, exposes and copies framework memory objects, whose buffer either comes from the pool or
// belongs to the caller. Both creation calls pass the buffer to a Memory object with an ownership
// flag, and that flag alone decides whether the destructor frees it. The access calls turn the
// handle back into the object first, and the copies check their range against its fixed length
// before touching the buffer.
Memory::Memory(void* buffer_, size_t length_, bool owned, ULONG tag)
    : Object(ObjectType::Memory, true), buffer(buffer_), length(length_), owned_(owned), tag_(tag) {}

Memory::~Memory() {
    if (owned_ && buffer != nullptr) ExFreePoolWithTag(buffer, tag_);
}

}  // namespace wdfsim

using namespace wdfsim;

namespace {

constexpr ULONG kFrameworkTag = 'r' << 24 | 'D' << 16 | 'x' << 8 | 'F';  // "FxDr"

Object* defaultParent() {
    return currentDriver();
}

}  // namespace

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag,
                         size_t BufferSize, WDFMEMORY* Memory_, PVOID* Buffer) {
    const char* place = "WdfMemoryCreate";
    // Cleared before any check, so a caller that ignores a failure status finds null here.
    if (Buffer != nullptr) *Buffer = nullptr;
    if (Memory_ == nullptr || BufferSize == 0) return STATUS_INVALID_PARAMETER;
    *Memory_ = nullptr;
    // The fault site is asked before the pool allocation, so createObject below gets nullptr where
    // WdfMemoryCreatePreallocated passes this site name.
    if (creationFails("wdf.memory.create", place)) return STATUS_INSUFFICIENT_RESOURCES;
    // A zero tag falls back to the driver's configured tag, then to the framework's. The resolved
    // tag goes into the object because the destructor frees with it.
    if (PoolTag == 0) {
        Driver* d = currentDriver();
        PoolTag = d != nullptr && d->config.DriverPoolTag != 0 ? d->config.DriverPoolTag : kFrameworkTag;
    }
    void* buffer = ExAllocatePoolWithTag(PoolType, BufferSize, PoolTag);
    if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status;
    // Ownership passes to the object here, so freeing the buffer on the failure path below would
    // free it twice.
    wdfsim::Memory* m = createObject<wdfsim::Memory>(&status, nullptr, Attributes, defaultParent(), place,
                                                     buffer, BufferSize, true, PoolTag);
    if (m == nullptr) return status;  // the object's destructor returned the buffer
    *Memory_ = m->wdfHandle();
    if (Buffer != nullptr) *Buffer = buffer;
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, size_t BufferSize,
                                     WDFMEMORY* Memory_) {
    const char* place = "WdfMemoryCreatePreallocated";
    if (Memory_ == nullptr || Buffer == nullptr || BufferSize == 0) return STATUS_INVALID_PARAMETER;
    *Memory_ = nullptr;
    NTSTATUS status;
    // Not owned: the caller must keep the buffer valid while the object is in use and release it
    // afterwards. The zero tag is never used.
    wdfsim::Memory* m = createObject<wdfsim::Memory>(&status, "wdf.memory.create", Attributes,
                                                     defaultParent(), place, Buffer, BufferSize, false, 0);
    if (m == nullptr) return status;
    *Memory_ = m->wdfHandle();
    return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory_, size_t* BufferSize) {
    wdfsim::Memory* m = wdfsim::Memory::from(Memory_, "WdfMemoryGetBuffer");
    if (BufferSize != nullptr) *BufferSize = m != nullptr ? m->length : 0;
    return m != nullptr ? m->buffer : nullptr;
}

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY SourceMemory, size_t SourceOffset, PVOID Buffer,
                               size_t NumBytesToCopyTo) {
    wdfsim::Memory* m = wdfsim::Memory::from(SourceMemory, "WdfMemoryCopyToBuffer");
    if (m == nullptr || Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    // Subtracting after the offset check avoids a sum that could wrap. With length 16 and offset
    // 12, 4 bytes pass and 8 are refused; offset 16 passes only with a count of 0.
    if (SourceOffset > m->length || NumBytesToCopyTo > m->length - SourceOffset)
        return STATUS_INVALID_BUFFER_SIZE;
    std::memcpy(Buffer, static_cast<uint8_t*>(m->buffer) + SourceOffset, NumBytesToCopyTo);
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY DestinationMemory, size_t DestinationOffset, PVOID Buffer,
                                 size_t NumBytesToCopyFrom) {
    wdfsim::Memory* m = wdfsim::Memory::from(DestinationMemory, "WdfMemoryCopyFromBuffer");
    if (m == nullptr || Buffer == nullptr) return STATUS_INVALID_PARAMETER;
    if (DestinationOffset > m->length || NumBytesToCopyFrom > m->length - DestinationOffset)
        return STATUS_INVALID_BUFFER_SIZE;
    std::memcpy(static_cast<uint8_t*>(m->buffer) + DestinationOffset, Buffer, NumBytesToCopyFrom);
    return STATUS_SUCCESS;
}
