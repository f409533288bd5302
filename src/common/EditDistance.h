// How far a key is from a known one, for naming the key a misspelt one was meant to be.
#pragma once

#include <cstddef>
#include <string_view>

namespace ferrow {

// Single-character edits between `a` and `b` (insertion, deletion, substitution, swap of
// neighbours), letter case ignored.
size_t EditDistance(std::string_view a, std::string_view b);

// True when `key` is close enough to `known` to be a slip of it: at most a quarter of
// the key's length in edits, at least one, at most three.
bool IsSlipOf(std::string_view key, std::string_view known);
// The edits a key of `length` may be off by and still be a slip.
size_t AllowedSlip(size_t length);

} // namespace ferrow
