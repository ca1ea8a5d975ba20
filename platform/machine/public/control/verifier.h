// The verifier: rules a kernel-mode driver must keep, checked at run time on the simulated machine.
// Thread-safe; its functions may be called at any IRQL from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ntdef.h"

namespace kmachine {

enum class Rule {
    WaitAtDispatch,                  // a wait or blocking call at DISPATCH_LEVEL
    WaitWithSpinLockHeld,            // a wait or blocking call while the thread holds a spin lock
    NeverEndingWait,                 // a wait nothing in the machine could ever end
    SpinLockRecursion,               // a spin lock acquired by the thread already holding it
    SpinLockNotOwner,                // a spin lock released by a thread that does not hold it
    LockOrderInversion,              // two locks taken in the reverse of an order seen before
    IrqlMismatch,                    // an event returned at another IRQL or with a lock held; bad raise/lower
    IrqlTooHigh,                     // a service called above the IRQL it allows
    PoolDoubleFree,                  // freed twice
    PoolWrongTag,                    // freed with another tag than allocated
    PoolBadFree,                     // freed an address the pool never returned, or null
    PoolLeak,                        // outstanding for a tag whose owner says it must be empty
    AllocationInNoAllocationRegion,  // allocated at DISPATCH_LEVEL inside a no-allocation region
    UseAfterLastReference,           // an object used after its last reference was dropped
    ReferenceLeak,                   // an object still referenced when the machine is torn down
    MdlMisuse,                       // freed twice, freed while locked, unlocked while not locked, leaked
    InvalidParameter,                // a service called with arguments the kernel would bug-check on
    AssertionFailed,                 // an NT_ASSERT of the driver did not hold
    UserAccessOutsideProcess,        // a user-mode handle or address used outside any user process
};
const char* ruleName(Rule rule);

struct Violation {
    Rule rule = Rule::InvalidParameter;
    std::string place;    // where it happened: the service or function, e.g. "KeWaitForSingleObject"
    std::string objects;  // what was involved: lock names, addresses, tags, sizes
    int64_t time = 0;     // virtual time, 100 ns
    KIRQL irql = PASSIVE_LEVEL;
    [[nodiscard]] std::string text() const;  // "rule at place: objects (t=..., IRQL n)"
};

class Verifier {
  public:
    Verifier();
    ~Verifier();
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;

    [[nodiscard]] bool enabled() const { return enabled_.load(std::memory_order_relaxed); }
    void setEnabled(bool on) { enabled_ = on; }

    // Records a violation and hands it to the handler (or to the innermost Capture). Does nothing
    // when disabled. The faulty operation then carries on in the safest way its service allows.
    void report(Rule rule, std::string_view place, std::string_view objects);

    // Called with every violation. Without a handler a violation is printed to stderr and the
    // process aborts, so that no rule breach passes unseen; tests install one that fails the test
    // (control/testing.h), tools one that prints.
    using Handler = std::function<void(const Violation&)>;
    Handler setHandler(Handler handler);

    // All violations reported so far (captured ones included), oldest first.
    [[nodiscard]] std::vector<Violation> violations() const;
    [[nodiscard]] size_t count(Rule rule) const;
    void clear();

    // While a Capture exists, violations go to it instead of the handler: a test of a purpose-built
    // faulty snippet expects exactly the violations it provokes.
    class Capture {
      public:
        explicit Capture(Verifier& v);
        ~Capture();
        Capture(const Capture&) = delete;
        Capture& operator=(const Capture&) = delete;
        [[nodiscard]] std::vector<Violation> violations() const;
        [[nodiscard]] std::vector<Rule> rules() const;
        [[nodiscard]] size_t count(Rule rule) const;

      private:
        friend class Verifier;
        Verifier& v_;
        Capture* outer_;
        std::vector<Violation> caught_;  // guarded by the verifier's lock
    };

    // --- no-allocation regions: pool allocated at DISPATCH_LEVEL while one is open is reported.
    void beginNoAllocation(std::string_view why);
    void endNoAllocation();
    [[nodiscard]] bool inNoAllocationRegion() const;

    // --- pool owners ---
    // The owner (a device being destroyed, a driver unloading) says nothing of tag may be
    // outstanding now: every block of tag allocated while this machine existed is reported.
    void requirePoolEmpty(ULONG tag, std::string_view owner);
    // The same check, made when the machine is torn down.
    void requirePoolEmptyAtTeardown(ULONG tag, std::string_view owner);
    // What is outstanding of a tag, described for a report ("" when nothing is). The kernel's pool
    // supplies it when it is first used on this machine; until then nothing can be outstanding.
    using PoolInspector = std::function<std::string(ULONG tag)>;
    void setPoolInspector(PoolInspector inspector);

    // --- object liveness, for any object model (framework objects, kernel objects) ---
    // `object` is live from track on; retire says its last reference is gone. The memory may stay
    // (a zombie) or be reused: tracking the address again makes it live.
    void trackObject(const void* object, std::string_view type);
    void retireObject(const void* object);
    enum class ObjectState { Unknown, Live, Retired };
    [[nodiscard]] ObjectState objectState(const void* object) const;
    // True when object is tracked and live: objectState's common answer, inline for the handle
    // check every framework call makes. Null is never live here (objectState tells its state).
    [[nodiscard]] bool objectLive(const void* object) const;
    // Reports UseAfterLastReference and returns false when object was retired; true otherwise.
    bool checkObject(const void* object, std::string_view place);

