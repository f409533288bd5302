// The sender queue of one flusher: a fixed ring of item slots from which items are
// removed out of order as their sends finish. The cursors never wrap (a slot is the
// cursor modulo the capacity); removed items leave holes between them, which pushes fill
// first. Driven by the sender queue manager under its lock; push, remove and fetch scan
// at most the capacity and allocate nothing but growth of the extra buffer and of the
// caller's vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"

namespace ferrow {

class SenderQueue : public BoundedSenderQueueInterface {
public:
    // `cap` is at least 1. The record is published complete.
    SenderQueue(size_t cap,
                size_t low,
                size_t high,
                QueueKey key,
                const std::string& flusherId,
                const CollectionPipelineContext& ctx,
                WallClock clock = nullptr);

    // Always takes the item: into the ring, or into the extra buffer while the ring is full.
    bool Push(std::unique_ptr<SenderQueueItem>&& item) override;
    bool Remove(SenderQueueItem* item) override;
    // A limited fetch passes over idle items whose not-before time lies ahead.
    void GetAvailableItems(std::vector<SenderQueueItem*>& items, int32_t limit) override;
    size_t Size() const override { return mSize; }
    // True when an item of the ring is idle: one a fetch could hand out, now or later.
    bool HasIdleItem() const;
    // Each item of the ring, in order (not those of the extra buffer).
    void ForEachItem(const std::function<void(const SenderQueueItem&)>& visit) const;

private:
    void TakeFromExtraBuffer(std::unique_ptr<SenderQueueItem>&& item) override;
    bool Holds(const SenderQueueItem* item) const override;
    // Puts the item into the first hole, or at the write cursor.
    void Place(std::unique_ptr<SenderQueueItem>&& item);
    std::unique_ptr<SenderQueueItem>& SlotOf(uint64_t cursor) { return mQueue[cursor % mCapacity]; }
    const std::unique_ptr<SenderQueueItem>& SlotOf(uint64_t cursor) const { return mQueue[cursor % mCapacity]; }

    std::vector<std::unique_ptr<SenderQueueItem>> mQueue;
    uint64_t mWrite = 0;
    uint64_t mRead = 0;
    size_t mSize = 0;

    CounterPtr mFetchTimesCnt;
    CounterPtr mValidFetchTimesCnt;
    CounterPtr mFetchedTimesCnt;
};

} // namespace ferrow
