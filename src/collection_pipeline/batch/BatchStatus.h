// What a batcher keeps beside each open batch: how many events it holds, their size
// and when it began. ZAQEventBatchStatus adds the minute of the first event's own time,
// for the zaq flusher's rule of which events may share a batch (NeedFlush).
#pragma once

#include <cstdint>

#include "models/PipelineEventPtr.h"

namespace ferrow {

class EventBatchStatus {
public:
    virtual ~EventBatchStatus() = default;

    // Count, size and create time back to 0.
    virtual void Reset();
    // Records an event joining the batch; the first one sets the create time to
    // `nowSeconds`, the reading of the clock that the batch's age is then asked against:
    // a second reading could lie in the next second, and the batch would look younger
    // than the time-out of 0 that cuts every event off.
    virtual void Update(const PipelineEventPtr& event, int64_t nowSeconds);

    // Records `count` more events of a batch that already holds one, the size then
    // being `sizeBytes`; the times stay those of the first event.
    void AddJoined(uint32_t count, uint32_t sizeBytes) {
        mCnt += count;
        mSizeBytes = sizeBytes;
    }

    uint32_t GetCnt() const { return mCnt; }
    uint32_t GetSize() const { return mSizeBytes; }
    // 0 while the batch holds no event.
    int64_t GetCreateTime() const { return mCreateTime; }

protected:
    uint32_t mCnt = 0;
    // Sum of the events' data sizes, wrapping at 32 bits.
    uint32_t mSizeBytes = 0;
    int64_t mCreateTime = 0;
};

class ZAQEventBatchStatus : public EventBatchStatus {
public:
    void Reset() override;
    void Update(const PipelineEventPtr& event, int64_t nowSeconds) override;

    // The first event's timestamp / 60, truncated toward zero.
    int64_t GetCreateTimeMinute() const { return mCreateTimeMinute; }

    // True when the open batch of `status` must be flushed before `event` joins it:
    // the batch is older than `timeoutSecs` at `nowSeconds` (the status's clock, read
    // once for a whole group by the caller); or, for a metric, the event is stamped
    // more than 300 s away from the batch's create time; or, for any other event, it
    // is stamped in another minute than the batch's first event.
    static bool NeedFlush(const ZAQEventBatchStatus& status,
                          const PipelineEventPtr& event,
                          uint32_t timeoutSecs,
                          int64_t nowSeconds);

private:
    int64_t mCreateTimeMinute = 0;
};

} // namespace ferrow
