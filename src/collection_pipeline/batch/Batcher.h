// A flusher's batcher: merges the events of the groups it is given, per tag set, into
// open batches and hands back the ones that are finished (large enough, counted full,
// or old), for the flusher to serialize after the call, outside the batcher's lock.
// Open batches of quiet tag sets are finished by the timeout flush manager through
// the flusher's Flush (FlushQueue), the rest by FlushAll. With group batching on,
// finished batches of all tag sets are collected once more and handed out together.
//
// T is the batch status: EventBatchStatus, or ZAQEventBatchStatus for the zaq rule of
// which events may share a batch. Add, FlushQueue and FlushAll may run on any threads;
// each holds the lock throughout, and the lock comes before the timeout flush
// manager's record lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection_pipeline/batch/BatchItem.h"
#include "collection_pipeline/batch/BatchStatus.h"
#include "collection_pipeline/batch/FlushStrategy.h"
#include "common/WallClock.h"
#include "monitor/metric_models/MetricRecord.h"
#include "monitor/metric_models/MetricTypes.h"

namespace Json {
class Value;
}

namespace ferrow {

class Flusher;
class TimeoutFlushManager;

template <typename T = EventBatchStatus>
class Batcher {
public:
    // `clock` (empty: the system clock) gives every time the batcher tests; the records
    // of open batches go to `timeoutFlushManager` (null: the batch time-outs of the
    // flusher's services, taken at Init).
    explicit Batcher(WallClock clock = nullptr, TimeoutFlushManager* timeoutFlushManager = nullptr);
    Batcher(const Batcher&) = delete;
    Batcher& operator=(const Batcher&) = delete;

    // `config` may hold "MinSizeBytes", "MinCnt" and "TimeoutSecs" (null: none); a value
    // of the wrong kind, or a minimum size above `options`' maximum, is reported and
    // replaced. The flusher must be bound to its context and outlive the batcher.
    // Always true.
    bool Init(const Json::Value& config, Flusher* flusher, const DefaultFlushStrategyOptions& options,
              bool enableGroupBatch = false);

    // Takes the group's events over (its tags are copied into every batch it opens, its
    // buffer shared) and appends each batch that finishes as a list of its own.
    void Add(PipelineEventGroup&& group, std::vector<BatchedEventsList>& res);
    // The same, but while a group above the minimum size is cut, `res` is handed to
    // `handOut` and emptied each time it holds kHandOutLists lists: a group of thousands
    // of events that are each a batch never holds all those batches at once. The lists
    // go out in order; what is left at the end stays in `res`. `handOut` runs with the
    // batcher's lock let go, as the serializing of the other results does, so that a
    // slow writer holds up no other thread's call.
    static constexpr size_t kHandOutLists = 64;
    using HandOut = std::function<void(std::vector<BatchedEventsList>&)>;
    void Add(PipelineEventGroup&& group, std::vector<BatchedEventsList>& res, const HandOut& handOut);
    // Finishes the batch of `key` (0: the group queue) into `res` and forgets the key;
    // an unknown key changes nothing.
    void FlushQueue(size_t key, BatchedEventsList& res);
    // Finishes everything into `res` and forgets every key.
    void FlushAll(std::vector<BatchedEventsList>& res);

    const EventFlushStrategy<T>& GetEventFlushStrategy() const { return mEventFlushStrategy; }
    const std::optional<GroupFlushStrategy>& GetGroupFlushStrategy() const { return mGroupFlushStrategy; }

private:
    void AddGroup(PipelineEventGroup&& group, std::vector<BatchedEventsList>& res, const HandOut* handOut);
    int64_t NowSeconds() const;
    bool NeedFlushByTime(const T& status, const PipelineEventPtr& event, int64_t nowSeconds) const;
    // The buffered-event gauges, kept per call and written before any hand-out and at
    // the end of Add, so that a group costs two gauge updates rather than two per event.
    void ApplyPendingGauges();
    void UpdateMetricsOnFlushingEventQueue(const EventBatchItem<T>& item);
    void UpdateMetricsOnFlushingGroupQueue();
    // With group batching: the item goes into the group queue, which leaves first when
    // it is old and afterwards when it is large enough.
    template <typename Result>
    void FlushIntoGroupQueue(EventBatchItem<T>& item, Result& res, bool recordTimeout);
    // Before an event batch goes out by itself: the group queue may hold older batches
    // of its source, which must be serialized first, or their pack ids come after its.
    void FlushGroupQueueFirst(std::vector<BatchedEventsList>& res);
    void UpdateTimeoutRecord(size_t key, uint32_t timeoutSecs);
    // While the open batches and the group queue hold more than mMaxHeldBytes, the
    // oldest open batches are finished before their time: batches of thousands of quiet
    // files opened together would otherwise all hold their data until one time-out.
    void FlushOldestOverLimit(std::vector<BatchedEventsList>& res);
    // Drops the entries at the front of mOpenOrder whose batch has been finished since.
    void DropFinishedFromOpenOrder();

    WallClock mClock;
    TimeoutFlushManager* mTimeoutFlushManager;

    std::mutex mMux;
    // Hashed: each group looks its key up, and with thousands of files a tree's path to
    // it is a dozen cache misses. FlushAll still goes through the keys in order.
    std::unordered_map<size_t, EventBatchItem<T>> mEventQueueMap;
    EventFlushStrategy<T> mEventFlushStrategy;
    std::optional<GroupBatchItem> mGroupQueue;
    std::optional<GroupFlushStrategy> mGroupFlushStrategy;

    Flusher* mFlusher = nullptr;
    std::string mConfigName;
    uint64_t mPendingBufferedEvents = 0;
    uint64_t mPendingBufferedBytes = 0;
    // What the open batches and the group queue hold, counted as the buffered-size
    // gauge counts it, and its limit (0: none).
    uint64_t mHeldBytes = 0;
    uint64_t mMaxHeldBytes = 0;
    // The open batches by key, oldest first, with their open sequences; entries of
    // batches finished since are dropped lazily.
    std::deque<std::pair<size_t, uint64_t>> mOpenOrder;
    uint64_t mNextOpenSequence = 1;

    MetricsRecordRef mMetricsRecord;
    CounterPtr mInEventsTotal;
    CounterPtr mInGroupDataSizeBytes;
    CounterPtr mOutEventsTotal;
    IntGaugePtr mEventBatchItemsTotal;
    IntGaugePtr mBufferedGroupsTotal;
    IntGaugePtr mBufferedEventsTotal;
    IntGaugePtr mBufferedDataSizeByte;
    TimeCounterPtr mTotalAddTimeMs;
};

extern template class Batcher<EventBatchStatus>;
extern template class Batcher<ZAQEventBatchStatus>;

} // namespace ferrow
