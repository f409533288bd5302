#include "common/HashUtil.h"

#include <gtest/gtest.h>

namespace ferrow {

TEST(HashUtilTest, HashCombineGoldenValues) {
    struct Case {
        const char* name;
        uint64_t seed;
        uint64_t value;
        uint64_t expected;
    } cases[] = {
        {"zero seed and value", 0, 0, 0xa55db391e20904c2ULL},
        {"small numbers", 1, 2, 0x7c42c69670f57a24ULL},
        {"sum wraps around", ~0ULL, ~0ULL, 0xbb7341d80d9f6d21ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t seed = c.seed;
        HashCombine(seed, c.value);
        EXPECT_EQ(c.expected, seed);
    }
    // Folding is order-sensitive: a chain is not a sum.
    uint64_t ab = 0;
    HashCombine(ab, 1);
    HashCombine(ab, 2);
    EXPECT_EQ(0x30b3fc98529bf99eULL, ab);
    uint64_t ba = 0;
    HashCombine(ba, 2);
    HashCombine(ba, 1);
    EXPECT_NE(ab, ba);
}

} // namespace ferrow
