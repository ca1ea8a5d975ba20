// Simulated application processes: bitness, handle table, privileges and the user memory each one
// allocated.
// I/O controls run in the context of their sender through ProcessScope. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "control/internalmutex.h"
#include "ntdef.h"
#include "nt/ob.h"

namespace kmachine {

class Machine;

// One user-memory allocation: shared-memory pages seen by the process through its user view. The
// kernel maps the same pages at another address (MmMapLockedPagesSpecifyCache), so a driver that
// touches the user address instead of its mapping is caught. The pages stay while anything pins
// the region (locked MDL pages), even after the process freed it or exited.
struct UserRegion {
    UserRegion(int fd, void* base, size_t bytes) : fd(fd), base(base), bytes(bytes) {}
    ~UserRegion();
    UserRegion(const UserRegion&) = delete;
    UserRegion& operator=(const UserRegion&) = delete;
    // Maps pages [offset, offset + length) of the region into system space; null on failure.
    [[nodiscard]] void* mapSystemView(size_t offset, size_t length) const;
    static void unmapSystemView(void* view, size_t length);
    // Drops the user view (the process freed the memory or exited).
    void unmapUserView();

    const int fd;
    void* const base;    // user address
    const size_t bytes;  // whole pages
  private:
    std::atomic<bool> userViewMapped_{true};
};

class Process {
  public:
    Process(Machine& machine, uint32_t id, int bits);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] uint32_t id() const { return id_; }
    [[nodiscard]] int bits() const { return bits_; }
    [[nodiscard]] bool is32Bit() const { return bits_ == 32; }
    [[nodiscard]] Machine& machine() const { return machine_; }

    // --- user memory ---
    // Zeroed, page-granular memory; below 2 GiB for a 32-bit process. Null when bytes is 0, the
    // process has exited or memory is exhausted.
    void* allocateUserMemory(size_t bytes);
    // Releases the allocation starting at base; false when base starts none.
    bool freeUserMemory(void* base);
    // True when [address, address + bytes) lies wholly inside one live allocation.
    [[nodiscard]] bool ownsRange(const void* address, size_t bytes) const;
    // The allocation holding the range, pinned; null when ownsRange is false.
    [[nodiscard]] std::shared_ptr<UserRegion> pinRange(const void* address, size_t bytes) const;
    [[nodiscard]] size_t userMemoryBytes() const;

    // --- handles ---
    // Opens a handle to object with the access granted; takes a reference. Null after exit.
    HANDLE insertHandle(void* object, ACCESS_MASK granted);
    // Closes the handle and drops its reference; false for a handle this process does not have.
    bool closeHandle(HANDLE handle);
    // References the object behind handle for the caller (ObReferenceObjectByHandle's rules):
    // STATUS_INVALID_HANDLE for an unknown or closed handle, STATUS_OBJECT_TYPE_MISMATCH for
    // another type, STATUS_ACCESS_DENIED when user-mode access was not granted.
    [[nodiscard]] NTSTATUS referenceByHandle(HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type,
                                             KPROCESSOR_MODE mode, void** object, ACCESS_MASK* granted);
    [[nodiscard]] size_t handleCount() const;

    // --- privileges ---
    // The privileges of the process's token, by LUID value (SE_..._PRIVILEGE); none at creation,
    // as for an application run by an ordinary user. Only values below 64 can be held.
    void setPrivilege(LONG privilege, bool held);
    [[nodiscard]] bool holdsPrivilege(LUID privilege) const;

    // Closes every handle and releases all user memory (pinned regions stay until unpinned).
    void exit();
    [[nodiscard]] bool exited() const;

  private:
    struct Handle {
        void* object;
        ACCESS_MASK granted;
    };
    Machine& machine_;
    const uint32_t id_;
    const int bits_;
    mutable InternalMutex lock_;
    std::map<uintptr_t, std::shared_ptr<UserRegion>> memory_;  // by base address; guarded by lock_
    std::map<uintptr_t, Handle> handles_;                      // by handle value; guarded by lock_
    uintptr_t nextHandle_ = 0x40;          // handle values are multiples of 4 and never reused; lock_
    bool exited_ = false;                  // guarded by lock_
    std::atomic<uint64_t> privileges_{0};  // bit n: privilege n held
};

// The process the calling thread acts for (null: none, as in a DPC of no particular process).
[[nodiscard]] Process* currentProcess();

// Makes process the current one of this thread until the scope ends. On a thread other than the
// machine's, the thread also counts as an ExternalThread meanwhile.
class ProcessScope {
  public:
    explicit ProcessScope(Process* process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

  private:
    Process* previous_;
    void* external_;  // Machine::ExternalThread when registered
};

}  // namespace kmachine
