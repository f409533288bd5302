/*
 * Checks two ways of limiting bytes per second against a fake clock. A RateLimiter object admits
 * or refuses items within a calendar second, while FlowControlWithLimit sleeps inside the call and
 * keeps its window in two variables of the caller. Both compare the bytes counted so far before
 * the new ones are added, so a single item may go over the maximum.
 */
#include "collection_pipeline/limiter/RateLimiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>

#include "test/support/FakeWallClock.h"

namespace ferrow {
namespace {

using namespace std::chrono_literals;

// Microseconds since the epoch, the unit in which FlowControlWithLimit leaves its window start.
int64_t Micros(const test::FakeWallClock& clock) {
    return std::chrono::duration_cast<std::chrono::microseconds>(clock.Now().time_since_epoch()).count();
}

TEST(RateLimiterTest, BudgetPerCalendarSecond) {
    test::FakeWallClock clock;
    // At 900 ms into a second only 100 ms remain, so 99 ms more still belong to it and the next
    // millisecond does not. A window of one second from the first pop would still refuse there.
    clock.Advance(900ms);
    RateLimiter limiter(100, clock.AsClock());
    EXPECT_TRUE(limiter.IsValidToPop());
    limiter.PostPop(1000);
    EXPECT_FALSE(limiter.IsValidToPop()) << "the item may overrun the budget, the next waits";
    clock.Advance(99ms);
    EXPECT_FALSE(limiter.IsValidToPop());
    clock.Advance(1ms);
    EXPECT_TRUE(limiter.IsValidToPop()) << "a new calendar second starts at 0";
    limiter.PostPop(100);
    EXPECT_TRUE(limiter.IsValidToPop()) << "a count equal to the maximum still admits";
    limiter.PostPop(1);
    EXPECT_FALSE(limiter.IsValidToPop());
}

TEST(RateLimiterTest, FlowControlSleepsForTheRestOfAnOverfullWindow) {
    test::FakeWallClock clock;
    int64_t windowStart = 0;
    int64_t windowBytes = 0;
    auto call = [&](int32_t bytes) {
        RateLimiter::FlowControlWithLimit(bytes, windowStart, windowBytes, 1000, clock.AsClock(), clock.AsSleeper());
    };
    call(600);
    const int64_t start = Micros(clock);
    EXPECT_EQ(start, windowStart);
    EXPECT_EQ(600, windowBytes);
    clock.Advance(300ms);
    // 600 is within 1000 when this call begins, so it does not sleep although it brings the count
    // to 1200. The next call finds 1200 and pays for it: 400 ms have passed, which leaves 600 ms
    // to sleep.
    call(600);
    EXPECT_EQ(1200, windowBytes);
    EXPECT_EQ(start, windowStart);
    clock.Advance(100ms);
    call(600);
    ASSERT_EQ(1U, clock.Sleeps().size());
    EXPECT_EQ(600ms, clock.Sleeps()[0]) << "the rest of the one-second window";
    EXPECT_EQ(start + 1000000, windowStart) << "the window restarts when the sleep ends";
    EXPECT_EQ(600, windowBytes);

    // A clock set back restarts the window at once.
    clock.Advance(-10s);
    call(600);
    EXPECT_EQ(1U, clock.Sleeps().size());
    EXPECT_EQ(Micros(clock), windowStart);
    EXPECT_EQ(600, windowBytes);

    // A second later the window has passed: a new one without sleeping.
    clock.Advance(1s);
    call(700);
    EXPECT_EQ(1U, clock.Sleeps().size());
    EXPECT_EQ(700, windowBytes);
}

TEST(RateLimiterTest, FlowControlCountsNearTheThirtyTwoBitLimitWithoutWrapping) {
    test::FakeWallClock clock;
    int64_t windowStart = 0;
    int64_t windowBytes = 0;
    // Two calls make 4294967094 bytes. A 32-bit count would wrap to -202, look far below the
    // limit, and the third call would not sleep.
    const int32_t big = INT32_MAX - 100;
    for (int i = 0; i < 3; ++i) {
        RateLimiter::FlowControlWithLimit(big, windowStart, windowBytes, INT32_MAX - 10, clock.AsClock(), clock.AsSleeper());
    }
    EXPECT_EQ(1U, clock.Sleeps().size()) << "two windows' worth of bytes is over the limit";
}

} // namespace
} // namespace ferrow
