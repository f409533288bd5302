/*
 * Stores items in ring slots between a read and a write cursor and lends out plain pointers to
 * them while keeping ownership. A push fills a slot, or the extra buffer when none is free. A
 * fetch takes nothing out of the ring: the item stays in its slot until Remove destroys it. Remove
 * then refills the ring from the extra buffer, or, when that is empty, checks whether the queue
 * has drained enough to give feedback.
 */
#include "collection_pipeline/queue/SenderQueue.h"

namespace ferrow {

SenderQueue::SenderQueue(size_t cap,
                         size_t low,
                         size_t high,
                         QueueKey key,
                         const std::string& flusherId,
                         const CollectionPipelineContext& ctx,
                         WallClock clock)
    : QueueInterface(key, cap, ctx, std::move(clock)),
      BoundedSenderQueueInterface(low, high, flusherId),
      mQueue(cap) {
    mFetchTimesCnt = mMetricsRecordRef.CreateCounter(METRIC_COMPONENT_FETCH_TIMES_TOTAL);
    mValidFetchTimesCnt = mMetricsRecordRef.CreateCounter(METRIC_COMPONENT_VALID_FETCH_TIMES_TOTAL);
    mFetchedTimesCnt = mMetricsRecordRef.CreateCounter("fetched_items_total");
    WriteMetrics::GetInstance()->CommitMetricsRecordRef(mMetricsRecordRef);
}

bool SenderQueue::Push(std::unique_ptr<SenderQueueItem>&& item) {
    item->mEnqueTime = mClock();
    // Read before the move, which leaves `item` empty; the byte gauges below still need it.
    const size_t size = item->mData.size();
    AddCounter(mInItemsTotal, 1);
    AddCounter(mInItemDataSizeBytes, size);

    // The ring does not change on this path, so its own size and byte gauges are left as they are.
    if (mSize == mCapacity) {
        mExtraBuffer.push_back(std::move(item));
        SetIntGauge(mExtraBufferSize, mExtraBuffer.size());
        AddIntGauge(mExtraBufferDataSizeBytes, size);
        return true;
    }
    Place(std::move(item));
    ChangeStateIfNeededAfterPush();

    SetIntGauge(mQueueSizeTotal, mSize);
    AddIntGauge(mQueueDataSizeByte, size);
    UpdateValidToPushGauge();
    return true;
}

bool SenderQueue::HasIdleItem() const {
    for (uint64_t cursor = mRead; cursor < mWrite; ++cursor) {
        const SenderQueueItem* item = SlotOf(cursor).get();
        if (item != nullptr && item->mStatus.load(std::memory_order_acquire) == SendingStatus::IDLE) {
            return true;
        }
    }
    return false;
}

bool SenderQueue::Remove(SenderQueueItem* item) {
    if (item == nullptr) {
        return false;
    }
    uint64_t cursor = mRead;
    // Pointers are compared and not followed until a slot matches, so an item this queue does not
    // hold gives false with nothing changed.
    while (cursor < mWrite && SlotOf(cursor).get() != item) {
        ++cursor;
    }
    if (cursor == mWrite) {
        return false;
    }
    // Taken now because the reset below destroys the item.
    const auto enqueTime = item->mEnqueTime;
    const size_t size = item->mData.size();
    SlotOf(cursor).reset();
    // Only holes at the front move the cursor. With items at cursors 0, 1 and 2, removing 1 leaves
    // it at 0; removing 0 next takes it to 2.
    while (mRead < mWrite && SlotOf(mRead) == nullptr) {
        ++mRead;
    }
    --mSize;

    AddCounter(mOutItemsTotal, 1);
    AddTimeCounter(mTotalDelayMs, mClock() - enqueTime);
    SubIntGauge(mQueueDataSizeByte, size);

    // The item at the front of the extra buffer takes the free place at once. The ring is then as
    // full as before the removal, so this path returns without the state check or feedback.
    if (!mExtraBuffer.empty()) {
        std::unique_ptr<SenderQueueItem> next = std::move(mExtraBuffer.front());
        mExtraBuffer.pop_front();
        const size_t nextSize = next->mData.size();
        TakeFromExtraBuffer(std::move(next));
        SetIntGauge(mExtraBufferSize, mExtraBuffer.size());
        SubIntGauge(mExtraBufferDataSizeBytes, nextSize);
        return true;
    }
    if (ChangeStateIfNeededAfterPop()) {
        GiveFeedback();
    }
    SetIntGauge(mQueueSizeTotal, mSize);
    UpdateValidToPushGauge();
    return true;
}

void SenderQueue::GetAvailableItems(std::vector<SenderQueueItem*>& items, int32_t limit) {
    AddCounter(mFetchTimesCnt, 1);
    if (mSize == 0) {
        return;
    }
    // A negative limit takes every idle item, without TryHandOut and without looking at the
    // not-before time.
    if (limit < 0) {
        bool handedOut = false;
        for (uint64_t cursor = mRead; cursor < mWrite; ++cursor) {
            SenderQueueItem* item = SlotOf(cursor).get();
            if (item == nullptr) {
                continue;
            }
            AddCounter(mFetchedTimesCnt, 1);
            if (item->mStatus.load(std::memory_order_acquire) == SendingStatus::IDLE) {
                // Later fetches pass over the item from here on, so it is not handed out twice.
                item->mStatus.store(SendingStatus::SENDING, std::memory_order_release);
                items.push_back(item);
                handedOut = true;
            }
        }
        if (handedOut) {
            AddCounter(mValidFetchTimesCnt, 1);
        }
        return;
    }
    bool handedOut = false;
    const auto now = mClock();
    for (uint64_t cursor = mRead; cursor < mWrite; ++cursor) {
        SenderQueueItem* item = SlotOf(cursor).get();
        // The status is tested before the not-before time: that time is written before the status
        // turns idle, so only an acquire load that saw IDLE makes it right to read.
        if (item == nullptr || item->mStatus.load(std::memory_order_acquire) != SendingStatus::IDLE
            || item->mNotBefore > now) {
            continue;
        }
        // The walk stops at the first item it may not hand out; the next call starts
        // again from the read cursor.
        if (limit == 0 || !TryHandOut(*item)) {
            AddCounter(mValidFetchTimesCnt, 1);
            return;
        }
        AddCounter(mFetchedTimesCnt, 1);
        items.push_back(item);
        handedOut = true;
        // With a limit of 2 and three idle items that may go, the first two are handed out and the
        // walk stops at the third.
        --limit;
    }
    if (handedOut) {
        AddCounter(mValidFetchTimesCnt, 1);
    }
}

void SenderQueue::ForEachItem(const std::function<void(const SenderQueueItem&)>& visit) const {
    for (uint64_t cursor = mRead; cursor < mWrite; ++cursor) {
        if (const SenderQueueItem* item = SlotOf(cursor).get(); item != nullptr) {
            visit(*item);
        }
    }
}

// Updates the ring's gauges only; Remove adjusts those of the extra buffer itself.
void SenderQueue::TakeFromExtraBuffer(std::unique_ptr<SenderQueueItem>&& item) {
    const size_t size = item->mData.size();
    Place(std::move(item));
    SetIntGauge(mQueueSizeTotal, mSize);
    AddIntGauge(mQueueDataSizeByte, size);
}

bool SenderQueue::Holds(const SenderQueueItem* item) const {
    for (uint64_t cursor = mRead; cursor < mWrite; ++cursor) {
        if (SlotOf(cursor).get() == item) {
            return true;
        }
    }
    return false;
}

// Needs mSize below mCapacity. Then either a hole lies between the cursors, or they are less than
// the capacity apart and the slot at the write cursor is free. With capacity 3, read 1, write 3
// and no hole, the item goes to cursor 3, which is slot 0.
void SenderQueue::Place(std::unique_ptr<SenderQueueItem>&& item) {
    for (uint64_t cursor = mRead; cursor < mWrite; ++cursor) {
        if (SlotOf(cursor) == nullptr) {
            SlotOf(cursor) = std::move(item);
            ++mSize;
            return;
        }
    }
    SlotOf(mWrite++) = std::move(item);
    ++mSize;
}

} // namespace ferrow
