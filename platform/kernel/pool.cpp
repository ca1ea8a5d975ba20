// Kernel pool stand-in: tagged blocks on the process heap with per-tag accounting and misuse detection.
// Runs at any IRQL the caller is at; the machine's rules (poolrules.cpp) and the gate decide whether an
// allocation is allowed there.
#include "nt/pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "control/pool.h"
#include "poolrules.h"

namespace kpool {
namespace {

// A single block above this is refused like an exhausted pool; it also keeps absurd sizes (a
// negative length cast to SIZE_T, say) away from the heap, which would abort under the sanitizers.
constexpr size_t kMaxBlockBytes = size_t(256) << 20;
// Freed addresses remembered for double-free detection until reused or pushed out.
constexpr size_t kFreedMemory = 65536;
constexpr size_t kErrorMemory = 4096;
// New blocks are filled with this so that code relying on cleared memory shows itself.
constexpr int kFreshFill = 0xBA;

struct TagState {
    Usage usage;
    Counters counters;
};

struct Freed {
    Block block;
    uint64_t generation = 0;  // which free of this address the entry stands for
};

struct State {
    std::mutex lock;
    std::unordered_map<const void*, Block> live;   // guarded by lock
    std::unordered_map<const void*, Freed> freed;  // guarded by lock
    std::deque<std::pair<const void*, uint64_t>>
        freedOrder;                  // guarded by lock; (address, generation), oldest first
    uint64_t freeGeneration = 0;     // guarded by lock
    std::map<ULONG, TagState> tags;  // guarded by lock
    uint64_t sequence = 0;           // guarded by lock
    std::deque<Error> errors;        // guarded by lock
    Gate gate;                       // guarded by lock
    ErrorHook errorHook;             // guarded by lock
};

State& state() {
    static State* s = new State;  // never destroyed: drivers may free blocks from static destructors
    return *s;
}

void report(const Error& error) {
    machineReport(error);
    ErrorHook hook;
    {
        std::lock_guard g(state().lock);
        hook = state().errorHook;
    }
    if (hook)
        hook(error);
    else
        recordError(error);
}

}  // namespace

std::string tagText(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = char((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return s;
}

Usage outstanding(ULONG tag) {
    std::lock_guard g(state().lock);
    auto it = state().tags.find(tag);
    return it == state().tags.end() ? Usage{} : it->second.usage;
}

Usage outstandingTotal() {
    std::lock_guard g(state().lock);
    Usage total;
    for (const auto& [tag, t] : state().tags) {
        total.blocks += t.usage.blocks;
        total.bytes += t.usage.bytes;
    }
    return total;
}

Counters counters(ULONG tag) {
    std::lock_guard g(state().lock);
    auto it = state().tags.find(tag);
    return it == state().tags.end() ? Counters{} : it->second.counters;
}

void resetCounters() {
    std::lock_guard g(state().lock);
    for (auto& [tag, t] : state().tags) t.counters = {};
}

std::vector<Block> outstandingBlocks() {
    std::lock_guard g(state().lock);
    std::vector<Block> blocks;
    for (const auto& [address, b] : state().live) blocks.push_back(b);
    std::sort(blocks.begin(), blocks.end(),
              [](const Block& a, const Block& b) { return a.sequence < b.sequence; });
    return blocks;
}

const char* errorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::DoubleFree:
            return "double free";
        case ErrorKind::WrongTag:
            return "free with wrong tag";
        case ErrorKind::UnknownBlock:
            return "free of unknown block";
        case ErrorKind::NullPointer:
            return "free of null pointer";
    }
    return "?";
}

std::vector<Error> errors() {
    std::lock_guard g(state().lock);
    return {state().errors.begin(), state().errors.end()};
}

void clearErrors() {
    std::lock_guard g(state().lock);
    state().errors.clear();
}

void recordError(const Error& error) {
    std::lock_guard g(state().lock);
    if (state().errors.size() == kErrorMemory) state().errors.pop_front();
    state().errors.push_back(error);
}

Gate setGate(Gate gate) {
    std::lock_guard g(state().lock);
    std::swap(state().gate, gate);
    return gate;
}

ErrorHook setErrorHook(ErrorHook hook) {
    std::lock_guard g(state().lock);
    std::swap(state().errorHook, hook);
    return hook;
}

}  // namespace kpool

using namespace kpool;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    Gate gate;
    {
        std::lock_guard g(state().lock);
        gate = state().gate;
    }
    const Request request{PoolType, NumberOfBytes, Tag};
    bool allowed = NumberOfBytes <= kMaxBlockBytes && machineAllows(request) && (!gate || gate(request));
    void* p = allowed ? std::malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes) : nullptr;

    std::lock_guard g(state().lock);
    TagState& t = state().tags[Tag];
    if (!p) {
        ++t.counters.refusals;
        return nullptr;
    }
    std::memset(p, kFreshFill, NumberOfBytes);
    state().live[p] = Block{p, NumberOfBytes, Tag, PoolType, ++state().sequence};
    state().freed.erase(p);
    ++t.counters.allocations;
    ++t.usage.blocks;
    t.usage.bytes += NumberOfBytes;
    return p;
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    Error error{ErrorKind::UnknownBlock, P, Tag, 0, 0};
    {
        std::lock_guard g(state().lock);
        State& s = state();
        if (!P) {
            error.kind = ErrorKind::NullPointer;
        } else if (auto it = s.live.find(P); it != s.live.end()) {
            Block b = it->second;
            if (b.tag != Tag) {
                error = Error{ErrorKind::WrongTag, P, Tag, b.tag, b.bytes};
            } else {
                s.live.erase(it);
                TagState& t = s.tags[Tag];
                ++t.counters.frees;
                --t.usage.blocks;
                t.usage.bytes -= b.bytes;
                s.freed[P] = Freed{b, ++s.freeGeneration};
                s.freedOrder.emplace_back(P, s.freeGeneration);
                if (s.freedOrder.size() > kFreedMemory) {
                    auto [old, generation] = s.freedOrder.front();
                    s.freedOrder.pop_front();
                    // An address freed again since keeps its newer record.
                    auto f = s.freed.find(old);
                    if (f != s.freed.end() && f->second.generation == generation) s.freed.erase(f);
                }
                std::free(P);  // last: the address is only a key above
                return;
            }
        } else if (auto f = s.freed.find(P); f != s.freed.end()) {
            error = Error{ErrorKind::DoubleFree, P, Tag, f->second.block.tag, f->second.block.bytes};
        }
    }
    report(error);
}
