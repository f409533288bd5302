// Caps how many sends of one kind (a region, a project, a logstore) are in flight, and
// adapts the cap to recent outcomes: one step up after a window without failures, down
// by a ratio after too many. Shared by every sender queue that sends to that kind, so
// always held through a shared pointer. The in-flight count is a lone atomic; the cap
// and the outcome window each have a mutex of their own, never held together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ferrow {

class ConcurrencyLimiter {
public:
    // A minimum of 0 is taken as 1 and a maximum below the minimum as the minimum, so
    // the cap never stalls at 0 with no send left to raise it. The cap starts at the
    // maximum.
    ConcurrencyLimiter(const std::string& description,
                       uint32_t maxConcurrency,
                       uint32_t minConcurrency = 1,
                       double fastFallBackRatio = 0.5,
                       double slowFallBackRatio = 0.8);

    // True while fewer sends are in flight than the cap allows.
    bool IsValidToPop() const;
    // One more send in flight.
    void PostPop();
    // One send fewer in flight; at 0 the count stays 0 and the imbalance is logged.
    void OnSendDone();

    virtual ~ConcurrencyLimiter() = default;

    // One send outcome, handled at `time`. Virtual, so that a test can watch the
    // outcomes a sender reports.
    virtual void OnSuccess(std::chrono::system_clock::time_point time);
    virtual void OnFail(std::chrono::system_clock::time_point time);

    // Whether answers to the sends it limits come back without queueing: heard lately, in
    // this life or in the life before as it was told, and the cap at its maximum. A plain
    // limiter hears none.
    virtual bool AnswersUnqueued() const { return false; }

    uint32_t GetInSendingCount() const { return mInSendingCount.load(); }
    uint32_t GetCurrentLimit() const;
    uint32_t GetMaxConcurrency() const { return mMaxConcurrency; }
    uint32_t GetMinConcurrency() const { return mMinConcurrency; }

protected:
    // Sets the cap, held between the minimum and the maximum.
    void SetCurrentLimit(uint32_t limit);

private:
    // A window closes after this many outcomes, or on the first outcome more than
    // kWindowSeconds whole seconds after it began.
    static constexpr uint32_t kWindowResults = 10;
    static constexpr int64_t kWindowSeconds = 3;
    // Failure percentages up to this change nothing; above kFastFallBackPercent the fast
    // ratio applies.
    static constexpr uint32_t kNoFallBackPercent = 10;
    static constexpr uint32_t kFastFallBackPercent = 40;

    void AdjustConcurrency(bool success, std::chrono::system_clock::time_point time);
    void Increase();
    void Decrease(double fallBackRatio);

    std::string mDescription;
    std::atomic<uint32_t> mInSendingCount{0};
    uint32_t mMaxConcurrency;
    uint32_t mMinConcurrency;

    mutable std::mutex mLimiterMux;
    uint32_t mCurrentConcurrency;

    double mFastFallBackRatio;
    double mSlowFallBackRatio;

    std::mutex mStatisticsMux;
    // Nanoseconds since the epoch at which the window began; 0: not begun.
    int64_t mLastStatisticsTime = 0;
    uint32_t mStatisticsTotal = 0;
    uint32_t mStatisticsFailTotal = 0;
};

} // namespace ferrow
