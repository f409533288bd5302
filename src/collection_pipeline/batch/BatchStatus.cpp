/*
 * Tracks an open batch's figures and decides whether an event may still join it; a create time of
 * 0 marks the batch as empty, so Reset must precede the next batch's first Update.
 */
#include "collection_pipeline/batch/BatchStatus.h"

namespace ferrow {

void EventBatchStatus::Reset() {
    mCnt = 0;
    mSizeBytes = 0;
    mCreateTime = 0;
}

void EventBatchStatus::Update(const PipelineEventPtr& event, int64_t nowSeconds) {
    if (mCreateTime == 0) {
        mCreateTime = nowSeconds;
    }
    ++mCnt;
    mSizeBytes += static_cast<uint32_t>(event->DataSize());
}

void ZAQEventBatchStatus::Reset() {
    EventBatchStatus::Reset();
    mCreateTimeMinute = 0;
}

void ZAQEventBatchStatus::Update(const PipelineEventPtr& event, int64_t nowSeconds) {
    // Tested ahead of the base call, which sets mCreateTime and would hide that this event is the
    // first.
    if (mCreateTime == 0) {
        mCreateTimeMinute = event->GetTimestamp() / 60;
    }
    EventBatchStatus::Update(event, nowSeconds);
}

bool ZAQEventBatchStatus::NeedFlush(const ZAQEventBatchStatus& status,
                                    const PipelineEventPtr& event,
                                    uint32_t timeoutSecs,
                                    int64_t nowSeconds) {
    // With a time-out of 5, a batch begun at 100 is still young enough at 105 and is cut at 106.
    if (nowSeconds - status.mCreateTime > static_cast<int64_t>(timeoutSecs)) {
        return true;
    }
    const int64_t timestamp = event->GetTimestamp();
    if (event->GetType() == PipelineEvent::Type::METRIC) {
        // Unsigned difference: timestamps far apart must not overflow.
        const uint64_t a = static_cast<uint64_t>(status.mCreateTime);
        const uint64_t b = static_cast<uint64_t>(timestamp);
        const uint64_t distance = status.mCreateTime > timestamp ? a - b : b - a;
        return distance > 300;
    }
    // Stamps 119 and 120 give minutes 1 and 2, so one second apart can already cut.
    return timestamp / 60 != status.mCreateTimeMinute;
}

} // namespace ferrow
