/*
 * Pins the text form of two key helpers: a random UUID written as 32 hex digits, and a hash key
 * whose leading bits are overwritten with a slot number. Eight UUIDs are checked for alphabet,
 * fixed digits and repeats; the range keys are compared with worked results.
 */
#include "common/HashKeyUtil.h"

#include <gtest/gtest.h>

#include <set>

namespace ferrow {

TEST(HashKeyUtilTest, UUIDWithoutDashIsRandomUpperHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        std::string id = CalculateUUIDWithoutDash();
        ASSERT_EQ(32U, id.size());
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789ABCDEF")) << id;
        EXPECT_EQ('4', id[12]) << "version digit of " << id;
        EXPECT_NE(std::string::npos, std::string("89AB").find(id[16])) << "variant digit of " << id;
        seen.insert(id);
    }
    EXPECT_EQ(8U, seen.size());
}

// The slot fills as many leading bits as count - 1 needs, at least one. 512 slots take nine bits,
// so slot 5 is 000000101: digits 0 and 2, then a 1 on top of the third digit, whose low three bits
// stay, giving F from F and 8 from 0. A partly covered digit is rewritten in upper case.
TEST(HashKeyUtilTest, RangeHashKeyReplacesLeadingBits) {
    const std::string ones(32, 'F');
    const std::string zeros(32, '0');
    struct Case {
        const char* name;
        std::string key;
        uint64_t slot;
        uint64_t count;
        std::string expected;
    } cases[] = {
        {"512 slots, slot 5, key of F", ones, 5, 512, "02F" + std::string(29, 'F')},
        {"512 slots, slot 5, key of 0", zeros, 5, 512, "028" + std::string(29, '0')},
        {"one slot keeps the low three bits", ones, 0, 1, "7" + std::string(31, 'F')},
        {"two slots, slot 1", zeros, 1, 2, "8" + std::string(31, '0')},
        {"three slots take two bits", ones, 2, 3, "B" + std::string(31, 'F')},
        {"256 slots fill two whole digits", zeros, 0xAB, 256, "AB" + std::string(30, '0')},
        {"bits above the slot count are dropped", zeros, 512 + 5, 512, "028" + std::string(29, '0')},
        {"lower-case digits after the field stay", "ffffabcd", 0, 16, "0fffabcd"},
        {"lower-case digit partly covered", "fff", 5, 512, "02F"},
        {"every bit of a 64-bit count", ones, 0x0123456789ABCDEFULL, ~0ULL,
         "0123456789ABCDEF" + std::string(16, 'F')},
        {"count 0 behaves as 1", ones, 0, 0, "7" + std::string(31, 'F')},
        {"short key is written only as far as it reaches", "F", 5, 512, "0"},
        {"empty key", "", 5, 512, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, GenerateRangeHashKey(c.key, c.slot, c.count));
    }
}

} // namespace ferrow
