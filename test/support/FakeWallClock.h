// The wall clock and the sleeper that time-driven components take (common/WallClock.h),
// driven by one FakeClock that counts nanoseconds since the epoch. A sleep advances the
// clock by its duration and returns at once, so no test waits; the sleeps are recorded.
// Safe to use from several threads.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "common/WallClock.h"
#include "test/support/FakeClock.h"

namespace ferrow::test {

class FakeWallClock {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    using Duration = std::chrono::nanoseconds;

    // 2023-11-14 22:13:20 UTC by default: a whole second, far from the epoch.
    explicit FakeWallClock(TimePoint start = TimePoint(std::chrono::seconds(1700000000)))
        : mClock(std::chrono::duration_cast<Duration>(start.time_since_epoch()).count()) {}

    TimePoint Now() const {
        return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(mClock.Now())));
    }
    void Set(TimePoint now) { mClock.Set(std::chrono::duration_cast<Duration>(now.time_since_epoch()).count()); }
    void Advance(Duration delta) { mClock.Advance(delta.count()); }

    // Callables on this clock; the clock must outlive them.
    WallClock AsClock() const {
        return [this] { return Now(); };
    }
    Sleeper AsSleeper() {
        return [this](std::chrono::system_clock::duration duration) { Sleep(duration); };
    }

    // The durations slept so far, in order.
    std::vector<Duration> Sleeps() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSleeps;
    }

private:
    void Sleep(std::chrono::system_clock::duration duration) {
        const Duration slept = std::chrono::duration_cast<Duration>(duration);
        std::lock_guard<std::mutex> lock(mMutex);
        mSleeps.push_back(slept);
        mClock.Advance(slept.count());
    }

    FakeClock mClock;
    mutable std::mutex mMutex;
    std::vector<Duration> mSleeps;
};

} // namespace ferrow::test
