#include "prometheus/schedulers/BaseScheduler.h"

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
    const int64_t step = mInterval * kNanosPerSecond;
    ++mExecCount;
    int64_t t = mFirstExecTime + mExecCount * step;
    // The latest execution has just run: a grid point at its very time is its own.
    // An interval of 0 would never pass the latest time.
    while (step > 0 && t <= mLatestExecTime) {
        ++mExecCount;
        t = mFirstExecTime + mExecCount * step;
    }
    mLatestExecTime = t;
    mLatestScrapeTime = mFirstScrapeTime + mExecCount * step;
}

void BaseScheduler::DelayExecTime(uint64_t seconds) {
    const int64_t delta = static_cast<int64_t>(seconds) * kNanosPerSecond;
    mLatestExecTime += delta;
    mLatestScrapeTime += delta;
}

bool BaseScheduler::IsCancelled() const {
    std::shared_lock<ReadWriteLock> lock(mLock);
    return !mValidState;
}

} // namespace ferrow
