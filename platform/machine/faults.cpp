// Fault injection: per-site hit counting and failure rules, and the walk over a scenario's
// failure paths.
#include "control/faults.h"

#include <algorithm>

#include "control/machine.h"

namespace kmachine {

void Faults::failNth(std::string_view site, uint64_t n) {
    std::lock_guard g(lock_);
    Site& s = sites_[std::string(site)];
    Rule r;
    r.nth = s.hits + std::max<uint64_t>(n, 1);
    r.remaining = 1;
    s.rules.push_back(std::move(r));
}

void Faults::failWhen(std::string_view site, Predicate match, uint64_t maxFailures) {
    std::lock_guard g(lock_);
    Rule r;
    r.match = std::move(match);
    r.remaining = maxFailures;
    sites_[std::string(site)].rules.push_back(std::move(r));
}

Faults::Predicate Faults::tagAndSize(ULONG tag, size_t minSize, size_t maxSize) {
    return [=](const FaultPoint& p) { return p.tag == tag && p.size >= minSize && p.size <= maxSize; };
}

void Faults::clear(std::string_view site) {
    std::lock_guard g(lock_);
    if (auto it = sites_.find(site); it != sites_.end()) it->second.rules.clear();
}

void Faults::clearAll() {
    std::lock_guard g(lock_);
    for (auto& [name, s] : sites_) s.rules.clear();
}

bool Faults::shouldFail(const FaultPoint& point) {
    std::lock_guard g(lock_);
    auto it = sites_.find(point.site);
    if (it == sites_.end()) it = sites_.emplace(std::string(point.site), Site{}).first;
    Site& s = it->second;
    uint64_t hit = ++s.hits;
    bool fail = false;
    for (Rule& r : s.rules) {
        if (r.remaining == 0) continue;
        bool matches = r.nth ? *r.nth == hit : (r.match && r.match(point));
        if (matches) {
            --r.remaining;
            fail = true;
        }
    }
    std::erase_if(s.rules, [](const Rule& r) { return r.remaining == 0; });
    if (fail) ++s.injected;
    return fail;
}

uint64_t Faults::hits(std::string_view site) const {
    std::lock_guard g(lock_);
    auto it = sites_.find(site);
    return it == sites_.end() ? 0 : it->second.hits;
}

uint64_t Faults::injected(std::string_view site) const {
    std::lock_guard g(lock_);
    auto it = sites_.find(site);
    return it == sites_.end() ? 0 : it->second.injected;
}

std::vector<std::string> Faults::sites() const {
    std::lock_guard g(lock_);
    std::vector<std::string> names;
    for (const auto& [name, s] : sites_) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

bool injectFault(std::string_view site, ULONG tag, size_t size, std::string_view what) {
    Machine* m = Machine::currentOrNull();
    return m && m->faults().shouldFail(FaultPoint{site, tag, size, what});
}

uint64_t walkFaults(std::string_view site, const Config& config,
                    const std::function<NTSTATUS(Machine&)>& scenario,
                    const std::function<void(const WalkStep&, Machine&)>& check, uint64_t maxRuns) {
    uint64_t injectedRuns = 0;
    for (uint64_t n = 1; n <= maxRuns; ++n) {
        Machine m(config);
        m.faults().failNth(site, n);
        WalkStep step;
        step.n = n;
        step.status = scenario(m);
        step.injected = m.faults().injected(site) > 0;
        check(step, m);
        if (!step.injected) break;
        ++injectedRuns;
    }
    return injectedRuns;
}

}  // namespace kmachine
