// The verifier: violation recording and delivery, no-allocation regions, pool owners' checks,
// object liveness and the lock-order graph.
#include "control/verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "control/machine.h"
#include "control/spinlock.h"

namespace kmachine {

const char* ruleName(Rule rule) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a rule without a name. A value outside the enumeration falls through to "?".
    switch (rule) {
        case Rule::WaitAtDispatch:
            return "wait at DISPATCH_LEVEL";
        case Rule::WaitWithSpinLockHeld:
            return "wait with a spin lock held";
        case Rule::NeverEndingWait:
            return "wait that can never end";
        case Rule::SpinLockRecursion:
            return "spin lock acquired twice by one thread";
        case Rule::SpinLockNotOwner:
            return "spin lock released by a thread not holding it";
        case Rule::LockOrderInversion:
            return "lock order inversion";
        case Rule::IrqlMismatch:
            return "IRQL mismatch";
        case Rule::IrqlTooHigh:
            return "IRQL too high for the service";
        case Rule::PoolDoubleFree:
            return "pool freed twice";
        case Rule::PoolWrongTag:
            return "pool freed with a wrong tag";
        case Rule::PoolBadFree:
            return "pool free of an unknown block";
        case Rule::PoolLeak:
            return "pool outstanding where it must be empty";
        case Rule::AllocationInNoAllocationRegion:
            return "allocation in a no-allocation region";
        case Rule::UseAfterLastReference:
            return "object used after its last reference";
        case Rule::ReferenceLeak:
            return "object reference leaked";
        case Rule::MdlMisuse:
            return "MDL misuse";
        case Rule::InvalidParameter:
            return "invalid parameter";
        case Rule::AssertionFailed:
            return "assertion failed";
        case Rule::UserAccessOutsideProcess:
            return "user-mode access outside the requesting process";
    }
    return "?";
}

std::string Violation::text() const {
    return std::string(ruleName(rule)) + " at " + place + ": " + objects + " (t=" + std::to_string(time) +
           ", IRQL " + std::to_string(irql) + ")";
}

namespace detail {
std::atomic<Verifier*> g_verifier{nullptr};
}  // namespace detail

// Entry point for code that has no verifier at hand; without an active one the violation is
// dropped.
void verify(Rule rule, std::string_view place, std::string_view objects) {
    if (Verifier* v = activeVerifier()) v->report(rule, place, objects);
}

void Verifier::report(Rule rule, std::string_view place, std::string_view objects) {
    if (!enabled_) return;
    Machine* m = Machine::currentOrNull();
    // Without a current machine there is no clock to read, so the time is recorded as 0.
    Violation v{rule, std::string(place), std::string(objects), m ? m->now() : 0, currentIrql()};
    deliver(v);
}

void Verifier::deliver(const Violation& v) {
    Handler handler;
    {
        std::lock_guard g(lock_);
        // Recorded before the choice of receiver, so violations() and count() of the verifier also
        // include those a capture takes.
        violations_.push_back(v);
        if (capture_) {
            capture_->caught_.push_back(v);
            return;
        }
        // Copied so that it runs outside lock_: a handler may then call violations(), clear() or
        // setHandler(), which take that lock themselves.
        handler = handler_;
    }
    if (handler) {
        handler(v);
        return;
    }
    // Reached with neither a capture nor a handler: an unexpected violation ends the process.
    std::fprintf(stderr, "verifier: %s\n", v.text().c_str());
    std::abort();
}

Verifier::Handler Verifier::setHandler(Handler handler) {
    std::lock_guard g(lock_);
    // After the swap the parameter holds the previous handler, which is returned so that the
    // caller can put it back later.
    std::swap(handler_, handler);
    return handler;
}

std::vector<Violation> Verifier::violations() const {
    std::lock_guard g(lock_);
    return violations_;
}

size_t Verifier::count(Rule rule) const {
    std::lock_guard g(lock_);
    return size_t(std::count_if(violations_.begin(), violations_.end(),
                                [&](const Violation& v) { return v.rule == rule; }));
}

void Verifier::clear() {
    std::lock_guard g(lock_);
    violations_.clear();
}

