// Deterministic pseudo-random numbers of the machine (xoshiro256**, seeded by splitmix64), the same
// sequence on every platform for one seed. Not thread-safe; each owner keeps its own generator.
#include "control/machine.h"

namespace kmachine {

void Random::reseed(uint64_t seed) {
    uint64_t x = seed;
    for (auto& word : s_) {
        // splitmix64 spreads one seed over the four state words.
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
    }
}

uint64_t Random::next() {
    auto rotl = [](uint64_t v, int k) { return (v << k) | (v >> (64 - k)); };
    uint64_t result = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
}

int64_t Random::uniform(int64_t lo, int64_t hi) {
    if (hi <= lo) return lo;
    uint64_t range = uint64_t(hi) - uint64_t(lo) + 1;
    if (range == 0) return int64_t(next());
    // Rejection keeps the distribution exact and the sequence platform-independent.
    uint64_t limit = UINT64_MAX - UINT64_MAX % range;
    uint64_t v;
    do v = next();
    while (v >= limit);
    return int64_t(uint64_t(lo) + v % range);
}

bool Random::chance(uint64_t numerator, uint64_t denominator) {
    if (denominator == 0) return false;
    if (numerator >= denominator) return true;
    return uint64_t(uniform(0, int64_t(denominator - 1))) < numerator;
}

}  // namespace kmachine
