// Hash keys of the exactly-once mode: a random base key per file and the range keys
// that spread its ranges over a fixed number of slots. Stateless and reentrant.
#pragma once

#include <cstdint>
#include <string>

namespace ferrow {

// A new random (version 4) UUID as 32 upper-case hexadecimal digits, without dashes.
std::string CalculateUUIDWithoutDash();

// Returns `key` with its leading bits replaced by the low bits of `slot`: as many bits
// as slots 0 .. slotCount - 1 need (at least 1), written from the top of the first
// digit. Digits after them, and the low bits of a partly covered last digit, keep
// the key's own. New digits are upper case; a key shorter than the field is only
// written as far as it reaches.
std::string GenerateRangeHashKey(const std::string& key, uint64_t slot, uint64_t slotCount);

} // namespace ferrow
