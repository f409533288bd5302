#include "common/HashKeyUtil.h"

#include <uuid/uuid.h>

#include <bit>

#include "common/StringTools.h"

namespace ferrow {

namespace {
constexpr char kUpperHex[] = "0123456789ABCDEF";

// A key byte that is not a hex digit counts as 0.
uint32_t KeyNibble(char c) {
    const int value = HexDigitValue(c);
    return value < 0 ? 0U : static_cast<uint32_t>(value);
}
} // namespace

std::string CalculateUUIDWithoutDash() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    std::string out(32, '0');
    for (size_t i = 0; i < sizeof(uuid_t); ++i) {
        out[2 * i] = kUpperHex[uuid[i] >> 4];
        out[2 * i + 1] = kUpperHex[uuid[i] & 0x0F];
    }
    return out;
}

std::string GenerateRangeHashKey(const std::string& key, uint64_t slot, uint64_t slotCount) {
    // Bits needed for slots 0 .. slotCount - 1: 512 slots take 9, 3 take 2, 1 or 2 take 1.
    uint32_t bits = slotCount <= 2 ? 1U : static_cast<uint32_t>(std::bit_width(slotCount - 1));
    uint32_t digits = (bits + 3) / 4;
    uint64_t mask = bits >= 64 ? ~0ULL : ((1ULL << bits) - 1);
    // The slot's bits fill the top of a field of `digits` nibbles.
    uint64_t field = (slot & mask) << (4 * digits - bits);

    std::string out(key);
    for (uint32_t i = 0; i < digits && i < out.size(); ++i) {
        uint32_t nibble = static_cast<uint32_t>(field >> (4 * (digits - 1 - i))) & 0x0F;
        uint32_t covered = (i + 1 == digits && bits % 4 != 0) ? bits % 4 : 4;
        if (covered < 4) {
            uint32_t keepMask = (1U << (4 - covered)) - 1;
            nibble = (nibble & ~keepMask) | (KeyNibble(out[i]) & keepMask);
        }
        out[i] = kUpperHex[nibble];
    }
    return out;
}

} // namespace ferrow
