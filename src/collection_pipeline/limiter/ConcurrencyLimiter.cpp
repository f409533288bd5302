/*
 * Adapts a limit on sends in flight to how they end. IsValidToPop compares the atomic count with
 * the cap, PostPop raises the count and OnSendDone lowers it. Outcomes take a separate path:
 * OnSuccess and OnFail feed one shared window, and the outcome that closes it moves the cap by at
 * most one step. Neither path calls the other, so the end of a send and its outcome have to be
 * reported separately.
 */
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"

#include <algorithm>

#include "logger/Logger.h"

namespace ferrow {

// Members initialise in declaration order, so the maximum is settled from the raw arguments before
// the cap copies it: a maximum of 5 with a minimum of 8 makes all three 8.
ConcurrencyLimiter::ConcurrencyLimiter(const std::string& description,
                                       uint32_t maxConcurrency,
                                       uint32_t minConcurrency,
                                       double fastFallBackRatio,
                                       double slowFallBackRatio)
    : mDescription(description),
      mMaxConcurrency(std::max(maxConcurrency, std::max(minConcurrency, 1U))),
      mMinConcurrency(std::max(minConcurrency, 1U)),
      mCurrentConcurrency(mMaxConcurrency),
      mFastFallBackRatio(fastFallBackRatio),
      mSlowFallBackRatio(slowFallBackRatio) {
}

// Reserves nothing; the slot is taken only by PostPop.
bool ConcurrencyLimiter::IsValidToPop() const {
    std::lock_guard<std::mutex> lock(mLimiterMux);
    return mCurrentConcurrency > mInSendingCount.load();
}

void ConcurrencyLimiter::PostPop() {
    mInSendingCount.fetch_add(1);
}

void ConcurrencyLimiter::OnSendDone() {
    uint32_t count = mInSendingCount.load();
    // A failed exchange reloads `count`, so the zero test runs again on the fresh value. A
    // decrement at 0 would wrap to 4294967295 and IsValidToPop would refuse further sends.
    do {
        if (count == 0) {
            LOG_ERROR(sLogger, ("concurrency limiter in sending count error", "done when 0")("type", mDescription));
            return;
        }
    } while (!mInSendingCount.compare_exchange_weak(count, count - 1));
}

void ConcurrencyLimiter::OnSuccess(std::chrono::system_clock::time_point time) {
    AdjustConcurrency(true, time);
}

void ConcurrencyLimiter::OnFail(std::chrono::system_clock::time_point time) {
    AdjustConcurrency(false, time);
}

uint32_t ConcurrencyLimiter::GetCurrentLimit() const {
    std::lock_guard<std::mutex> lock(mLimiterMux);
    return mCurrentConcurrency;
}

void ConcurrencyLimiter::SetCurrentLimit(uint32_t limit) {
    std::lock_guard<std::mutex> lock(mLimiterMux);
    mCurrentConcurrency = std::clamp(limit, mMinConcurrency, mMaxConcurrency);
}

void ConcurrencyLimiter::AdjustConcurrency(bool success, std::chrono::system_clock::time_point time) {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    uint32_t total = 0;
    uint32_t fail = 0;
    {
        std::lock_guard<std::mutex> lock(mStatisticsMux);
        ++mStatisticsTotal;
        if (!success) {
            ++mStatisticsFailTotal;
        }
        if (mLastStatisticsTime == 0) {
            mLastStatisticsTime = now;
        }
        if (mStatisticsTotal != kWindowResults && (now - mLastStatisticsTime) / 1000000000 <= kWindowSeconds) {
            return;
        }
        total = mStatisticsTotal;
        fail = mStatisticsFailTotal;
        LOG_DEBUG(sLogger,
                  ("AdjustConcurrency", mDescription)("mStatisticsFailTotal", fail)("mStatisticsTotal", total));
        // The next window begins at this outcome, not at the one that follows: after ten quiet
        // seconds a single failure closes its window alone, as 100 percent.
        mLastStatisticsTime = now;
        mStatisticsTotal = 0;
        mStatisticsFailTotal = 0;
    }
    // A window holds at most ten outcomes, so this is true only without failures. One in ten is 10
    // percent and changes nothing; four take the slow ratio, five the fast one.
    if (fail * 100 < total) {
        Increase();
        return;
    }
    const uint32_t percent = fail * 100 / total;
    if (percent <= kNoFallBackPercent) {
        return;
    }
    Decrease(percent > kFastFallBackPercent ? mFastFallBackRatio : mSlowFallBackRatio);
}

void ConcurrencyLimiter::Increase() {
    std::lock_guard<std::mutex> lock(mLimiterMux);
    if (mCurrentConcurrency == mMaxConcurrency) {
        return;
    }
    const uint32_t old = mCurrentConcurrency++;
    if (mCurrentConcurrency == mMaxConcurrency) {
        LOG_DEBUG(sLogger,
                  ("increase send concurrency to maximum, type", mDescription)("concurrency", mCurrentConcurrency));
    } else {
        LOG_DEBUG(sLogger,
                  ("increase send concurrency, type", mDescription)("from", old)("to", mCurrentConcurrency));
    }
}

void ConcurrencyLimiter::Decrease(double fallBackRatio) {
    std::lock_guard<std::mutex> lock(mLimiterMux);
    // The minimum is at least 1, so the cap never reaches 0.
    if (mCurrentConcurrency == mMinConcurrency) {
        return;
    }
    const uint32_t old = mCurrentConcurrency;
    // The cast truncates: 4 at a ratio of 0.8 becomes 3.
    mCurrentConcurrency = std::max(static_cast<uint32_t>(old * fallBackRatio), mMinConcurrency);
    LOG_DEBUG(sLogger, ("decrease send concurrency, type", mDescription)("from", old)("to", mCurrentConcurrency));
}

} // namespace ferrow
