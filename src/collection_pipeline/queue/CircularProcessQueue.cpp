/*
 * Stores event groups in a ring and makes room for new ones by dropping the oldest. The count of
 * queued events is kept equal to the sum over the groups in the ring, so each method that adds or
 * removes a group must change both together. Push and Pop also keep the metrics, while TakeFront
 * and Reset leave them alone.
 */
#include "collection_pipeline/queue/CircularProcessQueue.h"

#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "logger/Logger.h"

namespace ferrow {

CircularProcessQueue::CircularProcessQueue(
    size_t cap, QueueKey key, uint32_t priority, const CollectionPipelineContext& ctx, WallClock clock)
    : QueueInterface(key, cap, ctx, std::move(clock)), ProcessQueueInterface(priority, ctx) {
    mMetricsRecordRef.AddLabels({{METRIC_LABEL_KEY_QUEUE_TYPE, "circular"}});
    mDroppedEventsCnt = mMetricsRecordRef.CreateCounter(METRIC_DISCARDED_EVENTS_TOTAL);
    // Committed last, after the label and the counter were added, so the record is complete when
    // it is published.
    WriteMetrics::GetInstance()->CommitMetricsRecordRef(mMetricsRecordRef);
}

void CircularProcessQueue::SetPipelineForItems(const std::shared_ptr<CollectionPipeline>& pipeline) {
    GivePipelineToItems(mQueue, pipeline);
}

bool CircularProcessQueue::Push(std::unique_ptr<ProcessQueueItem>&& item) {
    const size_t eventCnt = item->mEventGroup.GetEvents().size();
    // Refused before anything is evicted: emptying the queue would not make it fit.
    if (eventCnt > mCapacity) {
        return false;
    }
    // With capacity 10 and groups of 4, 3 and 2 events, a push of 5 evicts the 4 (9 + 5 > 10) and
    // stops, as 5 + 5 fits. An emptied queue has room too, because larger groups were refused
    // above.
    while (!mQueue.empty() && mEventCnt + eventCnt > mCapacity) {
        const ProcessQueueItem& oldest = *mQueue.front();
        // Both sizes are read before pop_front, which ends the life of the group `oldest` refers
        // to.
        const size_t oldestEventCnt = oldest.mEventGroup.GetEvents().size();
        const size_t oldestSize = oldest.mDataSize;
        mQueue.pop_front();
        mEventCnt -= oldestEventCnt;
        SetIntGauge(mQueueSizeTotal, mEventCnt);
        SubIntGauge(mQueueDataSizeByte, oldestSize);
        AddCounter(mDroppedEventsCnt, oldestEventCnt);
    }
    const size_t size = StampForPush(*item);
    mQueue.push_back(std::move(item));
    mEventCnt += eventCnt;
    CountPush(size);
    return true;
}

bool CircularProcessQueue::Pop(std::unique_ptr<ProcessQueueItem>& item) {
    // Groups without events wait while the queue holds no events.
    if (!PopFront(mQueue, mEventCnt > 0, item)) {
        return false;
    }
    mEventCnt -= item->mEventGroup.GetEvents().size();
    CountPop(*item);
    return true;
}

bool CircularProcessQueue::TakeFront(std::unique_ptr<ProcessQueueItem>& item) {
    if (mQueue.empty()) {
        return false;
    }
    item = std::move(mQueue.front());
    mQueue.pop_front();
    mEventCnt -= item->mEventGroup.GetEvents().size();
    return true;
}

void CircularProcessQueue::Adopt(std::unique_ptr<ProcessQueueItem>&& item) {
    // Read before the move, which leaves `item` empty. Unlike Push, this neither stamps the group
    // nor checks the capacity.
    const size_t size = item->mDataSize;
    mEventCnt += item->mEventGroup.GetEvents().size();
    mQueue.push_back(std::move(item));
    CountPush(size);
}

void CircularProcessQueue::Reset(size_t cap) {
    size_t discarded = 0;
    // With groups of 4, 3 and 2 events and a new capacity of 5, only the 4 goes, as the remaining
    // 5 events fit. `discarded` counts groups, not events.
    while (!mQueue.empty() && mEventCnt > cap) {
        mEventCnt -= mQueue.front()->mEventGroup.GetEvents().size();
        mQueue.pop_front();
        ++discarded;
    }
    if (discarded > 0) {
        LOG_WARNING(sLogger,
                    ("new circular process queue capacity is smaller than old queue size",
                     "discard old data")("discard cnt", discarded)("config", mServices.QueueKeys().GetName(mKey)));
    }
    SetDownStreamQueues({});
    mCapacity = cap;
}

} // namespace ferrow
