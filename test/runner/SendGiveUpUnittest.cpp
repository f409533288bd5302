// The give-up age every sender asks: its two boundaries at, just under and just over the
// setting, a setting of 0 or below, and a clock that went back.
#include "runner/SendGiveUp.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>

#include <chrono>

#include "runner/FlusherRunner.h"

namespace ferrow {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(SendGiveUpTest, BoundariesAroundTheSetting) {
    struct Row {
        const char* name;
        int32_t setting;
        nanoseconds age;
        bool reached;
        bool passed;
    };
    const Row rows[] = {
        {"a second under the default", 21600, seconds(21599), false, false},
        {"a nanosecond under", 21600, seconds(21600) - nanoseconds(1), false, false},
        {"at the age", 21600, seconds(21600), true, false},
        {"a nanosecond over", 21600, seconds(21600) + nanoseconds(1), true, true},
        {"a second over", 21600, seconds(21601), true, true},
        {"a setting changed while running", 5, seconds(6), true, true},
        {"setting 0, a send just failed", 0, seconds(0), true, false},
        {"setting 0, the clock went back", 0, seconds(-1), false, false},
        {"a negative setting", -1, seconds(0), true, true},
    };
    gflags::FlagSaver saver;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FLAGS_discard_send_fail_interval = row.setting;
        EXPECT_EQ(SendGiveUp::Age(), seconds(row.setting));
        EXPECT_EQ(SendGiveUp::Reached(row.age), row.reached);
        EXPECT_EQ(SendGiveUp::Passed(row.age), row.passed);
    }
}

} // namespace
} // namespace ferrow
