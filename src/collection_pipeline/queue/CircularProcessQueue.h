// The process queue of a pipeline whose inputs cannot be held back: it never tells a
// producer to wait. Its capacity counts events; a group that does not fit evicts the
// oldest groups until it does, and only a group larger than the whole capacity is
// refused, before anything is evicted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "collection_pipeline/queue/ItemRing.h"
#include "collection_pipeline/queue/ProcessQueueInterface.h"

namespace ferrow {

class CircularProcessQueue : public ProcessQueueInterface {
public:
    // `cap` in events. Popping starts disabled; the record is published complete.
    CircularProcessQueue(
        size_t cap, QueueKey key, uint32_t priority, const CollectionPipelineContext& ctx, WallClock clock = nullptr);

    void SetPipelineForItems(const std::shared_ptr<CollectionPipeline>& pipeline) override;
    // False only for a group with more events than the capacity, which stays with the
    // caller; the queue then keeps what it holds.
    bool Push(std::unique_ptr<ProcessQueueItem>&& item) override;
    // As BoundedProcessQueue::Pop; nothing is popped while the queue holds no events.
    bool Pop(std::unique_ptr<ProcessQueueItem>& item) override;
    // The number of queued events, not of groups.
    size_t Size() const override { return mEventCnt; }

    // Takes the new capacity, discarding the oldest groups while the queue holds more
    // events, and forgets the downstream queues (the pipeline sets them again). Changes
    // no metric.
    void Reset(size_t cap);

private:
    bool TakeFront(std::unique_ptr<ProcessQueueItem>& item) override;
    // Kept past the capacity; the next push evicts as usual.
    void Adopt(std::unique_ptr<ProcessQueueItem>&& item) override;

    ItemRing<std::unique_ptr<ProcessQueueItem>> mQueue;
    size_t mEventCnt = 0;
    CounterPtr mDroppedEventsCnt;
};

} // namespace ferrow
