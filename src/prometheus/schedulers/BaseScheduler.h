// The periodic scheduler under the target subscriber and the scrape scheduler: a
// fixed grid of execution times (first time + n × interval) on the steady clock, with
// the wall-clock time of the same points, a valid flag that Cancel clears for good,
// and the two futures through which the one execution in flight reports back. A
// scheduler owns no thread: its executions run on the timer and HTTP runner threads.
// Schedulers live in shared pointers; each future callback holds its scheduler.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/http/HttpResponse.h"
#include "monitor/ReadWriteLock.h"
#include "prometheus/schedulers/PromFuture.h"

namespace ferrow {

class EventPool;

using PromResponseFuture = PromFuture<HttpResponse&, uint64_t>;
using PromContextFuture = PromFuture<>;

class BaseScheduler : public std::enable_shared_from_this<BaseScheduler> {
public:
    BaseScheduler() = default;
    // Releases both futures without cancelling them.
    virtual ~BaseScheduler() = default;
    BaseScheduler(const BaseScheduler&) = delete;
    BaseScheduler& operator=(const BaseScheduler&) = delete;

    virtual void ScheduleNext() = 0;
    virtual void Cancel();

    // Times are nanoseconds: steady-clock points and system-clock points since the epoch.
    void SetFirstExecTime(int64_t steadyNs, int64_t systemNs);
    // Runs one execution off the grid; ExecDone returns to it.
    void SetScheduleTime(int64_t steadyNs, int64_t systemNs);
    int64_t GetNextExecTime() const { return mLatestExecTime; }
    // The first grid point after the latest execution time, at least one step on: an
    // execution postponed or moved onto a grid point is not followed by another at once,
    // stamped with the same scrape time.
    void ExecDone();
    void DelayExecTime(uint64_t seconds);
    bool IsCancelled() const;
    void SetEventPool(EventPool* pool) { mEventPool = pool; }

    // Runs `f` under the read lock when the scheduler is not cancelled, so that
    // nothing `f` does can happen after Cancel returned; false when cancelled.
    template <typename F>
    bool RunIfValid(F&& f) const {
        std::shared_lock<ReadWriteLock> lock(mLock);
        if (!mValidState) {
            return false;
        }
        f();
        return true;
    }

    int64_t GetExecCount() const { return mExecCount; }
    int64_t GetFirstExecTime() const { return mFirstExecTime; }
    int64_t GetLatestScrapeTime() const { return mLatestScrapeTime; }
    int64_t GetInterval() const { return mInterval; }

protected:
    int64_t mFirstScrapeTime = 0;
    int64_t mLatestScrapeTime = 0;
    int64_t mFirstExecTime = 0;
    int64_t mLatestExecTime = 0;
    int64_t mExecCount = 0;
    int64_t mInterval = 0; // seconds

    mutable ReadWriteLock mLock;
    bool mValidState = true; // guarded by mLock

    std::shared_ptr<PromResponseFuture> mFuture;
    std::shared_ptr<PromContextFuture> mIsContextValidFuture;

    EventPool* mEventPool = nullptr; // borrowed
};

} // namespace ferrow