Verifier::Capture::Capture(Verifier& v) : v_(v) {
    std::lock_guard g(v_.lock_);
    // Captures form a chain through outer_, and only the innermost one receives violations. With B
    // opened inside A, B catches everything until it is destroyed, then A does again. They must
    // therefore be destroyed in the reverse order of construction, and v must outlive them.
    outer_ = v_.capture_;
    v_.capture_ = this;
}

Verifier::Capture::~Capture() {
    std::lock_guard g(v_.lock_);
    v_.capture_ = outer_;
}

std::vector<Violation> Verifier::Capture::violations() const {
    std::lock_guard g(v_.lock_);
    return caught_;
}

std::vector<Rule> Verifier::Capture::rules() const {
    std::lock_guard g(v_.lock_);
    std::vector<Rule> r;
    for (const Violation& v : caught_) r.push_back(v.rule);
    return r;
}

size_t Verifier::Capture::count(Rule rule) const {
    std::lock_guard g(v_.lock_);
    return size_t(
        std::count_if(caught_.begin(), caught_.end(), [&](const Violation& v) { return v.rule == rule; }));
}

void Verifier::beginNoAllocation(std::string_view) {
    // A depth rather than a flag, so regions nest: after two begins and one end the region is
    // still open. It belongs to the verifier, not to a thread, so a region opened on one thread is
    // seen from the others.
    ++noAllocationDepth_;
}
void Verifier::endNoAllocation() {
    if (noAllocationDepth_.load() > 0) --noAllocationDepth_;
}
bool Verifier::inNoAllocationRegion() const {
    return noAllocationDepth_.load() > 0;
}

NoAllocationRegion::NoAllocationRegion(std::string_view why) {
    if (Machine* m = Machine::currentOrNull()) m->verifier().beginNoAllocation(why);
}
NoAllocationRegion::~NoAllocationRegion() {
    if (Machine* m = Machine::currentOrNull()) m->verifier().endNoAllocation();
}

void Verifier::setPoolInspector(PoolInspector inspector) {
    std::lock_guard g(lock_);
    poolInspector_ = std::move(inspector);
}

void Verifier::requirePoolEmpty(ULONG tag, std::string_view owner) {
    PoolInspector inspect;
    {
        std::lock_guard g(lock_);
        // The inspector is copied and called without lock_, since report() below takes that lock
        // to record the leak.
        inspect = poolInspector_;
    }
    if (!inspect) return;
    // An empty text means nothing is outstanding under the tag; any other text becomes the
    // violation's description.
    std::string objects = inspect(tag);
    if (!objects.empty()) report(Rule::PoolLeak, owner, objects);
}

void Verifier::requirePoolEmptyAtTeardown(ULONG tag, std::string_view owner) {
    std::lock_guard g(lock_);
    teardownPoolOwners_.emplace_back(tag, std::string(owner));
}

void Verifier::runTeardownChecks() {
    std::vector<std::pair<ULONG, std::string>> owners;
    {
        std::lock_guard g(lock_);
        // Works on a copy because requirePoolEmpty() takes lock_ for each owner. The list itself
        // is kept, so a second run checks the same owners again.
        owners = teardownPoolOwners_;
    }
    for (const auto& [tag, owner] : owners) requirePoolEmpty(tag, owner);
}

namespace detail {
std::atomic<uint64_t> g_lookups{0};
}  // namespace detail

namespace {
using detail::orderLookup;

size_t edgeSlot(uint64_t edge, size_t slots) {
    // The multiplication mixes both class ids into the high bits, of which the shift keeps the top
    // 24. The mask is a valid remainder only when slots is a power of two.
    return size_t((edge * 0x9E3779B97F4A7C15ull) >> 40) & (slots - 1);
}
}  // namespace

// The cache starts zeroed, and zero can't pass for a known edge: it would mean class 0 taken under
// class 0, and noteLockOrder() skips equal classes before it looks at the cache.
Verifier::Verifier() : edgeCache_(std::make_unique<std::atomic<uint64_t>[]>(kEdgeCacheSlots)) {
    objectTables_.push_back(std::make_unique<ObjectTable>(10));
    objectTable_.store(objectTables_.back().get(), std::memory_order_release);
}

