/*
 * Draws 100 identifiers and checks length, separators, upper-case hex digits, the version and that
 * none repeats.
 */
#include "common/UUIDUtil.h"

#include <gtest/gtest.h>

#include <set>

namespace ferrow {

TEST(UUIDUtilTest, TimeBasedUpperCaseForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = CalculateRandomUUID();
        // Stops the test on a wrong length, since the fixed index 14 below relies on it.
        ASSERT_EQ(36u, id.size());
        for (size_t pos = 0; pos < id.size(); ++pos) {
            // These positions split the text into groups of 8, 4, 4, 4 and 12.
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
                EXPECT_EQ('-', id[pos]) << id;
            } else {
                EXPECT_TRUE((id[pos] >= '0' && id[pos] <= '9') || (id[pos] >= 'A' && id[pos] <= 'F')) << id;
            }
        }
        EXPECT_EQ('1', id[14]) << id; // version digit
        seen.insert(id);
    }
    EXPECT_EQ(100u, seen.size());
}

} // namespace ferrow
