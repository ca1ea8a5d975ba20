// Spin locks of the machine: real mutual exclusion, IRQL raised while held, and the per-thread
// record of held locks behind the verifier's recursion, ownership and lock-order checks.
#include "control/spinlock.h"

#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "control/explorer.h"
#include "control/machine.h"
#include "control/verifier.h"

namespace kmachine {
namespace detail {
// Counts the locks this thread holds, including those beyond the capacity of t_held, so it is
// checked against kMaxHeld before it indexes that array. constinit rules out a run-time
// initializer, and the initial-exec model reaches the variable at a fixed offset from the thread
// pointer, without a call.
constinit __attribute__((tls_model("initial-exec"))) thread_local size_t t_spinLocksHeld = 0;
}  // namespace detail
namespace {

struct Held {
    const void* lock;
    LockClass cls;
};

// Locks held by this thread, innermost last. Plain arrays: thread_local objects with constructors
// cost a guard check on every access, and this is on every lock operation.
constexpr size_t kMaxHeld = 32;
__attribute__((tls_model("initial-exec"))) thread_local Held t_held[kMaxHeld];
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_token = 0;
// Incremented before use, so the first token is 1 and 0 stays free to mean "no token yet" in
// t_token and "no owner" in owner_.
std::atomic<uint64_t> g_nextToken{0};

struct Names {
    std::mutex lock;
    std::unordered_map<std::string, LockClass> ids;  // guarded by lock
    std::deque<std::string> names;                   // guarded by lock; stable references
};

Names& names() {
    static Names* n = new Names;  // outlives static SpinLocks of any translation unit
    return *n;
}

std::string describe(const void* lock, LockClass cls) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", lock);
    return "\"" + lockClassName(cls) + "\" at " + address;
}

}  // namespace

LockClass lockClass(std::string_view name) {
    Names& n = names();
    std::lock_guard g(n.lock);
    auto it = n.ids.find(std::string(name));
    if (it != n.ids.end()) return it->second;
    // Ids are dense indices into names: the first name gets 0, the next 1. Locks built with the
    // same name share one class and so one node in the lock-order graph.
    LockClass id = LockClass(n.names.size());
    n.names.emplace_back(name);
    n.ids.emplace(std::string(name), id);
    return id;
}

// The reference stays valid after the guard is gone, because names are never changed or removed
// and a deque does not move its elements when it grows at the end.
const std::string& lockClassName(LockClass id) {
    Names& n = names();
    std::lock_guard g(n.lock);
    static const std::string unknown = "?";
    return id < n.names.size() ? n.names[id] : unknown;
}

uint64_t threadToken() {
    if (t_token == 0) t_token = ++g_nextToken;
    return t_token;
}

std::string spinLocksHeldText() {
    if (detail::t_spinLocksHeld == 0) return "no spin lock";
    std::string s;
    for (size_t i = 0; i < std::min(detail::t_spinLocksHeld, kMaxHeld); ++i) {
        const Held& h = t_held[i];
        if (!s.empty()) s += ", ";
        s += describe(h.lock, h.cls);
    }
    return s;
}

bool noteAcquire(const void* lock, LockClass cls, const char* place) {
    size_t tracked = std::min(detail::t_spinLocksHeld, kMaxHeld);
    for (size_t i = 0; i < tracked; ++i)
        if (t_held[i].lock == lock) {
            verify(Rule::SpinLockRecursion, place, describe(lock, cls) + " is already held by this thread");
            return false;
        }
    if (tracked > 0)
        if (Verifier* v = activeVerifier()) {
            LockClass held[kMaxHeld];
            for (size_t i = 0; i < tracked; ++i) held[i] = t_held[i].cls;
            v->noteLockOrder(held, tracked, cls, place);
        }
    // Past kMaxHeld only the count grows: a 33rd lock is counted but has no entry.
    if (detail::t_spinLocksHeld < kMaxHeld) t_held[detail::t_spinLocksHeld] = Held{lock, cls};
    ++detail::t_spinLocksHeld;
    return true;
}

bool noteRelease(const void* lock, const char* place) {
    for (size_t i = std::min(detail::t_spinLocksHeld, kMaxHeld); i-- > 0;)
        if (t_held[i].lock == lock) {
            // Locks may be released in any order, so the later entries move down to keep the rest
            // in order: holding A, B, C and releasing B leaves A, C.
            for (size_t j = i + 1; j < std::min(detail::t_spinLocksHeld, kMaxHeld); ++j)
                t_held[j - 1] = t_held[j];
            --detail::t_spinLocksHeld;
            return true;
        }
    if (detail::t_spinLocksHeld > kMaxHeld) {
        --detail::t_spinLocksHeld;  // one of the untracked excess
        return true;
    }
    char address[32];
    std::snprintf(address, sizeof address, "%p", lock);
    verify(Rule::SpinLockNotOwner, place, std::string("lock at ") + address + " is not held by this thread");
    return false;
}

SpinLock::SpinLock(std::string_view name) : class_(lockClass(name)) {}

void SpinLock::acquire(const char* place) {
    if (activeExplorer() != nullptr) schedulePoint(Point::SpinAcquire);
    KIRQL irql = currentIrql();
    requireMaxIrql(DISPATCH_LEVEL, place);
    // Recorded before the wait below, so recursion and a bad lock order are reported even when the
    // loop would never end.
    if (!noteAcquire(this, class_, place)) {
        ++recursion_;
        return;
    }
    KIRQL old = raiseIrql(std::max<KIRQL>(irql, DISPATCH_LEVEL), place);
    uint64_t me = threadToken();
    for (;;) {
        // Reset on each turn, because a failed exchange writes the current owner into expected,
        // and the next attempt would then compare against that owner instead of 0.
        uint64_t expected = 0;
        if (owner_.compare_exchange_weak(expected, me, std::memory_order_acquire)) break;
        if (Explorer* e = activeExplorer()) e->spinBlocked(&owner_);
        std::this_thread::yield();
    }
    savedIrql_ = old;
}

void SpinLock::release(const char* place) {
    // Relaxed is enough: only this thread stores its own token, so it cannot mistake another
    // thread's ownership for its own.
    if (owner_.load(std::memory_order_relaxed) != threadToken()) {
        verify(Rule::SpinLockNotOwner, place, describe(this, class_) + " is not held by this thread");
        return;
    }
    if (recursion_ > 0) {
        --recursion_;
        return;
    }
    noteRelease(this, place);
    // Read while the lock is still owned; once owner_ is 0, the next owner may overwrite
    // savedIrql_.
    KIRQL old = savedIrql_;
    owner_.store(0, std::memory_order_release);
    // Lowered only after the lock is free, so the lock is never held below the raised IRQL.
    lowerIrql(old, place);
    if (activeExplorer() != nullptr) schedulePoint(Point::SpinRelease);
}

bool SpinLock::heldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == threadToken();
}

}  // namespace kmachine
