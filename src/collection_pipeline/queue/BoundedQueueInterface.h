// A queue that stops accepting data at its high watermark and accepts again, telling
// its producers through GiveFeedback, once it has drained to its low watermark. Sizes
// change one item at a time, so the watermark tests are equalities. Shared by the
// bounded process queue and every sender queue.
#pragma once

#include <atomic>
#include <cstddef>

#include "collection_pipeline/queue/QueueInterface.h"

namespace ferrow {

template <typename T>
class BoundedQueueInterface : virtual public QueueInterface<T> {
public:
    // The most-derived class builds the QueueInterface part first.
    BoundedQueueInterface(size_t low, size_t high) : mLowWatermark(low), mHighWatermark(high) {
        this->mMetricsRecordRef.AddLabels({{METRIC_LABEL_KEY_QUEUE_TYPE, "bounded"}});
        mValidToPushFlag = this->mMetricsRecordRef.CreateIntGauge(METRIC_COMPONENT_QUEUE_VALID_TO_PUSH_FLAG);
    }

    virtual void GiveFeedback() const = 0;
    size_t Size() const override = 0;

    // Whether the queue accepts data: what the managers answer producers with. A process
    // queue reads the flags of its downstream sender queues under its own manager's lock
    // while their manager changes them, hence atomic; the flag orders nothing else.
    bool IsValidToPush() const { return mValidToPush.load(std::memory_order_relaxed); }
    // How many items it takes before it stops accepting: 0 while it refuses.
    size_t Room() const {
        const size_t size = this->Size();
        return IsValidToPush() && size < mHighWatermark ? mHighWatermark - size : 0;
    }

protected:
    // After an item was added.
    void ChangeStateIfNeededAfterPush() {
        if (this->Size() == mHighWatermark) {
            mValidToPush.store(false, std::memory_order_relaxed);
        }
    }
    // After an item was taken out; true when the queue has just become valid again,
    // which is when the caller gives feedback.
    bool ChangeStateIfNeededAfterPop() {
        if (!IsValidToPush() && this->Size() == mLowWatermark) {
            mValidToPush.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }
    void UpdateValidToPushGauge() { SetIntGauge(mValidToPushFlag, IsValidToPush() ? 1 : 0); }

    IntGaugePtr mValidToPushFlag;
    size_t mLowWatermark;
    size_t mHighWatermark;
    std::atomic_bool mValidToPush{true};
};

} // namespace ferrow
