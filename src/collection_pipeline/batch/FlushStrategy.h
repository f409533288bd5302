// When a batcher closes a batch: the event strategy tests one open batch item by its
// status (size, count, age), the group strategy the queue of finished batches that
// group batching collects. Plain tests on incrementally kept sizes: none walks events.
#pragma once

#include <algorithm>

#include <cstdint>

#include "collection_pipeline/batch/BatchStatus.h"
#include "models/PipelineEventPtr.h"

namespace ferrow {

// What a flusher hands to Batcher::Init, in this order.
struct DefaultFlushStrategyOptions {
    uint32_t mMaxSizeBytes = 0;
    uint32_t mMinSizeBytes = 0;
    uint32_t mMinCnt = 0;
    uint32_t mTimeoutSecs = 0;
};

template <typename T>
class EventFlushStrategy {
public:
    void SetMaxSizeBytes(uint32_t size) { mMaxSizeBytes = size; }
    void SetMinSizeBytes(uint32_t size) { mMinSizeBytes = size; }
    void SetMinCnt(uint32_t cnt) { mMinCnt = cnt; }
    void SetTimeoutSecs(uint32_t secs) { mTimeoutSecs = secs; }
    uint32_t GetMaxSizeBytes() const { return mMaxSizeBytes; }
    uint32_t GetMinSizeBytes() const { return mMinSizeBytes; }
    uint32_t GetMinCnt() const { return mMinCnt; }
    uint32_t GetTimeoutSecs() const { return mTimeoutSecs; }

    bool NeedFlushBySize(const T& status) const { return status.GetSize() >= mMinSizeBytes; }
    // Equality, tested after the event was counted: a minimum count of 0 never fires.
    bool NeedFlushByCnt(const T& status) const { return status.GetCnt() == mMinCnt; }
    // The same for a batch `scale` times the usual size (a new exactly-once range of a
    // file whose slots wait for their answers), never above the upper limit.
    bool NeedFlushBySize(const T& status, uint32_t scale) const {
        return status.GetSize() >= std::min<uint64_t>(static_cast<uint64_t>(mMinSizeBytes) * scale, mMaxSizeBytes);
    }
    bool NeedFlushByCnt(const T& status, uint32_t scale) const {
        return mMinCnt != 0 && static_cast<uint64_t>(status.GetCnt()) >= static_cast<uint64_t>(mMinCnt) * scale;
    }
    // Whether a batch of `cnt` events and `sizeBytes` is closed by its size or count, as
    // NeedFlushBySize and NeedFlushByCnt (with `scale`) tell of a status.
    bool ClosesBySizeOrCnt(uint32_t sizeBytes, uint32_t cnt, uint32_t scale) const {
        if (scale == 1) {
            return sizeBytes >= mMinSizeBytes || cnt == mMinCnt;
        }
        return sizeBytes >= std::min<uint64_t>(static_cast<uint64_t>(mMinSizeBytes) * scale, mMaxSizeBytes)
            || (mMinCnt != 0 && static_cast<uint64_t>(cnt) >= static_cast<uint64_t>(mMinCnt) * scale);
    }
    bool SizeReachingUpperLimit(const T& status) const { return ReachesUpperLimit(status.GetSize()); }
    bool ReachesUpperLimit(uint32_t sizeBytes) const { return sizeBytes >= mMaxSizeBytes; }
    // Whether the open batch must close before `event` joins it; `nowSeconds` is the
    // batcher's clock. Only asked of a batch that holds events.
    bool NeedFlushByTime(const T& status, const PipelineEventPtr& event, int64_t nowSeconds) const;

private:
    uint32_t mMaxSizeBytes = 0;
    uint32_t mMinSizeBytes = 0;
    uint32_t mMinCnt = 0;
    uint32_t mTimeoutSecs = 0;
};

// Age reached (or passed) the time-out.
template <>
inline bool EventFlushStrategy<EventBatchStatus>::NeedFlushByTime(const EventBatchStatus& status,
                                                                  const PipelineEventPtr& /*event*/,
                                                                  int64_t nowSeconds) const {
    return nowSeconds - status.GetCreateTime() >= static_cast<int64_t>(mTimeoutSecs);
}

// Older than the time-out, or the event's own time does not fit the batch (the zaq rule
// of ZAQEventBatchStatus::NeedFlush).
template <>
inline bool EventFlushStrategy<ZAQEventBatchStatus>::NeedFlushByTime(const ZAQEventBatchStatus& status,
                                                                     const PipelineEventPtr& event,
                                                                     int64_t nowSeconds) const {
    return ZAQEventBatchStatus::NeedFlush(status, event, mTimeoutSecs, nowSeconds);
}

class GroupFlushStrategy {
public:
    GroupFlushStrategy(uint32_t minSizeBytes, uint32_t timeoutSecs)
        : mMinSizeBytes(minSizeBytes), mTimeoutSecs(timeoutSecs) {}

    uint32_t GetMinSizeBytes() const { return mMinSizeBytes; }
    uint32_t GetTimeoutSecs() const { return mTimeoutSecs; }
    bool NeedFlushBySize(uint32_t groupSizeBytes) const { return groupSizeBytes >= mMinSizeBytes; }
    bool NeedFlushByTime(int64_t createTime, int64_t nowSeconds) const {
        return nowSeconds - createTime >= static_cast<int64_t>(mTimeoutSecs);
    }

private:
    uint32_t mMinSizeBytes;
    uint32_t mTimeoutSecs;
};

} // namespace ferrow
