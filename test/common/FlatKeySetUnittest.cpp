#include "common/FlatKeySet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace ferrow {
namespace {

// The set against std::set over long runs of inserts and erases: keys from a narrow
// range collide, wrap around the end of the array and are erased from the middle of
// their runs, and the key that marks an empty slot is a key like any other.
TEST(FlatKeySetTest, AnswersAsAnOrderedSetDoes) {
    struct Row {
        const char* name;
        int64_t low;
        int64_t high;
        size_t steps;
    };
    const Row rows[] = {
        {"a few keys around zero", -8, 8, 20000},
        {"thousands of keys, half erased again", 0, 4000, 200000},
        {"keys across the whole range", INT64_MIN, INT64_MAX, 50000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::mt19937_64 random(7);
        std::uniform_int_distribution<int64_t> keys(row.low, row.high);
        FlatKeySet set;
        std::set<int64_t> expected;
        for (size_t step = 0; step < row.steps; ++step) {
            const int64_t key = keys(random);
            switch (random() % 3) {
                case 0:
                    ASSERT_EQ(expected.insert(key).second, set.Insert(key)) << "insert " << key;
                    break;
                case 1:
                    ASSERT_EQ(expected.erase(key) == 1, set.Erase(key)) << "erase " << key;
                    break;
                default:
                    ASSERT_EQ(expected.count(key) == 1, set.Contains(key)) << "contains " << key;
            }
            ASSERT_EQ(expected.size(), set.Size());
        }
        for (const int64_t key : expected) {
            ASSERT_TRUE(set.Contains(key)) << key;
        }
        // Asked together, present and absent keys mixed, more of them than are fetched ahead.
        std::vector<int64_t> asked(expected.begin(), expected.end());
        for (size_t i = 0; i < 64; ++i) {
            asked.push_back(keys(random));
        }
        std::shuffle(asked.begin(), asked.end(), random);
        std::vector<uint8_t> found(asked.size(), 2);
        set.ContainsEach(asked, found);
        for (size_t i = 0; i < asked.size(); ++i) {
            ASSERT_EQ(expected.count(asked[i]) == 1 ? 1 : 0, found[i]) << asked[i];
        }
    }
}

} // namespace
} // namespace ferrow
