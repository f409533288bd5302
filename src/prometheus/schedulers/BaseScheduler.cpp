#include "prometheus/schedulers/BaseScheduler.h"

#include <algorithm>

#include "prometheus/PromClock.h"

namespace ferrow {

void BaseScheduler::Cancel() {
    std::lock_guard<ReadWriteLock> lock(mLock);
    mValidState = false;
}

void BaseScheduler::SetFirstExecTime(int64_t steadyNs, int64_t systemNs) {
    mFirstExecTime = steadyNs;
    mLatestExecTime = steadyNs;
    mFirstScrapeTime = systemNs;
    mLatestScrapeTime = systemNs;
}

void BaseScheduler::SetScheduleTime(int64_t steadyNs, int64_t systemNs) {
    mLatestExecTime = steadyNs;
    mLatestScrapeTime = systemNs;
}

void BaseScheduler::ExecDone() {
    const int64_t step = ScaleNs(mInterval, kNanosPerSecond);
    mExecCount = mExecCount < INT64_MAX ? mExecCount + 1 : INT64_MAX;
    int64_t t = AddNs(mFirstExecTime, ScaleNs(mExecCount, step));
    // The latest execution has just run: a grid point at its very time is its own.
    // An interval of 0 would never pass the latest time.
    if (step > 0 && t <= mLatestExecTime) {
        // The first grid point after it, without walking the points it skipped.
        const __int128 count = (static_cast<__int128>(mLatestExecTime) - mFirstExecTime) / step + 1;
        mExecCount = count > INT64_MAX ? INT64_MAX : static_cast<int64_t>(count);
        t = AddNs(mFirstExecTime, ScaleNs(mExecCount, step));
    }
    mLatestExecTime = t;
    mLatestScrapeTime = AddNs(mFirstScrapeTime, ScaleNs(mExecCount, step));
}

void BaseScheduler::DelayExecTime(uint64_t seconds) {
    const int64_t delta
        = ScaleNs(static_cast<int64_t>(std::min<uint64_t>(seconds, INT64_MAX)), kNanosPerSecond);
    mLatestExecTime = AddNs(mLatestExecTime, delta);
    mLatestScrapeTime = AddNs(mLatestScrapeTime, delta);
}

bool BaseScheduler::IsCancelled() const {
    std::shared_lock<ReadWriteLock> lock(mLock);
    return !mValidState;
}

} // namespace ferrow
