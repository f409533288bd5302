// The sender queue of one exactly-once file reader: one slot per range checkpoint of
// the reader, so at most one item per range is in flight. An item that takes a slot
// saves the slot's checkpoint, not yet committed; a range sent again goes back to the
// slot of its checkpoint. Items are exactly-once items (ExactlyOnceSenderQueueItem, the
// base of the log-service flusher's). Owned and driven by the exactly-once queue
// manager under its sender-queue lock. Leaves the queue metrics at their initial values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"

namespace ferrow {

struct RangeCheckpoint;

class ExactlyOnceSenderQueue : public BoundedSenderQueueInterface {
public:
    // One slot per checkpoint; checkpoint i belongs to slot i and carries index i and a
    // hash key. The record is published complete.
    ExactlyOnceSenderQueue(const std::vector<std::shared_ptr<RangeCheckpoint>>& checkpoints,
                           QueueKey key,
                           const CollectionPipelineContext& ctx,
                           WallClock clock = nullptr);

    // False, with the item left to the caller, for a range sent again whose slot is
    // taken or lies outside the queue, and for an item that is not an exactly-once item
    // carrying its range. A new range waits in the extra buffer while every slot is
    // taken, its checkpoint untouched.
    bool Push(std::unique_ptr<SenderQueueItem>&& item) override;
    // Destroys the item; a slot it frees goes to the first item of the extra buffer.
    // Leaves the checkpoint to the flusher, which commits it before.
    bool Remove(SenderQueueItem* item) override;
    // In slot order. The limited walk stops at the first occupied slot, sending or not,
    // at which the remaining limit is 0 or a limiter refuses; refusals are not counted.
    // It passes over idle items whose not-before time lies ahead.
    void GetAvailableItems(std::vector<SenderQueueItem*>& items, int32_t limit) override;
    // Whose items a fetch hands out: the ranges whose request never went out (new ones,
    // and those read again that no life before sent), those a life before sent (most
    // likely held by the service already, sent again only for the answer that commits
    // them; a limited fetch leaves them a second in their slot first, unless answers come
    // unqueued and the limiters have room to spare), or both. A record says sent once its
    // flusher saw the request's body go out whole (RangeCheckpoint::NoteSent), not at the
    // hand-out: a range a kill cut before its body went out goes in the first turn at the
    // next start.
    enum class Turn { kUnsent, kSentBefore, kAll };
    // As above, the items of `turn` only; how many it handed out.
    int32_t GetAvailableItems(std::vector<SenderQueueItem*>& items, int32_t limit, Turn turn);
    // Occupied slots.
    size_t Size() const override { return mSize; }

    // The same checkpoints (a reader that took over its predecessor's state at a
    // configuration change) change nothing: what is queued goes on. Other ones: starts
    // over, empty, with one slot per new checkpoint and the same limiters. An item being
    // sent lives on outside the slots until its completion removes it (or, put back for
    // a later try, until the next fetch), so its sender never holds a dangling pointer;
    // every other item is destroyed. None is lost: the reader that brings the new
    // checkpoints superseded the one before and starts at its first uncommitted range
    // (or behind its last committed one), before every range held here, and reads them
    // again. A full queue gives its feedback, as a pop that opens it would.
    void ReplaceCheckpoints(const std::vector<std::shared_ptr<RangeCheckpoint>>& checkpoints);
    // Items that outlived a replacement while being sent.
    bool HasRetiredItems() const { return !mRetiredItems.empty(); }
    // When the range that has waited longest in a slot was pushed; the latest time there
    // is for none.
    std::chrono::system_clock::time_point OldestEnqueueTime() const;

    // The agent's exit test, set once at start-up before any queue is used (empty:
    // never exiting). Once it holds, no range takes a slot any more: a range pushed
    // then and the ranges of the extra buffer are accepted and dropped unsaved, so no
    // slot's stored checkpoint moves past data that was never delivered; the reader
    // reads them again after the restart.
    static void SetExitCheck(std::function<bool()> isExiting);

private:
    void TakeFromExtraBuffer(std::unique_ptr<SenderQueueItem>&& item) override;
    bool Holds(const SenderQueueItem* item) const override;
    // Puts a new range into the first free slot from the write cursor on, binding it to
    // that slot's checkpoint; false, with the item untouched, when every slot is taken.
    bool PlaceNewRange(std::unique_ptr<SenderQueueItem>& item);
    // The checkpoint of the item that took a slot, not committed, is saved and the slot
    // counted.
    void Occupy(RangeCheckpoint& checkpoint);
    // Tells the file how many of its slots are taken (RangeCheckpoint's RangeScale).
    void PublishSlotsTaken() const;
    // Idle, and its range's record stored (saved again now when it was not).
    static bool Sendable(const SenderQueueItem& item);
    // The item is of `turn`.
    static bool InTurn(const SenderQueueItem& item, Turn turn);
    // The item goes out now: from then on it is an ordinary range of this life.
    static void MarkSent(SenderQueueItem& item);
    // A range a life before sent, in its hold, that may go now all the same: where
    // answers come back without queueing (ConcurrencyLimiter::AnswersUnqueued), while
    // every limiter stays at most half taken, so that new ranges keep the other half. Held
    // to the end, it would go out just when, in lives about as long as the hold and an
    // answer together, its answer can no longer come before the next kill: life after
    // life, while the rest of its file waits for the slot until the file is deleted
    // unread. Otherwise it waits: in a crash loop that hears no answer a copy sent early is
    // never confirmed, and into a backlog it takes the service's time; either way it takes
    // room a new range needs.
    bool HeldWithRoomToSpare(const SenderQueueItem& item) const;
    // Destroys retired items whose send has ended without a removal.
    void DropIdleRetiredItems();
    // Whether the queue's file is read again by another reader from the stored ranges
    // (ExactlyOnceFileState::Supersede): what it holds unsent is dropped.
    bool DropsUnsent() const;
    static bool DropsUnsent(const RangeCheckpoint& checkpoint);
    void DropUnsentOfSupersededFile();
    static bool IsExiting();

    std::vector<std::unique_ptr<SenderQueueItem>> mSlots;
    // Where the search for a free slot starts; never decreases.
    uint64_t mWrite = 0;
    size_t mSize = 0;
    std::vector<std::shared_ptr<RangeCheckpoint>> mCheckpoints;
    std::vector<std::unique_ptr<SenderQueueItem>> mRetiredItems;
    // The first push takes the rate and the concurrency limiters from the item's
    // flusher; a replacement keeps them.
    bool mLimitersSetUp = false;
};

} // namespace ferrow
