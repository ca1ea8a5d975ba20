// Memory descriptor lists: allocation, non-paged pool description, probing and locking user pages
// of the current process, system mappings and unlocking. Tracks every MDL for misuse and leaks.
#include <sys/mman.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "control/faults.h"
#include "control/machine.h"
#include "control/process.h"
#include "control/verifier.h"
#include "ntddk.h"

namespace kmachine {
namespace {

// Book-keeping for one live MDL, kept beside it because the MDL itself has no room for an owning
// reference. A null pin doesn't prove the pages are unlocked: a kernel-mode lock of non-user
// memory sets MDL_PAGES_LOCKED and leaves pin null.
struct MdlState {
    std::shared_ptr<UserRegion> pin;  // the locked user region, while pages are locked
    void* systemView = nullptr;       // our mapping of the locked pages (page-aligned), if any
    size_t systemViewBytes = 0;
};

// An address sits in at most one of the two containers. The freed set exists so that a stale
// pointer can be told apart from one that never was an MDL.
struct Registry {
    std::mutex lock;
    std::unordered_map<PMDL, MdlState> live;  // guarded by lock
    std::unordered_set<PMDL> freed;           // guarded by lock; cleared with the machine
};

// The registry is never destroyed, and its address doubles as the key under which attachToMachine
// registers the teardown.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Reads the MDL's own fields, so it must run before the memory is freed. The uint16_t cast stops a
// set top bit of the signed flags from being sign-extended: 0x8000 prints as 0x8000, not
// 0xFFFF8000.
std::string describe(PMDL mdl) {
    char text[96];
    std::snprintf(text, sizeof text, "MDL %p (%p, %u bytes, flags 0x%X)", static_cast<void*>(mdl),
                  MmGetMdlVirtualAddress(mdl), unsigned(mdl->ByteCount), unsigned(uint16_t(mdl->MdlFlags)));
    return text;
}

// Does nothing when no view of ours exists, as for kernel memory mapped to its own address. The
// MDL's flags and MappedSystemVa are left for the caller to reset.
void releaseMapping(MdlState& s) {
    if (s.systemView) UserRegion::unmapSystemView(s.systemView, s.systemViewBytes);
    s.systemView = nullptr;
    s.systemViewBytes = 0;
}

// Must mirror the aligned operator new in IoAllocateMdl; a plain delete would not match that
// allocation.
void freeMdlMemory(PMDL mdl) {
    ::operator delete(static_cast<void*>(mdl), std::align_val_t(alignof(MDL)));
}

// MDLs belong to the machine they were made on; its teardown reports and frees the ones left.
void attachToMachine(Registry& r) {
    Machine* m = Machine::currentOrNull();
    // Attaches once per machine. Without a machine the MDL is still tracked, but no teardown is
    // registered for it.
    if (!m || m->serviceAttached(&r)) return;
    m->attachService(&r, {}, [] {
        Registry& reg = registry();
        // Messages are gathered under the lock while the MDLs are still readable, then reported
        // once it is released.
        std::vector<std::string> leaked;
        {
            std::lock_guard g(reg.lock);
            for (auto& [mdl, state] : reg.live) {
                leaked.push_back(describe(mdl) +
                                 (state.pin ? " still has its pages locked" : " never freed"));
                // The view has to go first, since clearing the map drops the pins and the only
                // record of the view's address and size.
                releaseMapping(state);
                freeMdlMemory(mdl);
            }
            reg.live.clear();
            reg.freed.clear();
        }
        for (const std::string& s : leaked) verify(Rule::MdlMisuse, "machine teardown", s);
    });
}

// Looks mdl up; reports and returns null when it is no live MDL.
MdlState* find(Registry& r, PMDL mdl, const char* place) {
    // The caller must hold r.lock, and may use the returned pointer only until it lets go of the
    // lock or the entry is erased.
    auto it = r.live.find(mdl);
    if (it != r.live.end()) return &it->second;
    bool wasFreed = r.freed.count(mdl) != 0;
    // The report is made without the lock, which is then retaken because the caller's guard will
    // unlock it on return.
    r.lock.unlock();
    char text[48];
    // Only the pointer value is printed; describe would read memory that may already be freed.
    std::snprintf(text, sizeof text, "MDL %p", static_cast<void*>(mdl));
    verify(wasFreed ? Rule::MdlMisuse : Rule::InvalidParameter, place,
           std::string(text) + (wasFreed ? " used after IoFreeMdl" : " is no MDL"));
    r.lock.lock();
    return nullptr;
}

}  // namespace
}  // namespace kmachine

