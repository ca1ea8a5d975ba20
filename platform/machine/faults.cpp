// Fault injection: per-site hit counting and failure rules, and the walk over a scenario's
// failure paths.
#include "control/faults.h"

#include <algorithm>

#include "control/machine.h"

namespace kmachine {

Faults::Faults() : cache_(std::make_unique<std::atomic<const CacheEntry*>[]>(kCacheSlots)) {}

Faults::~Faults() = default;

// Callers hold lock_. A site is made on its first mention and is never erased afterwards: cache
// entries and Site::name point into the map, so clear and restore only reset a site in place.
Faults::Site& Faults::siteNamed(std::string_view site) {
    auto it = sites_.find(site);
    if (it == sites_.end()) {
        it = sites_.try_emplace(std::string(site)).first;
        it->second.name = &it->first;
    }
    return it->second;
}

namespace {
// Hashes the address of the name, not its characters. The mask works only if slots is a power of
// two: with 8 slots it is 7 and keeps the low three bits of the shifted product.
size_t cacheSlot(const char* data, size_t slots) {
    return size_t((uint64_t(reinterpret_cast<uintptr_t>(data)) * 0x9E3779B97F4A7C15ull) >> 32) & (slots - 1);
}
}  // namespace

// Entries are placed once and never replaced (two sites whose names share a slot would otherwise
// evict each other on every hit); a name is looked for in the few slots after its own.
constexpr size_t kCacheProbes = 8;

// Takes no lock. An empty slot ends the search, because remember fills the first empty one it
// meets and none is emptied again.
Faults::Site* Faults::cached(std::string_view site) const {
    size_t home = cacheSlot(site.data(), kCacheSlots);
    for (size_t i = 0; i < kCacheProbes; ++i) {
        const CacheEntry* e = cache_[(home + i) & (kCacheSlots - 1)].load(std::memory_order_acquire);
        if (e == nullptr) return nullptr;
        // The address alone does not settle it: the same memory may hold another name later, or a
        // view of another length may start there.
        if (e->data == site.data() && *e->site->name == site) return e->site;
    }
    return nullptr;
}

// Runs under lock_, so there is one writer at a time. When the cache or all the probed slots are
// full, the site stays uncached and its hits keep taking the locked path.
void Faults::remember(std::string_view site, Site& s) {
    if (cacheEntries_.size() >= kCacheEntries) return;
    size_t home = cacheSlot(site.data(), kCacheSlots);
    for (size_t i = 0; i < kCacheProbes; ++i) {
        std::atomic<const CacheEntry*>& slot = cache_[(home + i) & (kCacheSlots - 1)];
        const CacheEntry* e = slot.load(std::memory_order_relaxed);
        if (e != nullptr) {
            if (e->data == site.data() && e->site == &s) return;
            continue;
        }
        cacheEntries_.push_back(std::make_unique<CacheEntry>(CacheEntry{site.data(), &s}));
        // The release store comes last, so a reader that sees the pointer also sees a filled
        // entry.
        slot.store(cacheEntries_.back().get(), std::memory_order_release);
        return;
    }
}

// Arming comes before the hit count is read, and a hit counts before it looks at armed_: either
// the rule's count includes the hit or the hit sees the rule (and waits for the lock to judge it).
void Faults::addRule(std::string_view site, Rule rule) {
    std::lock_guard g(lock_);
    armed_.fetch_add(1);
    Site& s = siteNamed(site);
    // Turns "nth from now" into an absolute hit number: after 5 hits, nth 2 becomes 7.
    if (rule.nth) rule.nth = s.hits.load() + *rule.nth;
    s.rules.push_back(std::move(rule));
}

void Faults::failNth(std::string_view site, uint64_t n) {
    Rule r;
    r.nth = std::max<uint64_t>(n, 1);
    r.remaining = 1;
    addRule(site, std::move(r));
}

// With maxFailures 0 the rule never fires, and the next judge of the site drops it.
void Faults::failWhen(std::string_view site, Predicate match, uint64_t maxFailures) {
    Rule r;
    r.match = std::move(match);
    r.remaining = maxFailures;
    addRule(site, std::move(r));
}

Faults::Predicate Faults::tagAndSize(ULONG tag, size_t minSize, size_t maxSize) {
    return [=](const FaultPoint& p) { return p.tag == tag && p.size >= minSize && p.size <= maxSize; };
}

void Faults::clear(std::string_view site) {
    std::lock_guard g(lock_);
    if (auto it = sites_.find(site); it != sites_.end()) {
        // armed_ is the number of rules over all sites, so it must fall by the size read before
        // the clear. Hit counts stay.
        armed_.fetch_sub(it->second.rules.size());
        it->second.rules.clear();
    }
}

void Faults::clearAll() {
    std::lock_guard g(lock_);
    for (auto& [name, s] : sites_) {
        armed_.fetch_sub(s.rules.size());
        s.rules.clear();
    }
}

std::vector<Faults::Counts> Faults::counts() const {
    std::lock_guard g(lock_);
    std::vector<Counts> out;
    for (const auto& [name, s] : sites_) out.push_back({name, s.hits.load(), s.injected});
    std::sort(out.begin(), out.end(), [](const Counts& a, const Counts& b) { return a.site < b.site; });
    return out;
}

// Drops the rules of every site too; a site missing from counts goes back to zero.
void Faults::restore(const std::vector<Counts>& counts) {
    std::lock_guard g(lock_);
    for (auto& [name, s] : sites_) {
        armed_.fetch_sub(s.rules.size());
        s.rules.clear();
        s.hits = 0;
        s.injected = 0;
    }
    for (const Counts& c : counts) {
        Site& s = siteNamed(c.site);
        s.hits = c.hits;
        s.injected = c.injected;
    }
}

// Needs lock_. Each matching rule uses up one failure, but the hit counts as one injection: if an
// nth rule for hit 3 and a predicate with 2 left both match, the first goes, the second keeps 1,
// and injected rises by 1.
bool Faults::judge(Site& s, uint64_t hit, const FaultPoint& point) {
    bool fail = false;
    for (Rule& r : s.rules) {
        if (r.remaining == 0) continue;
        bool matches = r.nth ? *r.nth == hit : (r.match && r.match(point));
        if (matches) {
            --r.remaining;
            fail = true;
        }
    }
    size_t before = s.rules.size();
    std::erase_if(s.rules, [](const Rule& r) { return r.remaining == 0; });
    armed_.fetch_sub(before - s.rules.size());
    if (fail) ++s.injected;
    return fail;
}

bool Faults::shouldFail(const FaultPoint& point) {
    if (Site* s = cached(point.site)) {
        uint64_t hit = s->hits.fetch_add(1) + 1;
        // armed_ covers all sites, so one rule anywhere sends every site's hits through the lock.
        if (armed_.load() == 0) return false;
        std::lock_guard g(lock_);
        return judge(*s, hit, point);
    }
    std::lock_guard g(lock_);
    Site& s = siteNamed(point.site);
    remember(point.site, s);
    uint64_t hit = s.hits.fetch_add(1) + 1;
    return judge(s, hit, point);
}

uint64_t Faults::hits(std::string_view site) const {
    std::lock_guard g(lock_);
    auto it = sites_.find(site);
    return it == sites_.end() ? 0 : it->second.hits.load();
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

// Fails the first hit, then the second, and so on, each in a new machine, until a run ends before
// reaching its nth hit. With 3 hits per run, check is called four times and the result is 3. A
// result equal to maxRuns means that no run without a failure was reached.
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
