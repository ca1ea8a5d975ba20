// Framework memory objects and the memory descriptors synchronous sends take.
// PASSIVE_LEVEL..DISPATCH_LEVEL (non-paged pool only at DISPATCH_LEVEL).
#pragma once

#include "types.h"
#include "request.h"

typedef struct _MDL MDL, *PMDL;

// Allocates BufferSize bytes from PoolType with PoolTag; the buffer lives as long
// as the memory object (delete it, or its parent). Buffer (optional) gets the address.
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfMemoryCreate(_In_opt_ PWDF_OBJECT_ATTRIBUTES Attributes, _In_ POOL_TYPE PoolType,
                    _In_opt_ ULONG PoolTag, _In_ size_t BufferSize, _Out_ WDFMEMORY* Memory,
                    _Outptr_opt_ PVOID* Buffer);
// Wraps a buffer the caller keeps alive for the memory object's lifetime.
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfMemoryCreatePreallocated(_In_opt_ PWDF_OBJECT_ATTRIBUTES Attributes, _In_ PVOID Buffer,
                                _In_ size_t BufferSize, _Out_ WDFMEMORY* Memory);
_IRQL_requires_max_(DISPATCH_LEVEL) PVOID
    WdfMemoryGetBuffer(_In_ WDFMEMORY Memory, _Out_opt_ size_t* BufferSize);
// Bounded copies: STATUS_INVALID_BUFFER_SIZE when the range leaves the memory.
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfMemoryCopyToBuffer(_In_ WDFMEMORY SourceMemory, _In_ size_t SourceOffset, _Out_ PVOID Buffer,
                          _In_ size_t NumBytesToCopyTo);
_IRQL_requires_max_(DISPATCH_LEVEL) [[nodiscard]] NTSTATUS
    WdfMemoryCopyFromBuffer(_In_ WDFMEMORY DestinationMemory, _In_ size_t DestinationOffset,
                            _In_ PVOID Buffer, _In_ size_t NumBytesToCopyFrom);

typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer,
    WdfMemoryDescriptorTypeMdl,
    WdfMemoryDescriptorTypeHandle,
} WDF_MEMORY_DESCRIPTOR_TYPE;

typedef struct _WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;  // bytes
        } BufferType;
        struct {
            PMDL Mdl;
            ULONG BufferLength;  // bytes
        } MdlType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;  // null = the whole memory
        } HandleType;
    } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

FORCEINLINE VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(_Out_ PWDF_MEMORY_DESCRIPTOR Descriptor, _In_ PVOID Buffer,
                                                   _In_ ULONG BufferLength) {
    std::memset(Descriptor, 0, sizeof(WDF_MEMORY_DESCRIPTOR));
    Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    Descriptor->u.BufferType.Buffer = Buffer;
    Descriptor->u.BufferType.Length = BufferLength;
}

FORCEINLINE VOID WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(_Out_ PWDF_MEMORY_DESCRIPTOR Descriptor,
                                                   _In_ WDFMEMORY Memory,
                                                   _In_opt_ PWDFMEMORY_OFFSET Offsets) {
    std::memset(Descriptor, 0, sizeof(WDF_MEMORY_DESCRIPTOR));
    Descriptor->Type = WdfMemoryDescriptorTypeHandle;
    Descriptor->u.HandleType.Memory = Memory;
    Descriptor->u.HandleType.Offsets = Offsets;
}

FORCEINLINE VOID WDF_MEMORY_DESCRIPTOR_INIT_MDL(_Out_ PWDF_MEMORY_DESCRIPTOR Descriptor, _In_ PMDL Mdl,
                                                _In_ ULONG BufferLength) {
    std::memset(Descriptor, 0, sizeof(WDF_MEMORY_DESCRIPTOR));
    Descriptor->Type = WdfMemoryDescriptorTypeMdl;
    Descriptor->u.MdlType.Mdl = Mdl;
    Descriptor->u.MdlType.BufferLength = BufferLength;
}
