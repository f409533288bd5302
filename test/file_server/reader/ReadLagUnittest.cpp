/*
 * Feeds a ReadLag a series of block reads and checks which of them raise the alarm and what start
 * time is left, then checks the static skip test. A ReadLag carries its start time from call to
 * call, so a row's blocks go to one object in time order and the next row gets a new one.
 */
#include "file_server/reader/ReadLag.h"

#include <gtest/gtest.h>

#include <vector>

namespace ferrow::test {
namespace {

// Blocks read one after another, with an alert threshold of 100 bytes and an alarm
// duration of 60 seconds: when the alarm tells of the lag.
TEST(ReadLagTest, ALagIsToldOnceItLastedAWholeDuration) {
    struct Block {
        int64_t now;
        int64_t behind;
        bool readSomething;
        bool alarms;
    };
    struct Row {
        const char* name;
        std::vector<Block> blocks;
        int64_t since;
    };
    // Being 100 bytes behind is no lag, 101 is. A lag begun at 10 is 59 seconds old at 69 and
    // reaches the 60 at 70. An alarm moves the start to its own time, so the next one is due at
    // 130.
    const std::vector<Row> rows = {
        {"keeping up", {{10, 100, true, false}, {100, 0, true, false}}, 0},
        {"behind, not yet for a duration", {{10, 101, true, false}, {69, 5000, true, false}}, 10},
        {"behind for a duration", {{10, 101, true, false}, {70, 101, true, true}}, 70},
        {"behind for two durations: told again only after the second",
         {{10, 101, true, false}, {70, 101, true, true}, {129, 101, true, false}, {130, 101, true, true}},
         130},
        {"caught up between: the lag starts again",
         {{10, 101, true, false}, {40, 100, true, false}, {70, 101, true, false}, {129, 101, true, false}},
         70},
        {"a block that read nothing ends the lag", {{10, 101, true, false}, {70, 101, false, false}}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReadLag lag;
        for (const Block& block : row.blocks) {
            SCOPED_TRACE(block.now);
            EXPECT_EQ(block.alarms, lag.AlarmsAfter(block.now, block.behind, block.readSomething, 100, 60));
        }
        EXPECT_EQ(row.since, lag.Since());
    }
}

TEST(ReadLagTest, OnlyALagBeyondTheSkipThresholdIsLeftBehind) {
    // A threshold of 0 turns skipping off, even for a lag this large.
    EXPECT_FALSE(ReadLag::Skips(1 << 30, 0));
    EXPECT_FALSE(ReadLag::Skips(1000, 1000));
    EXPECT_TRUE(ReadLag::Skips(1001, 1000));
}

} // namespace
} // namespace ferrow::test