Verifier::~Verifier() = default;

Verifier::ObjectSlot* Verifier::findObject(const void* object) const {
    ObjectTable* t = objectTable_.load(std::memory_order_acquire);
    auto key = reinterpret_cast<uintptr_t>(object);
    // Key 0 marks a free slot in the table, so the null pointer has a slot of its own, whose key
    // only tells whether it is in use.
    if (key == 0) return t->nullSlot.key.load(std::memory_order_acquire) != 0 ? &t->nullSlot : nullptr;
    // Linear probing without a lock. It ends because setObject() keeps at least half of the slots
    // free and never empties a used one, so a free slot proves the object absent.
    for (size_t i = t->home(key);; i = (i + 1) & t->mask) {
        uintptr_t k = t->slots[i].key.load(std::memory_order_acquire);
        if (k == key) return &t->slots[i];
        if (k == 0) return nullptr;
    }
}

uint32_t Verifier::internType(std::string_view type) {
    // Searched from the newest type back; the index stays valid because types are only appended.
    // The caller must hold objectsLock_.
    for (size_t i = objectTypes_.size(); i-- > 0;)
        if (objectTypes_[i] == type) return uint32_t(i);
    objectTypes_.emplace_back(type);
    return uint32_t(objectTypes_.size() - 1);
}

