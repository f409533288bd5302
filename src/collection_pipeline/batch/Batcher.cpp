#include "collection_pipeline/batch/Batcher.h"

#include <gflags/gflags.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "common/ParamExtractor.h"
#include "models/LogEvent.h"
#include "models/RawEvent.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

DEFINE_int64(batcher_max_held_bytes,
             6 * 1024 * 1024,
             "most bytes a flusher's open batches hold before the oldest are finished early (0: no limit)");

namespace ferrow {

namespace {

constexpr char kComponentNameBatcher[] = "batcher";
constexpr char kLabelGroupBatchEnabled[] = "group_batch_enabled";
constexpr char kMetricEventBatchesTotal[] = "event_batches_total";
constexpr char kMetricBufferedGroupsTotal[] = "buffered_groups_total";
constexpr char kMetricBufferedEventsTotal[] = "buffered_events_total";
constexpr char kMetricBufferedSizeBytes[] = "buffered_size_bytes";
constexpr char kMetricTotalAddTimeMs[] = "total_add_time_ms";

// The optional parameter, or `value` unchanged with the standard warning and alarm.
void ReadOptionalUInt(const Json::Value& config, const char* name, const Flusher& flusher, uint32_t& value) {
    std::string errorMsg;
    if (!GetOptionalUIntParam(config, name, value, errorMsg)) {
        DefaultParamWithWarning(flusher.GetContext(), flusher.Name(), errorMsg, value);
    }
}

} // namespace

void UpdateExactlyOnceCheckpointRange(BatchedEvents& batch) {
    if (!batch.mExactlyOnceCheckpoint || batch.mEvents.empty()) {
        return;
    }
    if (!batch.mExactlyOnceCheckpoint->data.has_hash_key()) {
        // The batches cut from one group share its checkpoint: the next one's range would
        // overwrite this one's while this one still waits for a slot of its own. Each holds
        // the block it starts in until it is committed: the reader checkpoint goes back to
        // the first block not delivered, at or before every byte of the batch.
        batch.mExactlyOnceCheckpoint = batch.mExactlyOnceCheckpoint->ShareBlock();
    }
    if (!batch.mEvents.front().Is<LogEvent>() || !batch.mEvents.back().Is<LogEvent>()) {
        return;
    }
    const auto [firstOffset, firstSize] = batch.mEvents.front().Cast<LogEvent>().GetPosition();
    const auto [lastOffset, lastSize] = batch.mEvents.back().Cast<LogEvent>().GetPosition();
    batch.mExactlyOnceCheckpoint->data.set_read_offset(firstOffset);
    batch.mExactlyOnceCheckpoint->data.set_read_length(lastOffset + lastSize - firstOffset);
}

void UpdateSourceOffset(BatchedEvents& batch) {
    if (!batch.mSource.IsSet() || batch.mEvents.empty() || !batch.mEvents.front().Is<LogEvent>()) {
        return;
    }
    // Past the block's start only: a processor may have set positions of its own.
    const auto offset = static_cast<int64_t>(batch.mEvents.front().Cast<LogEvent>().GetPosition().first);
    batch.mSource.offset = std::max(batch.mSource.offset, offset);
}

size_t MovableStringBytes(StringView s, const SourceBuffer& buffer) {
    size_t size = 0;
    if (s.data() == nullptr || buffer.FindBlock(s.data()).empty() || !SourceBuffer::AlignedSize(s.size(), size)) {
        return 0;
    }
    return size;
}

StringView MoveString(StringView s, const SourceBuffer& buffer, char*& cursor) {
    const size_t size = MovableStringBytes(s, buffer);
    if (size == 0) {
        return s;
    }
    char* copy = cursor;
    if (!s.empty()) {
        std::memcpy(copy, s.data(), s.size());
    }
    copy[s.size()] = '\0';
    cursor += size;
    return StringView(copy, s.size());
}

bool CountMovableStrings(const EventsContainer& events, size_t from, size_t to, const SourceBuffer& buffer,
                         size_t& bytes) {
    bytes = 0;
    for (size_t i = from; i < to; ++i) {
        const PipelineEventPtr& event = events[i];
        if (event.Is<RawEvent>()) {
            bytes += MovableStringBytes(event.Cast<RawEvent>().GetContent(), buffer);
        } else if (event.Is<LogEvent>()) {
            event.Cast<LogEvent>().VisitStrings([&](StringView s) { bytes += MovableStringBytes(s, buffer); });
        } else {
            return false;
        }
    }
    return true;
}

void MoveEventStrings(PipelineEvent& event, const SourceBuffer& buffer, char*& cursor) {
    if (event.GetType() == RawEvent::sType) {
        auto& raw = static_cast<RawEvent&>(event);
        raw.SetContentNoCopy(MoveString(raw.GetContent(), buffer, cursor));
    } else {
        static_cast<LogEvent&>(event).MoveStrings([&](StringView s) { return MoveString(s, buffer, cursor); });
    }
}

bool EndsItsFile(const PipelineEventGroup& group) {
    const std::shared_ptr<RangeCheckpoint>& range = group.GetExactlyOnceCheckpoint();
    return range != nullptr && range->endsFile;
}

// A new range, read for the first time: a replayed one is sent again as it was first sent.
bool IsNewExactlyOnceRange(const PipelineEventGroup& group) {
    const std::shared_ptr<RangeCheckpoint>& range = group.GetExactlyOnceCheckpoint();
    return range != nullptr && !range->data.has_hash_key();
}

// How many times the usual size the batch of the group's range may grow to: a new
// exactly-once range of a file whose slots wait for their answers (RangeCheckpoint).
uint32_t RangeScaleOf(const PipelineEventGroup& group) {
    const std::shared_ptr<RangeCheckpoint>& range = group.GetExactlyOnceCheckpoint();
    if (range == nullptr || range->data.has_hash_key() || range->file == nullptr) {
        return 1;
    }
    return range->file->RangeScale();
}

bool ContinuesExactlyOnceRange(const BatchedEvents& batch, const PipelineEventGroup& group) {
    const std::shared_ptr<RangeCheckpoint>& open = batch.mExactlyOnceCheckpoint;
    const std::shared_ptr<RangeCheckpoint>& next = group.GetExactlyOnceCheckpoint();
    if (open == nullptr && next == nullptr) {
        return true;
    }
    // A replayed range is sent again as it was first sent, never grown.
    if (open == nullptr || next == nullptr || open->fbKey != next->fbKey || open->data.has_hash_key()
        || next->data.has_hash_key()) {
        return false;
    }
    const EventsContainer& events = group.GetEvents();
    if (batch.mEvents.empty() || events.empty() || !batch.mEvents.back().Is<LogEvent>()
        || !events.front().Is<LogEvent>()) {
        return true;
    }
    const auto [lastOffset, lastSize] = batch.mEvents.back().Cast<LogEvent>().GetPosition();
    return events.front().Cast<LogEvent>().GetPosition().first >= lastOffset + lastSize;
}

template <typename T>
Batcher<T>::Batcher(WallClock clock, TimeoutFlushManager* timeoutFlushManager)
    : mClock(OrSystemClock(std::move(clock))),
      mTimeoutFlushManager(timeoutFlushManager) {
}

template <typename T>
bool Batcher<T>::Init(const Json::Value& config,
                      Flusher* flusher,
                      const DefaultFlushStrategyOptions& options,
                      bool enableGroupBatch) {
    // Made before the flusher has a context.
    if (mTimeoutFlushManager == nullptr) {
        mTimeoutFlushManager = &flusher->GetServices().TimeoutFlushes();
    }
    const CollectionPipelineContext& context = flusher->GetContext();
    uint32_t minSizeBytes = options.mMinSizeBytes;
    uint32_t minCnt = options.mMinCnt;
    uint32_t timeoutSecs = options.mTimeoutSecs;
    ReadOptionalUInt(config, "MinSizeBytes", *flusher, minSizeBytes);
    ReadOptionalUInt(config, "MinCnt", *flusher, minCnt);
    ReadOptionalUInt(config, "TimeoutSecs", *flusher, timeoutSecs);
    // A batch cut only above the maximum would be discarded whole by the serializer.
    if (minSizeBytes > options.mMaxSizeBytes) {
        minSizeBytes = options.mMaxSizeBytes;
        DefaultParamWithWarning(context,
                                flusher->Name(),
                                "param MinSizeBytes is larger than the maximum batch size",
                                options.mMaxSizeBytes);
    }

    uint32_t eventTimeoutSecs = timeoutSecs;
    if (enableGroupBatch) {
        mGroupFlushStrategy.emplace(minSizeBytes, timeoutSecs / 2);
        mGroupQueue.emplace();
        eventTimeoutSecs = timeoutSecs - timeoutSecs / 2;
    } else {
        mGroupFlushStrategy.reset();
        mGroupQueue.reset();
    }
    mEventFlushStrategy.SetMaxSizeBytes(options.mMaxSizeBytes);
    mEventFlushStrategy.SetMinSizeBytes(minSizeBytes);
    mEventFlushStrategy.SetMinCnt(minCnt);
    mEventFlushStrategy.SetTimeoutSecs(eventTimeoutSecs);

    mFlusher = flusher;
    mConfigName = context.GetConfigName();
    // A batcher without a minimum size hands every batch out as its event comes, so it holds
    // nothing the bound could cut and keeps no open order.
    mMaxHeldBytes = minSizeBytes == 0 ? 0 : static_cast<uint64_t>(std::max<int64_t>(FLAGS_batcher_max_held_bytes, 0));

    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        mMetricsRecord,
        METRIC_CATEGORY_COMPONENT,
        {{METRIC_LABEL_KEY_PROJECT, context.GetProjectName()},
         {METRIC_LABEL_KEY_PIPELINE_NAME, context.GetConfigName()},
         {METRIC_LABEL_KEY_COMPONENT_NAME, kComponentNameBatcher},
         {METRIC_LABEL_KEY_FLUSHER_PLUGIN_ID, flusher->GetPluginID()},
         {kLabelGroupBatchEnabled, enableGroupBatch ? "true" : "false"}});
    mInEventsTotal = mMetricsRecord.CreateCounter(METRIC_IN_EVENTS_TOTAL);
    mInGroupDataSizeBytes = mMetricsRecord.CreateCounter(METRIC_IN_SIZE_BYTES);
    mOutEventsTotal = mMetricsRecord.CreateCounter(METRIC_OUT_EVENTS_TOTAL);
    mEventBatchItemsTotal = mMetricsRecord.CreateIntGauge(kMetricEventBatchesTotal);
    mBufferedGroupsTotal = mMetricsRecord.CreateIntGauge(kMetricBufferedGroupsTotal);
    mBufferedEventsTotal = mMetricsRecord.CreateIntGauge(kMetricBufferedEventsTotal);
    mBufferedDataSizeByte = mMetricsRecord.CreateIntGauge(kMetricBufferedSizeBytes);
    mTotalAddTimeMs = mMetricsRecord.CreateTimeCounter(kMetricTotalAddTimeMs);
    return true;
}