using namespace kmachine;

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    requireMaxIrql(DISPATCH_LEVEL, "IoAllocateMdl");
    if (SecondaryBuffer || Irp) {
        verify(Rule::InvalidParameter, "IoAllocateMdl", "secondary buffers and IRPs are not supported");
        return nullptr;
    }
    // A zero length returns null without a violation, just like an injected failure.
    if (Length == 0 || injectFault("io.mdl", 0, Length, "IoAllocateMdl")) return nullptr;
    // Counts the pages touched, not length divided by page size. With 4 KB pages, 0x200 bytes at
    // offset 0xF00 end at 0x1100, so two page entries are reserved after the header.
    size_t pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, size_t(Length));
    size_t size = sizeof(MDL) + pages * sizeof(PFN_NUMBER);
    void* memory = ::operator new(size, std::align_val_t(alignof(MDL)), std::nothrow);
    if (!memory) return nullptr;
    auto* mdl = static_cast<PMDL>(memory);
    *mdl = MDL{};
    // Size is a signed 16-bit field, so larger allocations saturate at 0x7FFF instead of turning
    // negative.
    mdl->Size = CSHORT(std::min<size_t>(size, 0x7FFF));
    mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    Registry& r = registry();
    std::lock_guard g(r.lock);
    attachToMachine(r);
    r.live[mdl] = MdlState{};
    // The allocator may hand out a freed address again, which must then stop counting as freed.
    r.freed.erase(mdl);
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) {
    requireMaxIrql(DISPATCH_LEVEL, "IoFreeMdl");
    Registry& r = registry();
    std::unique_lock g(r.lock);
    MdlState* s = find(r, Mdl, "IoFreeMdl");
    if (!s) return;
    bool locked = s->pin != nullptr;
    std::string text = locked ? describe(Mdl) : std::string();  // the MDL's memory goes below
    // Unmapping needs the view recorded in the entry, so it comes before the erase, which also
    // drops any pin.
    releaseMapping(*s);
    r.live.erase(Mdl);
    r.freed.insert(Mdl);
    freeMdlMemory(Mdl);
    g.unlock();
    if (locked) verify(Rule::MdlMisuse, "IoFreeMdl", text + " freed with its pages still locked");
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList) {
    requireMaxIrql(DISPATCH_LEVEL, "MmBuildMdlForNonPagedPool");
    PMDL mdl = MemoryDescriptorList;
    {
        Registry& r = registry();
        std::lock_guard g(r.lock);
        if (!find(r, mdl, "MmBuildMdlForNonPagedPool")) return;
    }
    PVOID va = MmGetMdlVirtualAddress(mdl);
    if (Process* p = currentProcess(); p && p->ownsRange(va, mdl->ByteCount)) {
        verify(Rule::InvalidParameter, "MmBuildMdlForNonPagedPool", describe(mdl) + " describes user memory");
        return;
    }
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    // Pool memory is already mapped, so its system address is the buffer's own and a later map
    // call returns it directly.
    mdl->MappedSystemVa = va;
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION) {
    PMDL mdl = MemoryDescriptorList;
    // User pages may have to be faulted in, which can't be waited for at DISPATCH_LEVEL.
    requireMaxIrql(AccessMode == UserMode ? KIRQL(APC_LEVEL) : KIRQL(DISPATCH_LEVEL), "MmProbeAndLockPages");
    Registry& r = registry();
    {
        std::lock_guard g(r.lock);
        if (!find(r, mdl, "MmProbeAndLockPages")) return;
    }
    if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) {
        verify(Rule::MdlMisuse, "MmProbeAndLockPages",
               describe(mdl) + " is already locked or describes pool");
        return;
    }
    // Failures here are raised as exceptions rather than returned, so callers need a handler
    // around this call.
    if (injectFault("mm.probe", 0, mdl->ByteCount, "MmProbeAndLockPages"))
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    PVOID va = MmGetMdlVirtualAddress(mdl);
    Process* p = currentProcess();
    // User addresses mean something only in their process; outside one they are another
    // process's memory or none.
    if (AccessMode == UserMode && !p) {
        verify(Rule::UserAccessOutsideProcess, "MmProbeAndLockPages",
               describe(mdl) + ": user-mode pages locked outside any user process's context");
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    // For a kernel-mode caller a null pin is accepted and means memory outside the process's
    // regions.
    std::shared_ptr<UserRegion> pin = p ? p->pinRange(va, mdl->ByteCount) : nullptr;
    // User-mode callers may only lock memory their own process allocated; anything else is the
    // access violation the kernel raises for a bad user buffer.
    if (AccessMode == UserMode && !pin) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    // The lock was not held while pinning, so the MDL is looked up again; if it has gone, the
    // local pin is released on return.
    std::lock_guard g(r.lock);
    auto it = r.live.find(mdl);
    if (it == r.live.end()) return;
    it->second.pin = pin;
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    mdl->Process = reinterpret_cast<struct _EPROCESS*>(p);
}

