/*
 * Recycles log, metric, span and raw events through a pair of free lists per kind. Acquire takes
 * from the active list and constructs an event only when none is free; give-backs arrive as typed
 * vectors through ReleaseTo, or from a mixed list through ReleaseEventsToPools, which has
 * ReleaseEntries collect the entries naming the same pool. In a locking pool mPoolMux guards the
 * active lists and mStandbyMux the standby lists, and code needing both takes mPoolMux first. A
 * pool without locking uses the active lists alone and must stay on one thread. Idle events are
 * freed only when someone calls CheckGC.
 */
#include "models/EventPool.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <ctime>
#include <iterator>

#include "logger/Logger.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"

// Counted in seconds and read at every CheckGC call, so a changed value applies from the next call
// on.
DEFINE_int32(event_pool_gc_interval_sec, 60, "");

namespace ferrow {

EventPool::EventPool(bool enableLock, Clock clock) : mEnableLock(enableLock), mClock(std::move(clock)) {
    // Calling an empty std::function throws, so a null clock is replaced once here and CheckGC can
    // call mClock without a test.
    if (!mClock) {
        mClock = [] { return static_cast<int64_t>(time(nullptr)); };
    }
}

EventPool::~EventPool() {
    // Members go in reverse order; the lists are freed by their own destructors.
    // Taking the locks keeps a late give-back from racing the teardown of a shared
    // pool whose owner has already stopped its users.
    if (mEnableLock) {
        std::lock_guard<std::mutex> pool(mPoolMux);
        mLogs.mActive.clear();
        mMetrics.mActive.clear();
        mSpans.mActive.clear();
        mRaws.mActive.clear();
        std::lock_guard<std::mutex> standby(mStandbyMux);
        mLogs.mStandby.clear();
        mMetrics.mStandby.clear();
        mSpans.mStandby.clear();
        mRaws.mStandby.clear();
    }
}

// The lock covers only the list work; attaching a recycled event to its group, or constructing a
// new one, happens after it is released.
template <typename T>
std::unique_ptr<T> EventPool::Acquire(Lists<T>& lists, PipelineEventGroup* group) {
    std::unique_ptr<T> event;
    {
        std::unique_lock<std::mutex> lock(mPoolMux, std::defer_lock);
        if (mEnableLock) {
            lock.lock();
            // Standby is looked at only when active is empty, so the taking thread seldom meets
            // the returning ones. The swap also hands the empty active buffer to standby, where
            // its capacity serves later give-backs.
            if (lists.mActive.empty()) {
                std::lock_guard<std::mutex> standby(mStandbyMux);
                lists.mActive.swap(lists.mStandby);
            }
        }
        if (!lists.mActive.empty()) {
            event = std::move(lists.mActive.back());
            lists.mActive.pop_back();
            // The mark starts at the largest size_t, so the first hand-out lowers it whatever the
            // size. Three hand-outs from 10 set it to 7; two give-backs and another hand-out leave
            // 8 free and the mark at 7, as those 7 were spare throughout.
            if (lists.mActive.size() < lists.mMinUnused) {
                lists.mMinUnused = lists.mActive.size();
            }
        }
    }
    if (event) {
        event->SetPipelineEventGroup(group);
    } else {
        event = std::make_unique<T>(group);
    }
    return event;
}

// Events are stored as they come, without a reset, so one that its caller did not reset could
// carry old data into the next Acquire.
template <typename T>
void EventPool::ReleaseTo(Lists<T>& lists, std::vector<std::unique_ptr<T>>&& events) {
    std::unique_lock<std::mutex> standby(mStandbyMux, std::defer_lock);
    if (mEnableLock) {
        standby.lock();
    }
    auto& target = ReturnList(lists);
    if (target.empty()) {
        target.swap(events);
    } else {
        target.insert(target.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
    }
    // After an insert the caller's vector still holds a null pointer for each moved event;
    // clearing it leaves the vector empty on both paths.
    events.clear();
}

namespace {

// Has to agree with the cases of ForKind and with kKinds in ReleaseEntries: a kind added to one
// must be added to all three.
bool IsPooledKind(PipelineEvent::Type type) {
    return type == PipelineEvent::Type::LOG || type == PipelineEvent::Type::METRIC
        || type == PipelineEvent::Type::SPAN || type == PipelineEvent::Type::RAW;
}

// Room for `more` events, growing geometrically so that steady give-backs stop
// allocating. False when the allocation fails.
template <typename T>
bool MakeRoom(std::vector<std::unique_ptr<T>>& list, size_t more) noexcept {
    if (more == 0 || list.capacity() - list.size() >= more) {
        return true;
    }
    try {
        // With 100 events in a buffer of 100, room for 5 more reserves 200 rather than 105.
        list.reserve(std::max(list.size() + more, list.capacity() * 2));
        return true;
    } catch (...) {
        return false;
    }
}

// The event has no owner between release() and the new element, so a throwing reallocation would
// leak it; MakeRoom must have run for this list under the same lock. The cast is valid because
// ForKind picks T by the entry's type.
template <typename T>
void MoveIn(std::vector<std::unique_ptr<T>>& list, PipelineEventPtr& entry) noexcept {
    list.emplace_back(static_cast<T*>(entry.Release().release())); // room was made
}

} // namespace

// Turns a run-time kind into a static event type: a generic `f` is instantiated for each of the
// four lists. For any other kind `f` is not called.
template <typename F>
void EventPool::ForKind(PipelineEvent::Type type, F&& f) {
    switch (type) {
        case PipelineEvent::Type::LOG:
            f(mLogs);
            break;
        case PipelineEvent::Type::METRIC:
            f(mMetrics);
            break;
        case PipelineEvent::Type::SPAN:
            f(mSpans);
            break;
        case PipelineEvent::Type::RAW:
            f(mRaws);
            break;
    }
}

// Everything that reports failure comes before the first pointer moves, so a false return leaves
// each event with its entry, though already reset.
bool EventPool::ReleaseEntries(std::vector<PipelineEventPtr>& entries, size_t from, EventPool* entryPool) noexcept {
    auto taken = [entryPool](const PipelineEventPtr& entry) {
        return entry && entry.IsFromEventPool() && entry.GetEventPool() == entryPool && IsPooledKind(entry->GetType());
    };
    constexpr PipelineEvent::Type kKinds[] = {
        PipelineEvent::Type::LOG, PipelineEvent::Type::METRIC, PipelineEvent::Type::SPAN, PipelineEvent::Type::RAW};
    // Needs the pooled kinds to have the values 1 to 4, since `counts` has four elements.
    auto index = [](PipelineEvent::Type type) { return static_cast<size_t>(type) - 1; };
    // Reset outside the lock; count per kind to make room once.
    size_t counts[std::size(kKinds)] = {};
    for (size_t i = from; i < entries.size(); ++i) {
        if (taken(entries[i])) {
            entries[i]->Reset();
            ++counts[index(entries[i]->GetType())];
        }
    }
    std::unique_lock<std::mutex> standby(mStandbyMux, std::defer_lock);
    if (mEnableLock) {
        standby.lock();
    }
    bool room = true;
    for (PipelineEvent::Type kind : kKinds) {
        // After one failure the && skips the remaining kinds; room already reserved for earlier
        // ones stays as spare capacity.
        ForKind(kind, [&](auto& lists) { room = room && MakeRoom(ReturnList(lists), counts[index(kind)]); });
    }
    if (!room) {
        return false;
    }
    for (size_t i = from; i < entries.size(); ++i) {
        PipelineEventPtr& entry = entries[i];
        if (taken(entry)) {
            ForKind(entry->GetType(), [&](auto& lists) { MoveIn(ReturnList(lists), entry); });
        }
    }
    return true;
}

std::unique_ptr<LogEvent> EventPool::AcquireLogEvent(PipelineEventGroup* group) {
    return Acquire(mLogs, group);
}
std::unique_ptr<MetricEvent> EventPool::AcquireMetricEvent(PipelineEventGroup* group) {
    return Acquire(mMetrics, group);
}
std::unique_ptr<SpanEvent> EventPool::AcquireSpanEvent(PipelineEventGroup* group) {
    return Acquire(mSpans, group);
}
std::unique_ptr<RawEvent> EventPool::AcquireRawEvent(PipelineEventGroup* group) {
    return Acquire(mRaws, group);
}

void EventPool::Release(std::vector<std::unique_ptr<LogEvent>>&& events) {
    ReleaseTo(mLogs, std::move(events));
}
void EventPool::Release(std::vector<std::unique_ptr<MetricEvent>>&& events) {
    ReleaseTo(mMetrics, std::move(events));
}
void EventPool::Release(std::vector<std::unique_ptr<SpanEvent>>&& events) {
    ReleaseTo(mSpans, std::move(events));
}
void EventPool::Release(std::vector<std::unique_ptr<RawEvent>>&& events) {
    ReleaseTo(mRaws, std::move(events));
}

// mPoolMux is held for the whole pass, so hand-outs from a locking pool wait for it, while
// give-backs wait only when DoGC holds mStandbyMux.
void EventPool::CheckGC() {
    std::unique_lock<std::mutex> lock(mPoolMux, std::defer_lock);
    if (mEnableLock) {
        lock.lock();
    }
    // With an interval of 60 and a pass that ended at 1000, a call at 1060 returns here and one at
    // 1061 collects.
    if (mClock() - mLastGCTime <= static_cast<int64_t>(FLAGS_event_pool_gc_interval_sec)) {
        return;
    }
    DoGC(mLogs, "log");
    DoGC(mMetrics, "metric");
    DoGC(mSpans, "span");
    DoGC(mRaws, "raw");
    mLastGCTime = mClock();
}

// Trims the active list by its low mark: 10 events that dropped to 3 and were refilled to 10 lose
// 3 and keep 7. Without a hand-out the whole list goes. A locking pool also drops its entire
// standby list, whatever the mark says.
template <typename T>
void EventPool::DoGC(Lists<T>& lists, const char* typeName) {
    size_t poolSize = lists.mActive.size();
    size_t toFree = poolSize;
    if (lists.mMinUnused != sNoneHandedOut) {
        // Subtracting a mark above the size would wrap around and ask resize for a huge list, so
        // the list is left alone and the mark starts over.
        if (lists.mMinUnused > poolSize) {
            LOG_ERROR(sLogger,
                      ("unexpected error", "min unused event cnt is greater than pool size")(
                          "min unused cnt", lists.mMinUnused)("pool size", poolSize));
            lists.mMinUnused = sNoneHandedOut;
            return;
        }
        toFree = lists.mMinUnused;
    }
    lists.mActive.resize(poolSize - toFree);
    size_t freed = toFree;
    if (mEnableLock) {
        std::lock_guard<std::mutex> standby(mStandbyMux);
        freed += lists.mStandby.size();
        lists.mStandby.clear();
    }
    if (freed > 0) {
        LOG_INFO(sLogger,
                 ("event pool gc", "done")("event type", typeName)("gc event cnt", freed)(
                     "pool size", lists.mActive.size()));
    }
    lists.mMinUnused = sNoneHandedOut;
}

// The first entry naming a pool settles the later ones too: with names A, B, A, the first call
// empties the first and third entries, and the loop then skips the third.
void ReleaseEventsToPools(std::vector<PipelineEventPtr>& events) noexcept {
    // One call per pool, each taking every entry that names it; groups and batches
    // rarely name more than one or two pools. Nothing here allocates once the pools'
    // lists have grown.
    for (size_t i = 0; i < events.size(); ++i) {
        const PipelineEventPtr& entry = events[i];
        if (!entry || !entry.IsFromEventPool()) {
            continue;
        }
        if (!IsPooledKind(entry->GetType())) {
            continue; // kinds without a pool are deleted with their holder
        }
        // `named` stays apart from `pool` because entries are matched by what they name: null is
        // passed on as null even when the thread's pool serves it.
        EventPool* named = entry.GetEventPool();
        EventPool* pool = named != nullptr ? named : TryGetThreadLocalEventPool();
        if (pool != nullptr && pool->ReleaseEntries(events, i, named)) {
            continue;
        }
        // The thread's pool is gone (thread exit) or cannot take more: these events
        // are freed now, so that no later entry asks again.
        for (size_t j = i; j < events.size(); ++j) {
            if (events[j] && events[j].IsFromEventPool() && events[j].GetEventPool() == named) {
                events[j] = PipelineEventPtr();
            }
        }
    }
}

// Holding both mutexes keeps a swap from being counted half done, and taking them in the same
// order as Acquire and DoGC avoids a deadlock. Kinds without a pool give 0.
size_t EventPool::FreeCount(PipelineEvent::Type type) const {
    std::unique_lock<std::mutex> pool(mPoolMux, std::defer_lock);
    std::unique_lock<std::mutex> standby(mStandbyMux, std::defer_lock);
    if (mEnableLock) {
        pool.lock();
        standby.lock();
    }
    switch (type) {
        case PipelineEvent::Type::LOG:
            return mLogs.mActive.size() + mLogs.mStandby.size();
        case PipelineEvent::Type::METRIC:
            return mMetrics.mActive.size() + mMetrics.mStandby.size();
        case PipelineEvent::Type::SPAN:
            return mSpans.mActive.size() + mSpans.mStandby.size();
        case PipelineEvent::Type::RAW:
            return mRaws.mActive.size() + mRaws.mStandby.size();
    }
    return 0;
}

namespace {

enum class ThreadPoolState : uint8_t { kNotMade, kAlive, kDestroyed };
// Trivially destructible, so it stays readable while the thread's other thread-local
// objects are destroyed, in whatever order that happens.
thread_local ThreadPoolState sThreadPoolState = ThreadPoolState::kNotMade;

// The destructor body runs before mPool is destroyed, so the state already reads kDestroyed while
// the pooled events are being freed.
struct ThreadLocalPool {
    ThreadLocalPool() { sThreadPoolState = ThreadPoolState::kAlive; }
    ~ThreadLocalPool() { sThreadPoolState = ThreadPoolState::kDestroyed; }
    EventPool mPool{false};
};

} // namespace

// The state is tested before sPool is touched, since using a thread-local object after its
// destruction is undefined. The first call on a thread constructs it.
EventPool* TryGetThreadLocalEventPool() {
    if (sThreadPoolState == ThreadPoolState::kDestroyed) {
        return nullptr;
    }
    thread_local ThreadLocalPool sPool;
    return &sPool.mPool;
}

EventPool& GetThreadLocalEventPool() {
    return *TryGetThreadLocalEventPool();
}

} // namespace ferrow
