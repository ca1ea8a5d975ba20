// Deterministic fault injection: named fault sites ("pool", "io.mdl", "mm.map", "mm.probe", and the
// framework's and USB stack's own) fail their Nth hit or every hit matching a rule. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ntdef.h"

namespace kmachine {

class Machine;
struct Config;

// One hit of a fault site: what the site knows about the operation about to happen.
struct FaultPoint {
    std::string_view site;  // e.g. "pool", "wdf.request.create", "wdf.request.send"
    ULONG tag = 0;          // pool tag, where the site has one
    size_t size = 0;        // bytes, where the site has a size
    std::string_view what;  // free text the site adds (object kind, caller)
};

class Faults {
  public:
    Faults();
    ~Faults();
    Faults(const Faults&) = delete;
    Faults& operator=(const Faults&) = delete;

    using Predicate = std::function<bool(const FaultPoint&)>;

    // Fails the nth hit of site counted from this call (n >= 1), once.
    void failNth(std::string_view site, uint64_t n);
    // Fails every hit of site that matches, at most maxFailures times.
    void failWhen(std::string_view site, Predicate match, uint64_t maxFailures = UINT64_MAX);
    // Predicate: the tag matches and minSize <= size <= maxSize.
    static Predicate tagAndSize(ULONG tag, size_t minSize = 0, size_t maxSize = SIZE_MAX);
    // Removes every rule (of one site, or of all); counts stay.
    void clear(std::string_view site);
    void clearAll();

    // Called by a site before the operation: counts the hit and says whether to fail it.
    [[nodiscard]] bool shouldFail(const FaultPoint& point);

    [[nodiscard]] uint64_t hits(std::string_view site) const;
    [[nodiscard]] uint64_t injected(std::string_view site) const;
    // Sites hit so far, sorted, for tests that want to walk all of them.
    [[nodiscard]] std::vector<std::string> sites() const;

    // Every site's hit and injection counts, to put back later: a machine reused for many runs
    // (a fuzz target's) returns to the counts it had after its bring-up.
    struct Counts {
        std::string site;
        uint64_t hits = 0;
        uint64_t injected = 0;
        bool operator==(const Counts&) const = default;
    };
    [[nodiscard]] std::vector<Counts> counts() const;  // sorted by site
    // Removes every rule and sets every site's counts to those given (zero for a site not among
    // them).
    void restore(const std::vector<Counts>& counts);

  private:
    struct Rule {
        std::optional<uint64_t> nth;  // absolute hit number to fail
        Predicate match;
        uint64_t remaining = 0;
    };
    struct Site {
        const std::string* name = nullptr;  // the key of the site in sites_
        std::atomic<uint64_t> hits{0};      // counted without the lock while no rule is armed
        uint64_t injected = 0;
        std::vector<Rule> rules;
    };
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    // Sites are found by the address of their name as the caller passes it (a string literal,
    // nearly always) before the name itself is hashed; an entry is checked against the name.
    struct CacheEntry {
        const char* data;
        Site* site;
    };
    static constexpr size_t kCacheSlots = 256;
    static constexpr size_t kCacheEntries = 4096;  // entries made at most; later misses hash the name
    Site* cached(std::string_view site) const;
    Site& siteNamed(std::string_view site);                      // lock_ held
    void remember(std::string_view site, Site& s);               // lock_ held
    bool judge(Site& s, uint64_t hit, const FaultPoint& point);  // lock_ held
    void addRule(std::string_view site, Rule rule);
    mutable std::mutex lock_;
    std::unordered_map<std::string, Site, Hash, std::equal_to<>> sites_;  // guarded by lock_
    std::atomic<uint64_t> armed_{0};  // rules of every site; 0 lets a hit skip the lock
    std::unique_ptr<std::atomic<const CacheEntry*>[]> cache_;  // kCacheSlots, by address
    std::vector<std::unique_ptr<CacheEntry>> cacheEntries_;    // guarded by lock_
};

// Shorthand for sites: asks the current machine (false when there is none).
[[nodiscard]] bool injectFault(std::string_view site, ULONG tag = 0, size_t size = 0,
                               std::string_view what = {});

// Walks the failure paths of a scenario: for n = 1, 2, ... a fresh machine is built from config,
// the nth hit of site is made to fail, and scenario runs on it. check(n, status, machine) then
// judges the outcome (a clean error, nothing leaked) while the machine still exists. The walk ends
// with the first run in which the nth hit never came (the scenario needed fewer), or after
// maxRuns. Returns the number of runs in which a fault was injected.
struct WalkStep {
    uint64_t n = 0;
    NTSTATUS status = 0;  // what the scenario returned
    bool injected = false;
};
uint64_t walkFaults(std::string_view site, const Config& config,
                    const std::function<NTSTATUS(Machine&)>& scenario,
                    const std::function<void(const WalkStep&, Machine&)>& check, uint64_t maxRuns = 10'000);

}  // namespace kmachine