    // --- lock-order graph (used by the spin locks) ---
    // Called before taking `taking` while `held` are held; reports an inversion of an earlier order.
    void noteLockOrder(const uint32_t* held, size_t heldCount, uint32_t taking, std::string_view place);

    // Internal: the machine's teardown checks.
    void runTeardownChecks();

  private:
    void deliver(const Violation& v);

    std::atomic<bool> enabled_{true};
    mutable std::recursive_mutex lock_;
    Handler handler_;                    // guarded by lock_
    Capture* capture_ = nullptr;         // guarded by lock_
    std::vector<Violation> violations_;  // guarded by lock_
    std::atomic<int> noAllocationDepth_{0};
    std::vector<std::pair<ULONG, std::string>> teardownPoolOwners_;  // guarded by lock_
    PoolInspector poolInspector_;                                    // guarded by lock_
    // Object liveness: an open-addressed table read without a lock (entries are never removed, a
    // full table is copied into one twice its size, and the old ones stay until the verifier goes).
    struct ObjectTable;
    struct ObjectSlot;
    ObjectSlot* findObject(const void* object) const;
    uint32_t internType(std::string_view type);  // objectsLock_ held
    void setObject(const void* object, bool live, std::string_view type, bool keepType);
    std::atomic<ObjectTable*> objectTable_{nullptr};
    mutable std::mutex objectsLock_;                          // writers of the object table
    std::vector<std::unique_ptr<ObjectTable>> objectTables_;  // every table made; objectsLock_
    std::vector<std::string> objectTypes_;                    // type names by index; objectsLock_
    std::unordered_set<uint64_t> orderEdges_;                 // (before << 32 | after); guarded by lock_
    // Edges known to be in the graph, by a hash of the edge; lets a lock taken in a known order skip lock_.
    static constexpr size_t kEdgeCacheSlots = 256;
    std::unique_ptr<std::atomic<uint64_t>[]> edgeCache_;
    std::unordered_map<uint32_t, std::vector<uint32_t>> orderAfter_;  // adjacency; guarded by lock_
};

// One entry of the object table: the address (0 while the slot is free; written once) and its
// state, bit 0 live, the rest the index of its type name.
struct Verifier::ObjectSlot {
    std::atomic<uintptr_t> key{0};
    std::atomic<uint32_t> value{0};
};

struct Verifier::ObjectTable {
    explicit ObjectTable(unsigned bits_) : bits(bits_), mask((size_t(1) << bits_) - 1), slots(mask + 1) {}
    [[nodiscard]] size_t home(uintptr_t key) const {
        return size_t((uint64_t(key) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
    }
    unsigned bits;
    size_t mask;
    size_t used = 0;                // objectsLock_
    ObjectSlot nullSlot;            // the null address, which cannot be a key
    std::vector<ObjectSlot> slots;  // a power of two, at most half used
};

namespace detail {
extern std::atomic<Verifier*> g_verifier;  // the verifier of the machine that exists now
// Every liveness look-up and known-order check is one read-modify-write of this word. Under the
// lock these used to take, look-ups on different threads were ordered one after the other, so
// code reading shared state between two framework calls without a lock of its own saw what another
// thread wrote before its last framework call; the single exchange keeps that ordering (and what
// the thread sanitizer sees) at a fraction of a lock's cost.
extern std::atomic<uint64_t> g_lookups;
inline void orderLookup() {
    g_lookups.fetch_add(1, std::memory_order_acq_rel);
}
}  // namespace detail

inline bool Verifier::objectLive(const void* object) const {
    detail::orderLookup();
    const ObjectTable* t = objectTable_.load(std::memory_order_acquire);
    const auto key = reinterpret_cast<uintptr_t>(object);
    if (key == 0) return false;
    const ObjectSlot* slots = t->slots.data();
    for (size_t i = t->home(key);; i = (i + 1) & t->mask) {
        const uintptr_t k = slots[i].key.load(std::memory_order_acquire);
        if (k == key) return (slots[i].value.load(std::memory_order_acquire) & 1) != 0;
        if (k == 0) return false;
    }
}
// The verifier of the current machine, or null when no machine exists or it is disabled.
inline Verifier* activeVerifier() {
    Verifier* v = detail::g_verifier.load(std::memory_order_acquire);
    return v != nullptr && v->enabled() ? v : nullptr;
}
// Shorthand for services: report to the current machine's verifier, if any.
void verify(Rule rule, std::string_view place, std::string_view objects);

// RAII form of a no-allocation region on the current machine.
class NoAllocationRegion {
  public:
    explicit NoAllocationRegion(std::string_view why);
    ~NoAllocationRegion();
    NoAllocationRegion(const NoAllocationRegion&) = delete;
    NoAllocationRegion& operator=(const NoAllocationRegion&) = delete;
};

}  // namespace kmachine
