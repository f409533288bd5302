/*
 * Gates the hand-out of queued items to the sending side and keeps the state sender queues share:
 * limiters, extra buffer, reject counters and the feedback receiver. A limited hand-out first asks
 * the limiters through LimitersAdmit; then HandOut takes the units and marks the item. The units
 * stay with the item until it is released, for example by DecreaseSendingCount or at its next
 * hand-out. Storing the queue proper is left to the derived class, which answers through Holds.
 */
#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"

#include "collection_pipeline/limiter/ConcurrencyLimiter.h"

namespace ferrow {

FeedbackInterface* BoundedSenderQueueInterface::sFeedback = nullptr;

BoundedSenderQueueInterface::BoundedSenderQueueInterface(size_t low, size_t high, const std::string& flusherId)
    : BoundedQueueInterface(low, high) {
    mMetricsRecordRef.AddLabels(
        {{METRIC_LABEL_KEY_COMPONENT_NAME, "sender_queue"}, {METRIC_LABEL_KEY_FLUSHER_PLUGIN_ID, flusherId}});
    mExtraBufferSize = mMetricsRecordRef.CreateIntGauge("extra_buffer_size");
    mExtraBufferDataSizeBytes = mMetricsRecordRef.CreateIntGauge("extra_buffer_size_bytes");
    mRejectedByRateLimiterCnt = mMetricsRecordRef.CreateCounter("rate_reject_times_total");
}

void BoundedSenderQueueInterface::SetFeedback(FeedbackInterface* feedback) {
    if (feedback != nullptr) {
        sFeedback = feedback;
    }
}

void BoundedSenderQueueInterface::GiveFeedback() const {
    // The receiver ignores the key: whether any process queue may be popped depends on
    // its downstream queues, so it wakes the processing threads.
    if (sFeedback != nullptr) {
        sFeedback->Feedback(0);
    }
}

bool BoundedSenderQueueInterface::Pop(std::unique_ptr<SenderQueueItem>& /*item*/) {
    return false;
}

void BoundedSenderQueueInterface::SetRateLimiter(uint32_t maxRate) {
    if (maxRate > 0) {
        mRateLimiter.emplace(maxRate, mClock);
    }
}

void BoundedSenderQueueInterface::SetConcurrencyLimiters(
    std::map<std::string, std::shared_ptr<ConcurrencyLimiter>>&& limiters) {
    mConcurrencyLimiters.clear();
    // The map iterates in name order, and the limiters are later asked in that order: logstore,
    // project, region when all three are given.
    for (auto& [name, limiter] : limiters) {
        if (limiter == nullptr) {
            continue;
        }
        const std::string counterName
            = name == "region" || name == "project" || name == "logstore" ? name + "_reject_times_total" : name;
        mConcurrencyLimiters.emplace_back(std::move(limiter), mMetricsRecordRef.CreateCounter(counterName));
    }
}

bool BoundedSenderQueueInterface::DecreaseSendingCount(SenderQueueItem* item) {
    // Holds is asked before the item is dereferenced, so a pointer the queue no longer holds is
    // not followed here.
    if (item == nullptr || !Holds(item)) {
        return false;
    }
    item->ReleaseLimiterUnits();
    return true;
}

std::deque<std::unique_ptr<SenderQueueItem>> BoundedSenderQueueInterface::TakeExtraBuffer() {
    std::deque<std::unique_ptr<SenderQueueItem>> taken;
    // The swap leaves the member empty, so the zeros written to both gauges below are true.
    taken.swap(mExtraBuffer);
    SetIntGauge(mExtraBufferSize, 0);
    SetIntGauge(mExtraBufferDataSizeBytes, 0);
    return taken;
}

void BoundedSenderQueueInterface::Reset(size_t cap, size_t low, size_t high) {
    // The waiting items are destroyed here; a caller that still wants them must call
    // TakeExtraBuffer first. Items in the queue proper are not touched.
    mExtraBuffer.clear();
    mLowWatermark = low;
    mHighWatermark = high;
    mValidToPush.store(true, std::memory_order_relaxed);
    mCapacity = cap;
}

bool BoundedSenderQueueInterface::TryHandOut(SenderQueueItem& item) {
    if (!LimitersAdmit(true)) {
        return false;
    }
    HandOut(item);
    return true;
}

// No concurrency unit is taken while asking, so a refusal has nothing to give back. The first
// refusal ends the search, so at most one reject counter goes up per call.
bool BoundedSenderQueueInterface::LimitersAdmit(bool countRejection) {
    if (mRateLimiter && !mRateLimiter->IsValidToPop()) {
        if (countRejection) {
            AddCounter(mRejectedByRateLimiterCnt, 1);
        }
        return false;
    }
    for (auto& [limiter, rejects] : mConcurrencyLimiters) {
        if (!limiter->IsValidToPop()) {
            if (countRejection) {
                AddCounter(rejects, 1);
            }
            return false;
        }
    }
    return true;
}

void BoundedSenderQueueInterface::HandOut(SenderQueueItem& item) {
    // Units an earlier hand-out of the item still holds go back before new ones are taken.
    item.ReleaseLimiterUnits();
    item.ReserveLimiterUnits(mConcurrencyLimiters.size());
    for (auto& entry : mConcurrencyLimiters) {
        item.TakeLimiterUnit(entry.first);
    }
    if (mRateLimiter) {
        mRateLimiter->PostPop(static_cast<uint32_t>(item.mRawSize));
    }
    // Stored last and with release order: a thread that reads SENDING with acquire order also sees
    // the units taken above.
    item.mStatus.store(SendingStatus::SENDING, std::memory_order_release);
}

} // namespace ferrow
