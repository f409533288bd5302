#include "collection_pipeline/queue/BoundedProcessQueue.h"

#include <algorithm>

namespace ferrow {

BoundedProcessQueue::BoundedProcessQueue(size_t cap,
                                         size_t low,
                                         size_t high,
                                         QueueKey key,
                                         uint32_t priority,
                                         const CollectionPipelineContext& ctx,
                                         WallClock clock)
    : QueueInterface(key, cap, ctx, std::move(clock)),
      BoundedQueueInterface(low, high),
      ProcessQueueInterface(priority, ctx),
      mQueue(high) {
    if (ctx.IsExactlyOnceEnabled()) {
        mMetricsRecordRef.AddLabels({{"exactly_once_enabled", "true"}});
    }
    WriteMetrics::GetInstance()->CommitMetricsRecordRef(mMetricsRecordRef);
}

bool BoundedProcessQueue::Push(std::unique_ptr<ProcessQueueItem>&& item) {
    if (!IsValidToPush()) {
        return false;
    }
    item->mEnqueTime = mClock();
    const size_t size = item->mDataSize = item->mEventGroup.DataSize();
    mQueue.push_back(std::move(item));
    ChangeStateIfNeededAfterPush();

    AddCounter(mInItemsTotal, 1);
    AddCounter(mInItemDataSizeBytes, size);
    SetIntGauge(mQueueSizeTotal, Size());
    AddIntGauge(mQueueDataSizeByte, size);
    UpdateValidToPushGauge();
    return true;
}

bool BoundedProcessQueue::Pop(std::unique_ptr<ProcessQueueItem>& item) {
    AddCounter(mFetchTimesCnt, 1);
    if (mQueue.empty()) {
        return false;
    }
    AddCounter(mValidFetchTimesCnt, 1);
    if (!IsValidToPop()) {
        return false;
    }
    item = std::move(mQueue.front());
    mQueue.pop_front();
    CountInProcess(*item);
    if (ChangeStateIfNeededAfterPop()) {
        GiveFeedback();
    }

    AddCounter(mOutItemsTotal, 1);
    AddTimeCounter(mTotalDelayMs, mClock() - item->mEnqueTime);
    SetIntGauge(mQueueSizeTotal, Size());
    SubIntGauge(mQueueDataSizeByte, item->mDataSize);
    UpdateValidToPushGauge();
    return true;
}

void BoundedProcessQueue::SetPipelineForItems(const std::shared_ptr<CollectionPipeline>& pipeline) {
    for (size_t i = 0; i < mQueue.size(); ++i) {
        if (!mQueue[i]->mPipeline) {
            mQueue[i]->mPipeline = pipeline;
        }
    }
}

void BoundedProcessQueue::SetUpStreamFeedbacks(std::vector<FeedbackInterface*>&& feedbacks) {
    feedbacks.erase(std::remove(feedbacks.begin(), feedbacks.end(), nullptr), feedbacks.end());
    mUpStreamFeedbacks = std::move(feedbacks);
}

void BoundedProcessQueue::GiveFeedback() const {
    for (FeedbackInterface* feedback : mUpStreamFeedbacks) {
        feedback->Feedback(mKey);
    }
}

} // namespace ferrow