VOID MmUnlockPages(PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    requireMaxIrql(DISPATCH_LEVEL, "MmUnlockPages");
    Registry& r = registry();
    std::unique_lock g(r.lock);
    MdlState* s = find(r, mdl, "MmUnlockPages");
    if (!s) return;
    // Tests the flag rather than the pin, because locked kernel memory has none.
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        g.unlock();
        verify(Rule::MdlMisuse, "MmUnlockPages", describe(mdl) + " has no locked pages");
        return;
    }
    releaseMapping(*s);
    s->pin.reset();
    // Unlocking also ends a mapping, so both bits are cleared together.
    mdl->MdlFlags &= CSHORT(~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA));
    mdl->MappedSystemVa = nullptr;
    mdl->Process = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE,
                                   PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG) {
    PMDL mdl = MemoryDescriptorList;
    requireMaxIrql(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
    if (AccessMode != KernelMode || RequestedAddress) {
        verify(Rule::InvalidParameter, "MmMapLockedPagesSpecifyCache",
               "only kernel-mode mappings are supported");
        return nullptr;
    }
    Registry& r = registry();
    std::unique_lock g(r.lock);
    MdlState* s = find(r, mdl, "MmMapLockedPagesSpecifyCache");
    if (!s) return nullptr;
    // Mapping twice yields the same address and creates no second view.
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        g.unlock();
        verify(Rule::MdlMisuse, "MmMapLockedPagesSpecifyCache", describe(mdl) + " has no locked pages");
        return nullptr;
    }
    g.unlock();
    bool fail = injectFault("mm.map", 0, mdl->ByteCount, "MmMapLockedPagesSpecifyCache");
    g.lock();
    // The entry may have been erased while the lock was released, so the earlier pointer can't be
    // reused.
    auto it = r.live.find(mdl);
    if (it == r.live.end()) return nullptr;
    s = &it->second;
    if (!s->pin) {
        // Locked kernel memory (a kernel-mode probe of non-user memory) is its own system address.
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
        return mdl->MappedSystemVa;
    }
    // Views cover whole pages. With a region at 0x10000 and 0x200 bytes at 0x12F00, offset is
    // 0x2000, length is 0x2000, and the caller gets the view's address plus 0xF00.
    size_t offset = uintptr_t(mdl->StartVa) - uintptr_t(s->pin->base);
    size_t length =
        size_t(ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), size_t(mdl->ByteCount)))
        << PAGE_SHIFT;
    void* view = fail ? nullptr : s->pin->mapSystemView(offset, length);
    if (!view) {
        g.unlock();
        if (BugCheckOnFailure)
            verify(Rule::InvalidParameter, "MmMapLockedPagesSpecifyCache",
                   "mapping failed with BugCheckOnFailure set");
        return nullptr;
    }
    s->systemView = view;
    s->systemViewBytes = length;
    mdl->MappedSystemVa = static_cast<char*>(view) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) {
    PMDL mdl = MemoryDescriptorList;
    Registry& r = registry();
    std::unique_lock g(r.lock);
    MdlState* s = find(r, mdl, "MmUnmapLockedPages");
    if (!s) return;
    // BaseAddress must be exactly what the map call returned, byte offset included.
    if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) || BaseAddress != mdl->MappedSystemVa) {
        g.unlock();
        verify(Rule::MdlMisuse, "MmUnmapLockedPages", describe(mdl) + " is not mapped at that address");
        return;
    }
    // Pages stay locked and pinned, so the MDL can be mapped again before MmUnlockPages.
    releaseMapping(*s);
    mdl->MdlFlags &= CSHORT(~MDL_MAPPED_TO_SYSTEM_VA);
    mdl->MappedSystemVa = nullptr;
}
