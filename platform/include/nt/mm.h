// Memory descriptor lists and user-memory locking: IoAllocateMdl/IoFreeMdl (IRQL <= DISPATCH_LEVEL),
// MmProbeAndLockPages (IRQL <= APC_LEVEL for user memory), mapping and unlocking (<= DISPATCH_LEVEL).
#pragma once

#include "ntdef.h"
#include "ntstatus.h"

#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
#define BYTE_OFFSET(Va) ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size) \
    ((ULONG)((((ULONG_PTR)(Va) & (PAGE_SIZE - 1)) + (Size) + (PAGE_SIZE - 1)) >> PAGE_SHIFT))

typedef SHORT CSHORT;
typedef ULONG_PTR PFN_NUMBER;
struct _EPROCESS;
struct _IRP;
typedef struct _IRP* PIRP;

// MDL flags.
#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008
#define MDL_PARTIAL 0x0010
#define MDL_IO_SPACE 0x0800

// Describes a virtually contiguous buffer; followed by its page-frame array.
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;  // bytes of the MDL and its page-frame array
    CSHORT MdlFlags;
    struct _EPROCESS* Process;  // owner of locked user pages
    PVOID MappedSystemVa;       // system address when MDL_MAPPED_TO_SYSTEM_VA or non-paged source
    PVOID StartVa;              // page-aligned start of the buffer
    ULONG ByteCount;
    ULONG ByteOffset;  // offset of the buffer in its first page
} MDL, *PMDL;

#define MmGetMdlByteCount(Mdl) ((Mdl)->ByteCount)
#define MmGetMdlByteOffset(Mdl) ((Mdl)->ByteOffset)
#define MmGetMdlVirtualAddress(Mdl) ((PVOID)((PCHAR)((Mdl)->StartVa) + (Mdl)->ByteOffset))

typedef enum _LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 } LOCK_OPERATION;
typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _MM_PAGE_PRIORITY {
    LowPagePriority = 0,
    NormalPagePriority = 16,
    HighPagePriority = 32
} MM_PAGE_PRIORITY;

// Allocates an MDL describing Length bytes at VirtualAddress (pages not yet locked). Secondary
// buffers and IRP attachment are not supported (pass FALSE and NULL). Null on failure.
_Must_inspect_result_ PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
                                         BOOLEAN ChargeQuota, PIRP Irp);
// Frees an MDL; its pages must have been unlocked.
VOID IoFreeMdl(PMDL Mdl);
// Fills in an MDL over non-paged pool: MDL_SOURCE_IS_NONPAGED_POOL, MappedSystemVa set.
VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Probes and locks the pages; for UserMode the range must lie wholly inside memory the current
// process allocated. Raises an exception (STATUS_ACCESS_VIOLATION) when it does not.
VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation);
// Unlocks the pages (and removes a system mapping).
VOID MmUnlockPages(PMDL MemoryDescriptorList);
// Maps locked pages into system space; null on failure when BugCheckOnFailure is FALSE.
PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);
VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

// The system address of the MDL's buffer, mapping it when needed; null on failure.
inline PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}