template <typename T>
int64_t Batcher<T>::NowSeconds() const {
    return std::chrono::floor<std::chrono::seconds>(mClock().time_since_epoch()).count();
}

template <typename T>
bool Batcher<T>::NeedFlushByTime(const T& status, const PipelineEventPtr& event, int64_t nowSeconds) const {
    return mEventFlushStrategy.NeedFlushByTime(status, event, nowSeconds);
}

template <typename T>
void Batcher<T>::Add(PipelineEventGroup&& group, std::vector<BatchedEventsList>& res) {
    AddGroup(std::move(group), res, nullptr);
}

template <typename T>
void Batcher<T>::Add(PipelineEventGroup&& group, std::vector<BatchedEventsList>& res, const HandOut& handOut) {
    AddGroup(std::move(group), res, &handOut);
}

template <typename T>
void Batcher<T>::AddGroup(PipelineEventGroup&& group, std::vector<BatchedEventsList>& res, const HandOut* handOut) {
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration handedOutTime{0};
    std::unique_lock<std::mutex> lock(mMux);
    // One reading of the clock for the whole group: its events arrive together, and the
    // batches it opens take their create time from it.
    int64_t now = NowSeconds();
    const size_t key = group.GetTagsHash();
    auto it = mEventQueueMap.find(key);
    if (it == mEventQueueMap.end()) {
        it = mEventQueueMap.try_emplace(key).first;
    }
    EventBatchItem<T>& item = it->second;
    EventsContainer& events = group.MutableEvents();
    const size_t groupSize = group.DataSize();
    AddCounter(mInEventsTotal, events.size());
    AddCounter(mInGroupDataSizeBytes, groupSize);
    SetIntGauge(mEventBatchItemsTotal, mEventQueueMap.size());

    if (groupSize > mEventFlushStrategy.GetMinSizeBytes()) {
        // A large group is cut into batches at once; nothing of it stays open.
        FlushGroupQueueFirst(res);
        EventBatchItem<T> cut;
        // The open batch's events that the cut took over, counted out already.
        size_t carried = 0;
        if (!item.IsEmpty()) {
            UpdateMetricsOnFlushingEventQueue(item);
            if (IsNewExactlyOnceRange(group) && item.ContinuesRange(group)) {
                // Finished alone, the open part (the rest of the read that filled the range
                // before, when a grown read follows it) would take one of its file's slots.
                carried = item.EventSize();
                cut = std::move(item);
                cut.AddSourceBuffer(group.GetSourceBuffer());
            } else {
                item.Flush(res);
            }
        }
        // The item is empty and has no time-out record that would ever remove it: kept,
        // every distinct tag set would stay in the map for the pipeline's life. The group
        // is cut in an item of its own, which no other call sees while the lock is let go
        // for a hand-out.
        mEventQueueMap.erase(it);
        SetIntGauge(mEventBatchItemsTotal, mEventQueueMap.size());
        auto flushCut = [&] {
            AddCounter(mOutEventsTotal, cut.EventSize() - carried);
            carried = 0;
            cut.Flush(res);
        };
        // Events join in runs: after the one that opens or continues the batch, every
        // following one that neither time nor the upper size limit would cut off is
        // moved over at once. The status's times are fixed by the batch's first event,
        // so the run is found against it without updating it per event.
        const size_t count = events.size();
        size_t i = 0;
        while (i < count) {
            if (handOut != nullptr && res.size() >= kHandOutLists) {
                // Serialized outside the lock: a slow writer holds up no other call.
                lock.unlock();
                const auto handOutStart = std::chrono::steady_clock::now();
                (*handOut)(res);
                // The caller's work is not the batcher's: kept out of "total_add_time_ms".
                handedOutTime += std::chrono::steady_clock::now() - handOutStart;
                res.clear();
                lock.lock();
                // The hand-out took its time: a batch opened after it begins at a new reading.
                now = NowSeconds();
            }
            if (!cut.IsEmpty() && NeedFlushByTime(cut.GetStatus(), events[i], now)) {
                flushCut();
            }
            if (cut.IsEmpty()) {
                cut.Reset(group);
            }
            cut.Add(std::move(events[i]), now);
            size_t end = i + 1;
            uint32_t sizeBytes = cut.GetStatus().GetSize();
            while (end < count && !mEventFlushStrategy.ReachesUpperLimit(sizeBytes)
                   && !NeedFlushByTime(cut.GetStatus(), events[end], now)) {
                sizeBytes += static_cast<uint32_t>(events[end]->DataSize());
                ++end;
            }
            cut.AddRun(events, i + 1, end, sizeBytes);
            i = end;
            if (mEventFlushStrategy.SizeReachingUpperLimit(cut.GetStatus())) {
                flushCut();
            }
        }
        if (!cut.IsEmpty()) {
            flushCut();
        }
    } else {
        const uint32_t scale = RangeScaleOf(group);
        if (!item.IsEmpty() && !item.ContinuesRange(group)) {
            if (!mGroupQueue) {
                UpdateMetricsOnFlushingEventQueue(item);
                item.Flush(res);
            } else {
                FlushIntoGroupQueue(item, res, true);
            }
        }
        for (size_t i = 0; i < events.size(); ++i) {
            PipelineEventPtr& event = events[i];
            if (!item.IsEmpty() && NeedFlushByTime(item.GetStatus(), event, now)) {
                if (!mGroupQueue) {
                    UpdateMetricsOnFlushingEventQueue(item);
                    item.Flush(res);
                } else {
                    FlushIntoGroupQueue(item, res, true);
                }
            }
            if (item.IsEmpty()) {
                item.Open(group, events, i);
                if (mMaxHeldBytes != 0) {
                    // Before the new entry: its batch has no event yet, so it would look finished.
                    DropFinishedFromOpenOrder();
                    item.SetOpenSequence(mNextOpenSequence);
                    mOpenOrder.emplace_back(key, mNextOpenSequence++);
                }
                UpdateTimeoutRecord(key, mEventFlushStrategy.GetTimeoutSecs());
                AddIntGauge(mBufferedGroupsTotal, 1);
                AddIntGauge(mBufferedDataSizeByte, item.DataSize());
                mHeldBytes += item.DataSize();
            } else if (i == 0) {
                item.Join(group, events, 0);
            }
            ++mPendingBufferedEvents;
            mPendingBufferedBytes += event->DataSize();
            mHeldBytes += event->DataSize();
            item.Add(std::move(event), now);
            if (!item.CopiesStrings()) {
                // A group held whole joins in runs, as a large one is cut: every following
                // event that neither time, the size nor the count would close the batch
                // before is moved over at once, the last one a run may take being the one
                // that reaches the size or the count.
                const T& status = item.GetStatus();
                uint32_t sizeBytes = status.GetSize();
                uint32_t cnt = status.GetCnt();
                size_t end = i + 1;
                uint64_t runBytes = 0;
                while (end < events.size() && !mEventFlushStrategy.ClosesBySizeOrCnt(sizeBytes, cnt, scale)
                       && !NeedFlushByTime(status, events[end], now)) {
                    const size_t size = events[end]->DataSize();
                    sizeBytes += static_cast<uint32_t>(size);
                    runBytes += size;
                    ++cnt;
                    ++end;
                }
                mPendingBufferedEvents += end - (i + 1);
                mPendingBufferedBytes += runBytes;
                mHeldBytes += runBytes;
                item.AddRun(events, i + 1, end, sizeBytes);
                i = end - 1;
            }
            if (scale == 1 ? mEventFlushStrategy.NeedFlushBySize(item.GetStatus())
                        || mEventFlushStrategy.NeedFlushByCnt(item.GetStatus())
                           : mEventFlushStrategy.NeedFlushBySize(item.GetStatus(), scale)
                        || mEventFlushStrategy.NeedFlushByCnt(item.GetStatus(), scale)) {
                UpdateMetricsOnFlushingEventQueue(item);
                if (!item.IsEmpty()) {
                    FlushGroupQueueFirst(res);
                    item.Flush(res);
                }
            }
        }
        item.EndGroup();
        if (!item.IsEmpty() && EndsItsFile(group)) {
            UpdateMetricsOnFlushingEventQueue(item);
            FlushGroupQueueFirst(res);
            item.Flush(res);
        }
        FlushOldestOverLimit(res);
        ApplyPendingGauges();
    }
    // Only moved-from entries are left.
    events.clear();
    AddTimeCounter(mTotalAddTimeMs, std::chrono::steady_clock::now() - start - handedOutTime);
}

