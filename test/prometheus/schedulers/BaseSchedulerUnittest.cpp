/*
 * Checks how BaseScheduler picks the next execution time, driving it by hand through ExecDone with
 * no timer or scrape involved. Execution times lie on a grid of first time plus count times
 * interval, kept in step on a steady and a wall clock. The tests cover the return to that grid,
 * times too large to represent, and cancellation.
 */
#include "prometheus/schedulers/BaseScheduler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "test/prometheus/ScrapeTestClock.h"

namespace ferrow {

namespace {

// Makes the base class usable in a test: ScheduleNext does nothing, so ExecDone has to be called
// explicitly, and SetCount places the scheduler at a later grid point without running the
// executions before it.
class GridScheduler : public BaseScheduler {
public:
    explicit GridScheduler(int64_t interval) { mInterval = interval; }
    void ScheduleNext() override {}
    void SetCount(int64_t count) { mExecCount = count; }
};

using test::kSecond;

// The two clocks start at different values, so a time taken from the wrong one shows up in the
// comparisons.
constexpr int64_t kFirst = 1000 * kSecond;
constexpr int64_t kFirstWall = 1700000000 * kSecond;

} // namespace

// The next time is the first grid point strictly after the current one, delay included. With count
// 2 the time is 20 s: a delay of 9 s gives 29 and leads to 30, a delay of 10 s gives 30 and leads
// to 40.
TEST(BaseSchedulerTest, ExecDoneReturnsToTheGrid) {
    struct Case {
        const char* name;
        int64_t count;
        int64_t delaySeconds; // DelayExecTime before ExecDone
        int64_t scheduleAt; // SetScheduleTime to first + this many seconds; -1: not used
        int64_t wantCount;
        int64_t wantOffsetSeconds;
    };
    const Case cases[] = {
        {"plain step", 0, 0, -1, 1, 10},
        {"count 3 delayed by 1 s: the next grid point", 3, 1, -1, 4, 40},
        {"set to first + 35 s at count 1: first + 40 s", 1, 0, 35, 4, 40},
        // The execution just made at that point is not made again at once.
        {"set onto a grid point: the one after it", 1, 0, 30, 4, 40},
        {"delayed by a whole interval: skipped points dropped", 2, 10, -1, 4, 40},
        {"delayed to just before a grid point: that point", 2, 9, -1, 3, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridScheduler scheduler(10);
        scheduler.SetFirstExecTime(kFirst, kFirstWall);
        scheduler.SetCount(c.count);
        // Keeps time and count in agreement, for example 30 s for count 3, as the starting point
        // for the row.
        scheduler.SetScheduleTime(kFirst + c.count * 10 * kSecond, kFirstWall + c.count * 10 * kSecond);
        if (c.scheduleAt >= 0) {
            // Moves the time but not the count, so ExecDone has to derive the count from the time:
            // 35 s at count 1 must end at count 4, not 2.
            scheduler.SetScheduleTime(kFirst + c.scheduleAt * kSecond, kFirstWall + c.scheduleAt * kSecond);
        }
        scheduler.DelayExecTime(c.delaySeconds);
        scheduler.ExecDone();
        EXPECT_EQ(c.wantCount, scheduler.GetExecCount());
        EXPECT_EQ(kFirst + c.wantOffsetSeconds * kSecond, scheduler.GetNextExecTime());
        EXPECT_EQ(kFirstWall + c.wantOffsetSeconds * kSecond, scheduler.GetLatestScrapeTime());
    }
}

// Times that do not fit are held at INT64_MAX. Wrapping would give a time in the past; a delay of
// 2^64 - 1 read as signed, for instance, is -1.
TEST(BaseSchedulerTest, TimesBeyondTheRangeOfTheClockNeverCome) {
    struct Case {
        const char* name;
        int64_t interval;
        uint64_t delaySeconds;
    };
    const Case cases[] = {
        {"an interval of 2^62 s", int64_t{1} << 62, 0},
        {"the largest interval", INT64_MAX, 0},
        {"a delay of 2^64 - 1 s", 10, UINT64_MAX},
        {"a delay past the end of the steady clock", 10, uint64_t{1} << 34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridScheduler scheduler(c.interval);
        scheduler.SetFirstExecTime(kFirst, kFirstWall);
        scheduler.DelayExecTime(c.delaySeconds);
        scheduler.ExecDone();
        EXPECT_EQ(INT64_MAX, scheduler.GetNextExecTime());
        EXPECT_EQ(INT64_MAX, scheduler.GetLatestScrapeTime());
        // A further step from the maximum must stay there and not overflow.
        scheduler.ExecDone();
        EXPECT_EQ(INT64_MAX, scheduler.GetNextExecTime());
    }
}

TEST(BaseSchedulerTest, CancelledStaysCancelled) {
    auto scheduler = std::make_shared<GridScheduler>(10);
    EXPECT_FALSE(scheduler->IsCancelled());
    bool ran = false;
    EXPECT_TRUE(scheduler->RunIfValid([&] { ran = true; }));
    EXPECT_TRUE(ran);
    scheduler->Cancel();
    EXPECT_TRUE(scheduler->IsCancelled());
    // Neither finishing an execution nor setting a new first time may revive a cancelled
    // scheduler.
    scheduler->ExecDone();
    scheduler->SetFirstExecTime(kFirst, kFirstWall);
    EXPECT_TRUE(scheduler->IsCancelled());
    // Still true from the first call, so it is reset to show that the callback is not run again.
    ran = false;
    EXPECT_FALSE(scheduler->RunIfValid([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

} // namespace ferrow