// Writers hold objectsLock_; readers see either the state before or after each store.
void Verifier::setObject(const void* object, bool live, std::string_view type, bool keepType) {
    std::lock_guard g(objectsLock_);
    ObjectTable* t = objectTable_.load(std::memory_order_relaxed);
    auto key = reinterpret_cast<uintptr_t>(object);
    ObjectSlot* slot = findObject(object);
    if (slot != nullptr) {
        uint32_t value = slot->value.load(std::memory_order_relaxed);
        uint32_t typeIndex = keepType ? value >> 1 : internType(type);
        // Bit 0 is the live flag and the bits above it the type index: type 3 is 7 while live and
        // 6 once retired. A single store changes both, so a reader never sees a mix of old and
        // new.
        slot->value.store(typeIndex << 1 | uint32_t(live), std::memory_order_release);
        return;
    }
    uint32_t value = internType(type) << 1 | uint32_t(live);
    if (key == 0) {
        t->nullSlot.value.store(value, std::memory_order_relaxed);
        t->nullSlot.key.store(1, std::memory_order_release);
        return;
    }
    // Grows before the table would be more than half full: with 16 slots the 8th object still fits
    // (2 * 8 = 16), while the 9th (18) forces a larger table.
    if (2 * (t->used + 1) > t->slots.size()) {
        auto grown = std::make_unique<ObjectTable>(t->bits + 1);
        for (const ObjectSlot& s : t->slots) {
            uintptr_t k = s.key.load(std::memory_order_relaxed);
            if (k == 0) continue;
            size_t i = grown->home(k);
            while (grown->slots[i].key.load(std::memory_order_relaxed) != 0) i = (i + 1) & grown->mask;
            grown->slots[i].value.store(s.value.load(std::memory_order_relaxed), std::memory_order_relaxed);
            grown->slots[i].key.store(k, std::memory_order_relaxed);
        }
        grown->nullSlot.value.store(t->nullSlot.value.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
        grown->nullSlot.key.store(t->nullSlot.key.load(std::memory_order_relaxed), std::memory_order_relaxed);
        grown->used = t->used;
        t = grown.get();
        objectTables_.push_back(std::move(grown));
        // Published only when completely filled. The old table stays in objectTables_, because a
        // reader without the lock may still be probing it.
        objectTable_.store(t, std::memory_order_release);
    }
    size_t i = t->home(key);
    while (t->slots[i].key.load(std::memory_order_relaxed) != 0) i = (i + 1) & t->mask;
    t->slots[i].value.store(value, std::memory_order_relaxed);
    // The key goes last, with release order: a reader that finds the key is then sure to see the
    // value stored before it.
    t->slots[i].key.store(key, std::memory_order_release);
    ++t->used;
}

void Verifier::trackObject(const void* object, std::string_view type) {
    setObject(object, true, type, false);
}

void Verifier::retireObject(const void* object) {
    // A known object keeps its type for later reports; one never tracked is entered as already
    // retired, under the type "object".
    setObject(object, false, "object", true);
}

Verifier::ObjectState Verifier::objectState(const void* object) const {
    orderLookup();
    const ObjectSlot* slot = findObject(object);
    if (slot == nullptr) return ObjectState::Unknown;
    return (slot->value.load(std::memory_order_acquire) & 1) != 0 ? ObjectState::Live : ObjectState::Retired;
}

bool Verifier::checkObject(const void* object, std::string_view place) {
    orderLookup();
    const ObjectSlot* slot = findObject(object);
    // An object that was never tracked passes; only one known to be retired is reported.
    if (slot == nullptr) return true;
    uint32_t value = slot->value.load(std::memory_order_acquire);
    if ((value & 1) != 0) return true;
    std::string type;
    {
        // internType() may reallocate the vector meanwhile, so the name is copied under the lock,
        // which is dropped again before report().
        std::lock_guard g(objectsLock_);
        type = objectTypes_[value >> 1];
    }
    char address[32];
    std::snprintf(address, sizeof address, "%p", object);
    report(Rule::UseAfterLastReference, place, type + " at " + address);
    return false;
}

void Verifier::noteLockOrder(const uint32_t* held, size_t heldCount, uint32_t taking,
                             std::string_view place) {
    if (!enabled_) return;
    bool known = true;
    for (size_t i = 0; i < heldCount && known; ++i) {
        uint64_t edge = uint64_t(held[i]) << 32 | taking;
        // Fast path without lock_: it succeeds only if the edge from each held class is cached.
        // Holding 3 and taking 5 gives the edge 0x0000000300000005. Edges that share a slot
        // overwrite each other, which costs a slower lookup but no wrong answer, as the whole edge
        // is compared.
        known = held[i] == taking ||
                edgeCache_[edgeSlot(edge, kEdgeCacheSlots)].load(std::memory_order_relaxed) == edge;
    }
    if (known) {
        orderLookup();
        return;
    }
    // Collected here and reported after lock_ is released, since report() takes it again.
    std::vector<std::pair<uint32_t, uint32_t>> inversions;
    {
        std::lock_guard g(lock_);
        for (size_t i = 0; i < heldCount; ++i) {
            uint32_t before = held[i];
            // Two locks of one class have no order between them in this graph, so the pair is
            // skipped.
            if (before == taking) continue;
            uint64_t edge = uint64_t(before) << 32 | taking;
            if (orderEdges_.count(edge)) {
                edgeCache_[edgeSlot(edge, kEdgeCacheSlots)].store(edge, std::memory_order_relaxed);
                continue;
            }
            // A path taking -> ... -> before means the new edge closes a cycle.
            std::vector<uint32_t> stack{taking};
            std::unordered_set<uint32_t> seen{taking};
            bool cycle = false;
            // Depth-first search. With A -> B and B -> C recorded, taking A while holding C starts
            // at A, reaches B and then finds C, which is before: an inversion. seen keeps a class
            // reached by several paths from being searched twice.
            while (!stack.empty() && !cycle) {
                uint32_t n = stack.back();
                stack.pop_back();
                auto it = orderAfter_.find(n);
                if (it == orderAfter_.end()) continue;
                for (uint32_t next : it->second) {
                    if (next == before) {
                        cycle = true;
                        break;
                    }
                    if (seen.insert(next).second) stack.push_back(next);
                }
            }
            if (cycle) {
                // Neither recorded nor cached, so the same inversion is found again the next time
                // it happens.
                inversions.emplace_back(before, taking);
                continue;  // the graph stays acyclic: the inverted edge is not recorded
            }
            orderEdges_.insert(edge);
            orderAfter_[before].push_back(taking);
            edgeCache_[edgeSlot(edge, kEdgeCacheSlots)].store(edge, std::memory_order_relaxed);
        }
    }
    for (const auto& [before, taking2] : inversions)
        report(Rule::LockOrderInversion, place,
               "taking \"" + lockClassName(taking2) + "\" while holding \"" + lockClassName(before) +
                   "\"; the opposite order was seen before");
}

}  // namespace kmachine
