// Keeps events that groups no longer need, so busy producers reuse them instead of
// allocating one per line or sample. A thread-local pool (no lock) serves every
// pooled creation and give-back that names no pool; a shared pool (locking) serves
// one taking thread and any number of returning threads, which only touch a
// standby list swapped in when the active list runs dry. `CheckGC` frees what
// stayed idle for a whole `event_pool_gc_interval_sec`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gflags/gflags_declare.h>

#include "models/PipelineEvent.h"
#include "models/PipelineEventPtr.h"

DECLARE_int32(event_pool_gc_interval_sec);

namespace ferrow {

class LogEvent;
class MetricEvent;
class RawEvent;
class SpanEvent;

class EventPool {
public:
    // Seconds since the epoch; the wall clock unless a test injects its own.
    using Clock = std::function<int64_t()>;

    explicit EventPool(bool enableLock = true, Clock clock = nullptr);
    ~EventPool();
    EventPool(const EventPool&) = delete;
    EventPool& operator=(const EventPool&) = delete;

    // A pooled event attached to `group`, or a new one when none is free.
    std::unique_ptr<LogEvent> AcquireLogEvent(PipelineEventGroup* group);
    std::unique_ptr<MetricEvent> AcquireMetricEvent(PipelineEventGroup* group);
    std::unique_ptr<SpanEvent> AcquireSpanEvent(PipelineEventGroup* group);
    std::unique_ptr<RawEvent> AcquireRawEvent(PipelineEventGroup* group);

    // Takes every (already reset) event of the list; a list handed to an empty pool list
    // is adopted whole, buffer and all.
    void Release(std::vector<std::unique_ptr<LogEvent>>&& events);
    void Release(std::vector<std::unique_ptr<MetricEvent>>&& events);
    void Release(std::vector<std::unique_ptr<SpanEvent>>&& events);
    void Release(std::vector<std::unique_ptr<RawEvent>>&& events);

    // Takes back, under one lock, the pooled events of a dying group's list whose
    // entries name `entryPool` (this pool, or null when this is the calling thread's
    // pool), starting at `from`: each is reset and its entry left empty. No allocation
    // once the pool's lists have grown to what the groups give back. False, with the
    // events left in their entries, when the lists cannot grow.
    bool ReleaseEntries(std::vector<PipelineEventPtr>& entries, size_t from, EventPool* entryPool) noexcept;

    // Runs a collection pass when strictly more than the interval has passed since
    // the last one; per kind it frees the events no hand-out needed since then.
    void CheckGC();

    // Free events of a kind, active and standby together.
    size_t FreeCount(PipelineEvent::Type type) const;

private:
    static constexpr size_t sNoneHandedOut = static_cast<size_t>(-1);

    template <typename T>
    struct Lists {
        std::vector<std::unique_ptr<T>> mActive;
        std::vector<std::unique_ptr<T>> mStandby;
        // Fewest events left in the active list after a hand-out since the last
        // pass; sNoneHandedOut when nothing was handed out from the list.
        size_t mMinUnused = sNoneHandedOut;
    };

    template <typename T>
    std::unique_ptr<T> Acquire(Lists<T>& lists, PipelineEventGroup* group);
    template <typename T>
    void ReleaseTo(Lists<T>& lists, std::vector<std::unique_ptr<T>>&& events);
    // Calls `f` with the lists of the kind.
    template <typename F>
    void ForKind(PipelineEvent::Type type, F&& f);
    // The list give-backs go to: standby for a shared pool, active otherwise.
    template <typename T>
    std::vector<std::unique_ptr<T>>& ReturnList(Lists<T>& lists) {
        return mEnableLock ? lists.mStandby : lists.mActive;
    }
    template <typename T>
    void DoGC(Lists<T>& lists, const char* typeName);

    const bool mEnableLock;
    Clock mClock;
    mutable std::mutex mPoolMux;
    mutable std::mutex mStandbyMux;
    Lists<LogEvent> mLogs;
    Lists<MetricEvent> mMetrics;
    Lists<SpanEvent> mSpans;
    Lists<RawEvent> mRaws;
    int64_t mLastGCTime = 0;
};

// Gives the pooled events of a list back, each to the pool of its own kind that its
// entry names (the calling thread's when it names none), and leaves their entries
// empty; other entries are untouched. Where a pool is gone or cannot take them, they
// are freed. Used by dying groups and by the batches that took their events over.
void ReleaseEventsToPools(std::vector<PipelineEventPtr>& events) noexcept;

// The calling thread's pool without locking, made on first use and destroyed with
// its events when the thread ends. Not to be called from a thread-exit destructor
// that may run after the pool's: use TryGetThreadLocalEventPool there.
EventPool& GetThreadLocalEventPool();
// The same, or null once the pool has been destroyed at thread exit (events are then
// made and freed directly).
EventPool* TryGetThreadLocalEventPool();

} // namespace ferrow
