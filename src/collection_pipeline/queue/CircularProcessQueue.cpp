#include "collection_pipeline/queue/CircularProcessQueue.h"

#include "collection_pipeline/queue/QueueKeyManager.h"
#include "logger/Logger.h"

namespace ferrow {

CircularProcessQueue::CircularProcessQueue(
    size_t cap, QueueKey key, uint32_t priority, const CollectionPipelineContext& ctx, WallClock clock)
    : QueueInterface(key, cap, ctx, std::move(clock)), ProcessQueueInterface(priority, ctx) {
    mMetricsRecordRef.AddLabels({{METRIC_LABEL_KEY_QUEUE_TYPE, "circular"}});
    mDroppedEventsCnt = mMetricsRecordRef.CreateCounter(METRIC_DISCARDED_EVENTS_TOTAL);
    WriteMetrics::GetInstance()->CommitMetricsRecordRef(mMetricsRecordRef);
}

void CircularProcessQueue::SetPipelineForItems(const std::shared_ptr<CollectionPipeline>& pipeline) {
    for (size_t i = 0; i < mQueue.size(); ++i) {
        if (!mQueue[i]->mPipeline) {
            mQueue[i]->mPipeline = pipeline;
        }
    }
}

bool CircularProcessQueue::Push(std::unique_ptr<ProcessQueueItem>&& item) {
    const size_t eventCnt = item->mEventGroup.GetEvents().size();
    // Refused before anything is evicted: emptying the queue would not make it fit.
    if (eventCnt > mCapacity) {
        return false;
    }
    while (!mQueue.empty() && mEventCnt + eventCnt > mCapacity) {
        const ProcessQueueItem& oldest = *mQueue.front();
        const size_t oldestEventCnt = oldest.mEventGroup.GetEvents().size();
        const size_t oldestSize = oldest.mDataSize;
        mQueue.pop_front();
        mEventCnt -= oldestEventCnt;
        SetIntGauge(mQueueSizeTotal, mEventCnt);
        SubIntGauge(mQueueDataSizeByte, oldestSize);
        AddCounter(mDroppedEventsCnt, oldestEventCnt);
    }
    item->mEnqueTime = mClock();
    const size_t size = item->mDataSize = item->mEventGroup.DataSize();
    mQueue.push_back(std::move(item));
    mEventCnt += eventCnt;

    AddCounter(mInItemsTotal, 1);
    AddCounter(mInItemDataSizeBytes, size);
    SetIntGauge(mQueueSizeTotal, mEventCnt);
    AddIntGauge(mQueueDataSizeByte, size);
    return true;
}

bool CircularProcessQueue::Pop(std::unique_ptr<ProcessQueueItem>& item) {
    AddCounter(mFetchTimesCnt, 1);
    if (mEventCnt == 0) {
        return false;
    }
    AddCounter(mValidFetchTimesCnt, 1);
    if (!IsValidToPop()) {
        return false;
    }
    item = std::move(mQueue.front());
    mQueue.pop_front();
    CountInProcess(*item);
    mEventCnt -= item->mEventGroup.GetEvents().size();

    AddCounter(mOutItemsTotal, 1);
    AddTimeCounter(mTotalDelayMs, mClock() - item->mEnqueTime);
    SetIntGauge(mQueueSizeTotal, mEventCnt);
    SubIntGauge(mQueueDataSizeByte, item->mDataSize);
    return true;
}

void CircularProcessQueue::Reset(size_t cap) {
    size_t discarded = 0;
    while (!mQueue.empty() && mEventCnt > cap) {
        mEventCnt -= mQueue.front()->mEventGroup.GetEvents().size();
        mQueue.pop_front();
        ++discarded;
    }
    if (discarded > 0) {
        LOG_WARNING(sLogger,
                    ("new circular process queue capacity is smaller than old queue size",
                     "discard old data")("discard cnt", discarded)("config", QueueKeyManager::GetInstance()->GetName(mKey)));
    }
    SetDownStreamQueues({});
    mCapacity = cap;
}

} // namespace ferrow
