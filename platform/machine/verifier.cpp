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
    }
    return "?";
}

std::string Violation::text() const {
    return std::string(ruleName(rule)) + " at " + place + ": " + objects + " (t=" + std::to_string(time) +
           ", IRQL " + std::to_string(irql) + ")";
}

Verifier* activeVerifier() {
    Machine* m = Machine::currentOrNull();
    if (!m || !m->verifier().enabled()) return nullptr;
    return &m->verifier();
}

void verify(Rule rule, std::string_view place, std::string_view objects) {
    if (Verifier* v = activeVerifier()) v->report(rule, place, objects);
}

void Verifier::report(Rule rule, std::string_view place, std::string_view objects) {
    if (!enabled_) return;
    Machine* m = Machine::currentOrNull();
    Violation v{rule, std::string(place), std::string(objects), m ? m->now() : 0, currentIrql()};
    deliver(v);
}

void Verifier::deliver(const Violation& v) {
    Handler handler;
    {
        std::lock_guard g(lock_);
        violations_.push_back(v);
        if (capture_) {
            capture_->caught_.push_back(v);
            return;
        }
        handler = handler_;
    }
    if (handler) {
        handler(v);
        return;
    }
    std::fprintf(stderr, "verifier: %s\n", v.text().c_str());
    std::abort();
}

Verifier::Handler Verifier::setHandler(Handler handler) {
    std::lock_guard g(lock_);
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
        inspect = poolInspector_;
    }
    if (!inspect) return;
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
        owners = teardownPoolOwners_;
    }
    for (const auto& [tag, owner] : owners) requirePoolEmpty(tag, owner);
}

void Verifier::trackObject(const void* object, std::string_view type) {
    std::lock_guard g(lock_);
    objects_[object] = {true, std::string(type)};
}

void Verifier::retireObject(const void* object) {
    std::lock_guard g(lock_);
    auto it = objects_.find(object);
    if (it != objects_.end())
        it->second.first = false;
    else
        objects_[object] = {false, "object"};
}

Verifier::ObjectState Verifier::objectState(const void* object) const {
    std::lock_guard g(lock_);
    auto it = objects_.find(object);
    if (it == objects_.end()) return ObjectState::Unknown;
    return it->second.first ? ObjectState::Live : ObjectState::Retired;
}

bool Verifier::checkObject(const void* object, std::string_view place) {
    std::string type;
    {
        std::lock_guard g(lock_);
        auto it = objects_.find(object);
        if (it == objects_.end() || it->second.first) return true;
        type = it->second.second;
    }
    char address[32];
    std::snprintf(address, sizeof address, "%p", object);
    report(Rule::UseAfterLastReference, place, type + " at " + address);
    return false;
}

void Verifier::noteLockOrder(const uint32_t* held, size_t heldCount, uint32_t taking,
                             std::string_view place) {
    if (!enabled_) return;
    std::vector<std::pair<uint32_t, uint32_t>> inversions;
    {
        std::lock_guard g(lock_);
        for (size_t i = 0; i < heldCount; ++i) {
            uint32_t before = held[i];
            if (before == taking) continue;
            uint64_t edge = uint64_t(before) << 32 | taking;
            if (orderEdges_.count(edge)) continue;
            // A path taking -> ... -> before means the new edge closes a cycle.
            std::vector<uint32_t> stack{taking};
            std::unordered_set<uint32_t> seen{taking};
            bool cycle = false;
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
                inversions.emplace_back(before, taking);
                continue;  // the graph stays acyclic: the inverted edge is not recorded
            }
            orderEdges_.insert(edge);
            orderAfter_[before].push_back(taking);
        }
    }
    for (const auto& [before, taking2] : inversions)
        report(Rule::LockOrderInversion, place,
               "taking \"" + lockClassName(taking2) + "\" while holding \"" + lockClassName(before) +
                   "\"; the opposite order was seen before");
}

}  // namespace kmachine