template <typename T>
void Batcher<T>::FlushQueue(size_t key, BatchedEventsList& res) {
    std::lock_guard<std::mutex> lock(mMux);
    if (key == 0) {
        if (mGroupQueue) {
            UpdateMetricsOnFlushingGroupQueue();
            if (!mGroupQueue->IsEmpty()) {
                mGroupQueue->Flush(res);
            }
        }
        return;
    }
    auto it = mEventQueueMap.find(key);
    if (it == mEventQueueMap.end()) {
        return;
    }
    EventBatchItem<T>& item = it->second;
    if (!mGroupQueue) {
        // An item emptied inside Add was taken off the gauges then: nothing to undo.
        if (!item.IsEmpty()) {
            UpdateMetricsOnFlushingEventQueue(item);
            item.Flush(res);
        }
        mEventQueueMap.erase(it);
        SetIntGauge(mEventBatchItemsTotal, mEventQueueMap.size());
        return;
    }
    FlushIntoGroupQueue(item, res, true);
    mEventQueueMap.erase(it);
    SetIntGauge(mEventBatchItemsTotal, mEventQueueMap.size());
}

template <typename T>
void Batcher<T>::FlushAll(std::vector<BatchedEventsList>& res) {
    std::lock_guard<std::mutex> lock(mMux);
    std::vector<std::pair<size_t, EventBatchItem<T>*>> items;
    items.reserve(mEventQueueMap.size());
    for (auto& [key, item] : mEventQueueMap) {
        items.emplace_back(key, &item);
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& entry : items) {
        EventBatchItem<T>& item = *entry.second;
        if (!mGroupQueue) {
            if (!item.IsEmpty()) {
                UpdateMetricsOnFlushingEventQueue(item);
                item.Flush(res);
            }
        } else {
            FlushIntoGroupQueue(item, res, false);
        }
    }
    if (mGroupQueue) {
        UpdateMetricsOnFlushingGroupQueue();
        if (!mGroupQueue->IsEmpty()) {
            mGroupQueue->Flush(res);
        }
    }
    SetIntGauge(mEventBatchItemsTotal, 0);
    mEventQueueMap.clear();
    mOpenOrder.clear();
    mHeldBytes = 0;
}

