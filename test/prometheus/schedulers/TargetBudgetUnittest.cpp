#include "prometheus/schedulers/TargetBudget.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace ferrow {

// The jobs' shares use the bound whole when they want more than it: what an even split
// leaves over goes to some of them, and a small want is met first.
TEST(TargetBudgetTest, SharesAddUpToTheBound) {
    struct Case {
        const char* name;
        size_t limit;
        std::vector<size_t> wants; // of the jobs, in the order of their keys
        std::vector<size_t> shares;
    } cases[] = {
        {"two jobs under an odd bound", 5, {20, 20}, {3, 2}},
        {"three jobs under the default bound", 10000, {10000, 10000, 10000}, {3334, 3333, 3333}},
        {"a small want met first, the rest split what is left", 8, {20, 1, 20}, {4, 1, 3}},
        {"wants within the bound", 10, {3, 4}, {3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TargetBudget budget([&c] { return c.limit; });
        // Keys in a fixed order: elements of one array.
        const char keys[4] = {};
        for (size_t i = 0; i < c.wants.size(); ++i) {
            budget.Want(&keys[i], c.wants[i]);
        }
        std::vector<size_t> shares;
        for (size_t i = 0; i < c.wants.size(); ++i) {
            shares.push_back(budget.Current(&keys[i]).share);
        }
        EXPECT_EQ(c.shares, shares);
        EXPECT_LE(std::accumulate(shares.begin(), shares.end(), size_t{0}), c.limit);
    }
}

} // namespace ferrow
