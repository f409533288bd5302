/*
 * Moves items through a first-in, first-out ring and keeps the open or closed state, the counters
 * and the gauge in step with its size. Push closes the queue at the high watermark, and Pop
 * reopens it at the low one and then calls the upstream receivers. TakeFront and Adopt move items
 * without those checks.
 */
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
    // Labels have to be added before the commit below, which publishes the record.
    if (ctx.IsExactlyOnceEnabled()) {
        mMetricsRecordRef.AddLabels({{"exactly_once_enabled", "true"}});
    }
    WriteMetrics::GetInstance()->CommitMetricsRecordRef(mMetricsRecordRef);
}

bool BoundedProcessQueue::Push(std::unique_ptr<ProcessQueueItem>&& item) {
    if (!IsValidToPush()) {
        return false;
    }
    // The size is kept because the item is gone after the move. The state check follows the
    // insertion, as it compares the new size.
    const size_t size = StampForPush(*item);
    mQueue.push_back(std::move(item));
    ChangeStateIfNeededAfterPush();
    CountPush(size);
    UpdateValidToPushGauge();
    return true;
}

bool BoundedProcessQueue::Pop(std::unique_ptr<ProcessQueueItem>& item) {
    if (!PopFront(mQueue, !mQueue.empty(), item)) {
        return false;
    }
    // True only on the pop that reopens the queue. With watermarks 5 and 10, the tenth item closes
    // it, the pops down to 6 tell nobody, and the one that leaves 5 gives feedback.
    if (ChangeStateIfNeededAfterPop()) {
        GiveFeedback();
    }
    CountPop(*item);
    UpdateValidToPushGauge();
    return true;
}

bool BoundedProcessQueue::TakeFront(std::unique_ptr<ProcessQueueItem>& item) {
    if (mQueue.empty()) {
        return false;
    }
    item = std::move(mQueue.front());
    mQueue.pop_front();
    return true;
}

// Takes the item even when the queue is closed, so the size can pass the high watermark: 10 items
// plus 2 adopted make 12. That is why the test is "at least" and not an equality.
void BoundedProcessQueue::Adopt(std::unique_ptr<ProcessQueueItem>&& item) {
    const size_t size = item->mDataSize;
    mQueue.push_back(std::move(item));
    if (Size() >= mHighWatermark) {
        mValidToPush.store(false, std::memory_order_relaxed);
    }
    CountPush(size);
    UpdateValidToPushGauge();
}

void BoundedProcessQueue::SetPipelineForItems(const std::shared_ptr<CollectionPipeline>& pipeline) {
    GivePipelineToItems(mQueue, pipeline);
}

void BoundedProcessQueue::SetUpStreamFeedbacks(std::vector<FeedbackInterface*>&& feedbacks) {
    // GiveFeedback calls each pointer unchecked, so nulls must go here. The receivers are not
    // owned and must stay alive while the queue can call them.
    feedbacks.erase(std::remove(feedbacks.begin(), feedbacks.end(), nullptr), feedbacks.end());
    mUpStreamFeedbacks = std::move(feedbacks);
}

void BoundedProcessQueue::GiveFeedback() const {
    for (FeedbackInterface* feedback : mUpStreamFeedbacks) {
        feedback->Feedback(mKey);
    }
}

} // namespace ferrow