template <typename T>
template <typename Result>
void Batcher<T>::FlushIntoGroupQueue(EventBatchItem<T>& item, Result& res, bool recordTimeout) {
    const int64_t now = NowSeconds();
    if (!mGroupQueue->IsEmpty() && mGroupFlushStrategy->NeedFlushByTime(mGroupQueue->GetCreateTime(), now)) {
        UpdateMetricsOnFlushingGroupQueue();
        mGroupQueue->Flush(res);
    }
    if (recordTimeout && mGroupQueue->IsEmpty()) {
        UpdateTimeoutRecord(0, mGroupFlushStrategy->GetTimeoutSecs());
    }
    item.Flush(*mGroupQueue, now);
    if (mGroupFlushStrategy->NeedFlushBySize(mGroupQueue->DataSize())) {
        UpdateMetricsOnFlushingGroupQueue();
        if (!mGroupQueue->IsEmpty()) {
            mGroupQueue->Flush(res);
        }
    }
}

template <typename T>
void Batcher<T>::FlushGroupQueueFirst(std::vector<BatchedEventsList>& res) {
    if (mGroupQueue && !mGroupQueue->IsEmpty()) {
        UpdateMetricsOnFlushingGroupQueue();
        mGroupQueue->Flush(res);
    }
}

template <typename T>
void Batcher<T>::FlushOldestOverLimit(std::vector<BatchedEventsList>& res) {
    while (mMaxHeldBytes != 0 && mHeldBytes > mMaxHeldBytes && !mOpenOrder.empty()) {
        const auto [key, sequence] = mOpenOrder.front();
        mOpenOrder.pop_front();
        auto it = mEventQueueMap.find(key);
        if (it == mEventQueueMap.end() || it->second.IsEmpty() || it->second.GetOpenSequence() != sequence) {
            continue;
        }
        // The key's time-out record stays: it finds the item empty, or a later batch.
        EventBatchItem<T>& item = it->second;
        if (!mGroupQueue) {
            UpdateMetricsOnFlushingEventQueue(item);
            item.Flush(res);
        } else {
            // Held on in the group queue until it is large enough to leave.
            FlushIntoGroupQueue(item, res, true);
        }
    }
}

