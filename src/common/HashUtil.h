// Non-cryptographic hash helpers shared across the agent.
#pragma once

#include <cstdint>

namespace ferrow {

// Folds `value` into `seed`: the 64-bit form of the classic hash_combine, used to
// build one hash from the standard string hashes of several fields.
inline void HashCombine(uint64_t& seed, uint64_t value) {
    uint64_t x = seed + 0x9e3779b9ULL + value;
    x ^= x >> 32;
    x *= 0x0e9846af9b1a615dULL;
    x ^= x >> 32;
    x *= 0x0e9846af9b1a615dULL;
    x ^= x >> 28;
    seed = x;
}

} // namespace ferrow
