#include "file_server/reader/GrownRangeWait.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace ferrow::test {
namespace {

// What a read at a given second finds: a larger range short of its bytes, told to wait
// or read as it is, or the whole range there.
enum class Found { kShortWaits, kShortRead, kWhole };

// Reads one after another, as the block read asks: when a read waits, and when the wait
// it is in ends (-1: none).
TEST(GrownRangeWaitTest, AShortRangeWaitsThreeSecondsFromTheFirstShortRead) {
    using Reads = std::vector<std::pair<int64_t, Found>>;
    const struct {
        const char* name;
        Reads reads;
        int64_t endsAt;
    } rows[] = {
        {"short once: it waits", {{10, Found::kShortWaits}}, 13},
        {"short again within the wait: counted from the first",
         {{10, Found::kShortWaits}, {12, Found::kShortWaits}},
         13},
        {"short at the end of the wait: read", {{10, Found::kShortWaits}, {13, Found::kShortRead}}, -1},
        {"the bytes came: the wait is over", {{10, Found::kShortWaits}, {11, Found::kWhole}}, -1},
        {"short after a read: a new wait",
         {{10, Found::kShortWaits}, {11, Found::kWhole}, {20, Found::kShortWaits}},
         23},
        {"never short", {{10, Found::kWhole}}, -1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        GrownRangeWait wait;
        for (const auto& [now, found] : row.reads) {
            SCOPED_TRACE(now);
            if (found != Found::kWhole) {
                EXPECT_EQ(found == Found::kShortWaits, wait.Waits(now));
            }
            if (found != Found::kShortWaits) {
                wait.End();
            }
        }
        EXPECT_EQ(row.endsAt >= 0, wait.IsWaiting());
        if (row.endsAt >= 0) {
            EXPECT_EQ(row.endsAt, wait.EndsAt());
        }
    }
}

} // namespace
} // namespace ferrow::test