template <typename T>
void Batcher<T>::DropFinishedFromOpenOrder() {
    while (!mOpenOrder.empty()) {
        const auto [key, sequence] = mOpenOrder.front();
        const auto it = mEventQueueMap.find(key);
        if (it != mEventQueueMap.end() && !it->second.IsEmpty() && it->second.GetOpenSequence() == sequence) {
            return;
        }
        mOpenOrder.pop_front();
    }
}

template <typename T>
void Batcher<T>::UpdateTimeoutRecord(size_t key, uint32_t timeoutSecs) {
    mTimeoutFlushManager->UpdateRecord(mConfigName, mFlusher->mIndex, key, timeoutSecs, mFlusher);
}

template <typename T>
void Batcher<T>::ApplyPendingGauges() {
    if (mPendingBufferedEvents != 0) {
        AddIntGauge(mBufferedEventsTotal, mPendingBufferedEvents);
        AddIntGauge(mBufferedDataSizeByte, mPendingBufferedBytes);
        mPendingBufferedEvents = 0;
        mPendingBufferedBytes = 0;
    }
}

template <typename T>
void Batcher<T>::UpdateMetricsOnFlushingEventQueue(const EventBatchItem<T>& item) {
    ApplyPendingGauges();
    AddCounter(mOutEventsTotal, item.EventSize());
    SubIntGauge(mBufferedGroupsTotal, 1);
    SubIntGauge(mBufferedEventsTotal, item.EventSize());
    SubIntGauge(mBufferedDataSizeByte, item.DataSize());
    mHeldBytes -= std::min<uint64_t>(mHeldBytes, item.DataSize());
}

template <typename T>
void Batcher<T>::UpdateMetricsOnFlushingGroupQueue() {
    ApplyPendingGauges();
    AddCounter(mOutEventsTotal, mGroupQueue->EventSize());
    SubIntGauge(mBufferedGroupsTotal, mGroupQueue->GroupSize());
    SubIntGauge(mBufferedEventsTotal, mGroupQueue->EventSize());
    SubIntGauge(mBufferedDataSizeByte, mGroupQueue->DataSize());
    mHeldBytes -= std::min<uint64_t>(mHeldBytes, mGroupQueue->DataSize());
}

template class Batcher<EventBatchStatus>;
template class Batcher<ZAQEventBatchStatus>;

} // namespace ferrow
