// Simulated application processes: user memory as shared-memory pages with a user view, handle
// tables over the object manager, the privileges of each process's token and the kernel's check of
// them, the per-thread current process and the machine's process table. Any thread, PASSIVE_LEVEL.
#include "control/process.h"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "control/machine.h"
#include "control/object.h"
#include "nt/se.h"

namespace kmachine {
namespace {

// Null stands for a system thread, which SeSinglePrivilegeCheck grants all privileges.
thread_local Process* t_process = nullptr;
constexpr size_t kPage = 4096;

// The processes of the machine that exists now; they exit when it is torn down, before the
// services report what is left over.
struct ProcessTable {
    std::mutex lock;
    std::vector<std::unique_ptr<Process>> processes;  // guarded by lock
};

ProcessTable& processTable() {
    static ProcessTable* t = new ProcessTable;
    return *t;
}

}  // namespace

// Closing the descriptor does not disturb system views that are still mapped, since a mapping
// keeps its own hold on the file's pages.
UserRegion::~UserRegion() {
    unmapUserView();
    close(fd);
}

void UserRegion::unmapUserView() {
    // The exchange lets one caller do the unmapping. A second munmap could hit an unrelated
    // mapping that has since been placed at the same address.
    if (userViewMapped_.exchange(false)) munmap(base, bytes);
}

// Maps the same file shared, so writes through this view and the user view see each other. The
// offset must be a multiple of the page size, or mmap fails and null is returned.
void* UserRegion::mapSystemView(size_t offset, size_t length) const {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
    return p == MAP_FAILED ? nullptr : p;
}

void UserRegion::unmapSystemView(void* view, size_t length) {
    munmap(view, length);
}

Process::Process(Machine& machine, uint32_t id, int bits)
    : machine_(machine), id_(id), bits_(bits == 32 ? 32 : 64) {}

Process::~Process() {
    exit();
}

// Each allocation is a memory file of its own, mapped shared, so that the kernel side can map the
// same pages again. Every failure path closes the descriptor, which the region takes over only at
// the end.
void* Process::allocateUserMemory(size_t bytes) {
    if (bytes == 0 || bytes > (size_t(1) << 32)) return nullptr;
    // Rounds up to whole pages: 5000 bytes become 9095 / 4096 = 2 pages, 8192 bytes. The size
    // limit above keeps the addition from overflowing.
    size_t rounded = (bytes + kPage - 1) / kPage * kPage;
    int flags = MAP_SHARED;
#ifdef MAP_32BIT
    // A 32-bit process passes its addresses in 32-bit fields; keep them there.
    if (is32Bit()) flags |= MAP_32BIT;
#endif
    {
        std::lock_guard g(lock_);
        if (exited_) return nullptr;
    }
    int fd = memfd_create("korva-user", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    // The file starts empty; touching mapped pages beyond its end would raise SIGBUS.
    if (ftruncate(fd, off_t(rounded)) != 0) {
        close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, flags, fd, 0);
    // The end is checked as well, because MAP_32BIT may not exist on the platform, and a 32-bit
    // process must not get memory above 4 GiB.
    if (p == MAP_FAILED || (is32Bit() && uintptr_t(p) + rounded > (uintptr_t(1) << 32))) {
        if (p != MAP_FAILED) munmap(p, rounded);
        close(fd);
        return nullptr;
    }
    std::lock_guard g(lock_);
    memory_[uintptr_t(p)] = std::make_shared<UserRegion>(fd, p, rounded);
    return p;
}

// Takes the exact base of an allocation; an address inside one gives false.
bool Process::freeUserMemory(void* base) {
    std::lock_guard g(lock_);
    auto it = memory_.find(uintptr_t(base));
    if (it == memory_.end()) return false;
    // The user view goes now; the pages go when the last pin (a locked MDL) does.
    it->second->unmapUserView();
    memory_.erase(it);
    return true;
}

// Finds the region holding the whole range and shares ownership of it, which keeps its pages after
// freeUserMemory. With regions at 0x10000 (0x2000 bytes) and 0x20000, address 0x11800 steps back
// from 0x20000 to 0x10000; 0x400 bytes end at 0x11C00 and fit, 0x1000 bytes do not. A range across
// two regions is refused even if they touch.
std::shared_ptr<UserRegion> Process::pinRange(const void* address, size_t bytes) const {
    uintptr_t a = uintptr_t(address);
    // The second test catches a range that wraps past the top of the address space.
    if (bytes == 0 || a + bytes < a) return nullptr;
    std::lock_guard g(lock_);
    auto it = memory_.upper_bound(a);
    if (it == memory_.begin()) return nullptr;
    --it;
    const UserRegion& r = *it->second;
    uintptr_t base = uintptr_t(r.base);
    if (a < base || a + bytes > base + r.bytes) return nullptr;
    return it->second;
}

bool Process::ownsRange(const void* address, size_t bytes) const {
    return pinRange(address, bytes) != nullptr;
}

size_t Process::userMemoryBytes() const {
    std::lock_guard g(lock_);
    size_t total = 0;
    for (const auto& [base, r] : memory_) total += r->bytes;
    return total;
}

// The handle takes a reference of its own; the caller keeps the one it had. Values advance by 4
// and are not handed out again after a close.
HANDLE Process::insertHandle(void* object, ACCESS_MASK granted) {
    uintptr_t value;
    {
        std::lock_guard g(lock_);
        if (exited_ || !object) return nullptr;
        value = nextHandle_;
        nextHandle_ += 4;
        handles_[value] = Handle{object, granted};
    }
    referenceObject(object, "insertHandle");
    objectHandleOpened(object);
    return HANDLE(value);
}

// The entry leaves the table under the lock, so a second close of the same value gives false and
// the reference is dropped once. The object calls follow without the lock, as their procedures may
// call back into this process.
bool Process::closeHandle(HANDLE handle) {
    Handle h;
    {
        std::lock_guard g(lock_);
        auto it = handles_.find(uintptr_t(handle));
        if (it == handles_.end()) return false;
        h = it->second;
        handles_.erase(it);
    }
    objectHandleClosed(h.object, *this);
    dereferenceObject(h.object, "CloseHandle");
    return true;
}

// Output is written on success only. The access check binds user mode alone: desired 3 against
// granted 1 leaves 3 & ~1 = 2 and is denied, while kernel mode passes. The object registry's lock
// is taken inside the table's lock here, so it must not be held while calling into a process.
NTSTATUS Process::referenceByHandle(HANDLE handle, ACCESS_MASK desired, POBJECT_TYPE type,
                                    KPROCESSOR_MODE mode, void** object, ACCESS_MASK* granted) {
    void* body;
    ACCESS_MASK access;
    {
        std::lock_guard g(lock_);
        auto it = handles_.find(uintptr_t(handle));
        if (it == handles_.end()) return STATUS_INVALID_HANDLE;
        body = it->second.object;
        access = it->second.granted;
        if (type && objectTypeOf(body) != type) return STATUS_OBJECT_TYPE_MISMATCH;
        if (mode == UserMode && (desired & ~access) != 0) return STATUS_ACCESS_DENIED;
        // Referenced under the table's lock so that a racing close cannot drop the last reference first.
        if (referenceObject(body, "ObReferenceObjectByHandle") == 0) return STATUS_INVALID_HANDLE;
    }
    *object = body;
    if (granted) *granted = access;
    return STATUS_SUCCESS;
}

size_t Process::handleCount() const {
    std::lock_guard g(lock_);
    return handles_.size();
}

// Marking the process exited first stops insertHandle from adding entries behind the collected
// list. The values are copied out because closeHandle takes the same lock; one closed by another
// thread meanwhile just returns false.
void Process::exit() {
    std::vector<uintptr_t> open;
    {
        std::lock_guard g(lock_);
        if (exited_) return;
        exited_ = true;
        for (const auto& [value, h] : handles_) open.push_back(value);
    }
    for (uintptr_t value : open) closeHandle(HANDLE(value));
    std::lock_guard g(lock_);
    // Unmapped explicitly, since a pinned region outlives its entry in the map.
    for (auto& [base, region] : memory_) region->unmapUserView();
    memory_.clear();
}

bool Process::exited() const {
    std::lock_guard g(lock_);
    return exited_;
}

// The table owns the process, so the reference is good until the machine's teardown.
Process& Machine::createProcess(int bits) {
    ProcessTable& t = processTable();
    attachService(
        &t, {},
        [&t] {
            std::vector<std::unique_ptr<Process>> gone;
            {
                std::lock_guard g(t.lock);
                gone.swap(t.processes);
            }
            // All processes exit before the first is destroyed, and without the table's lock,
            // since closing handles runs object procedures.
            for (auto& p : gone) p->exit();
            gone.clear();
        },
        TeardownStage::Applications);
    std::lock_guard g(t.lock);
    // Ids follow the table's size: the first process gets 0x1004, the second 0x1008.
    t.processes.push_back(
        std::make_unique<Process>(*this, uint32_t(t.processes.size() + 1) * 4 + 0x1000, bits));
    return *t.processes.back();
}

void Process::setPrivilege(LONG privilege, bool held) {
    if (privilege < 0 || privilege >= 64) return;
    const uint64_t bit = uint64_t(1) << privilege;
    if (held)
        privileges_.fetch_or(bit);
    else
        privileges_.fetch_and(~bit);
}

// Values that do not fit the 64-bit mask count as not held; shifting by 64 or more would be
// undefined.
bool Process::holdsPrivilege(LUID privilege) const {
    if (privilege.HighPart != 0 || privilege.LowPart >= 64) return false;
    return (privileges_.load() & (uint64_t(1) << privilege.LowPart)) != 0;
}

Process* currentProcess() {
    return t_process;
}

// Scopes nest: each remembers the process it replaced. A thread the machine does not know is
// registered with it for the scope's lifetime.
ProcessScope::ProcessScope(Process* process) : previous_(t_process), external_(nullptr) {
    t_process = process;
    Machine* m = Machine::currentOrNull();
    if (m && !m->onMachineThread()) external_ = new Machine::ExternalThread(*m);
}

// Must run on the thread that opened the scope, since the current process is thread-local, and
// nested scopes must end in reverse order.
ProcessScope::~ProcessScope() {
    delete static_cast<Machine::ExternalThread*>(external_);
    t_process = previous_;
}

}  // namespace kmachine

BOOLEAN SeSinglePrivilegeCheck(LUID PrivilegeValue, KPROCESSOR_MODE PreviousMode) {
    kmachine::requireIrql(PASSIVE_LEVEL, "SeSinglePrivilegeCheck");
    // Kernel-mode callers pass without a look at the current process's token.
    if (PreviousMode == KernelMode) return TRUE;
    const kmachine::Process* p = kmachine::currentProcess();
    if (p == nullptr) return TRUE;  // a system thread: the system's rights
    return p->holdsPrivilege(PrivilegeValue) ? TRUE : FALSE;
}
