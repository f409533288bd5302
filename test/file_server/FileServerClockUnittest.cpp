/*
 * Swaps the file server's clock and sleeper for fakes, checks unit conversion and sleep
 * forwarding, then uninstalls both.
 */
#include "file_server/FileServerClock.h"

#include <gtest/gtest.h>

#include <vector>

#include "test/support/FakeClock.h"

namespace ferrow {

TEST(FileServerClockTest, UnitsFollowTheInstalledSourceAndSleeper) {
    test::FakeClock clock(1700000000123456);
    SetFileServerClockForTest(clock.AsFunction());
    EXPECT_EQ(FileServerNowUs(), 1700000000123456);
    // Coarser units truncate: the trailing 456 microseconds are dropped, not rounded.
    EXPECT_EQ(FileServerNowMs(), 1700000000123);
    EXPECT_EQ(FileServerNowSec(), 1700000000);
    clock.Advance(1000000);
    EXPECT_EQ(FileServerNowSec(), 1700000001);

    std::vector<int64_t> slept;
    SetFileServerSleeperForTest([&](int64_t ms) { slept.push_back(ms); });
    FileServerSleepMs(250);
    // A zero sleep must still reach the sleeper.
    FileServerSleepMs(0);
    EXPECT_EQ(slept, (std::vector<int64_t>{250, 0}));

    SetFileServerClockForTest(nullptr);
    // The installed lambda refers to the local slept, so it must not outlast this test.
    SetFileServerSleeperForTest(nullptr);
    // Back on the system clock: well past the fake time's year.
    EXPECT_GT(FileServerNowSec(), 1700000001);
}

} // namespace ferrow
