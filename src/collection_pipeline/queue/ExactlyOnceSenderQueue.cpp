#include "collection_pipeline/queue/ExactlyOnceSenderQueue.h"

#include <algorithm>

#include "checkpoint/RangeCheckpoint.h"
#include "collection_pipeline/limiter/ConcurrencyLimiter.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/queue/ExactlyOnceSenderQueueItem.h"

namespace ferrow {

namespace {

// The item as an exactly-once item with its range; null for anything else.
ExactlyOnceSenderQueueItem* AsExactlyOnceItem(SenderQueueItem* item) {
    auto* eoItem = dynamic_cast<ExactlyOnceSenderQueueItem*>(item);
    return eoItem != nullptr && eoItem->mExactlyOnceCheckpoint != nullptr ? eoItem : nullptr;
}

std::function<bool()>& ExitCheck() {
    static std::function<bool()> sExitCheck;
    return sExitCheck;
}

// How long a range a life before sent waits in its slot at a start before a limited
// fetch hands it out, unless answers come unqueued and the limiters have room to spare.
// The ranges the start reads for the first time come in behind those it reads again, and
// under a cap of a few requests the first come would take the whole cap, life after life,
// with copies the service already holds.
constexpr std::chrono::seconds kSentBeforeHold{1};

size_t LowWatermarkOf(size_t cap) {
    return cap == 0 ? 0 : cap - 1;
}

} // namespace

ExactlyOnceSenderQueue::ExactlyOnceSenderQueue(const std::vector<std::shared_ptr<RangeCheckpoint>>& checkpoints,
                                               QueueKey key,
                                               const CollectionPipelineContext& ctx,
                                               WallClock clock)
    : QueueInterface(key, checkpoints.size(), ctx, std::move(clock)),
      BoundedSenderQueueInterface(LowWatermarkOf(checkpoints.size()), checkpoints.size(), ""),
      mSlots(checkpoints.size()),
      mCheckpoints(checkpoints) {
    mMetricsRecordRef.AddLabels({{"exactly_once_enabled", "true"}});
    WriteMetrics::GetInstance()->CommitMetricsRecordRef(mMetricsRecordRef);
}

void ExactlyOnceSenderQueue::SetExitCheck(std::function<bool()> isExiting) {
    ExitCheck() = std::move(isExiting);
}

bool ExactlyOnceSenderQueue::IsExiting() {
    const std::function<bool()>& check = ExitCheck();
    return check && check();
}

bool ExactlyOnceSenderQueue::Push(std::unique_ptr<SenderQueueItem>&& item) {
    if (item == nullptr) {
        return false;
    }
    if (!mLimitersSetUp && item->mFlusher != nullptr) {
        mLimitersSetUp = true;
        std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> limiters;
        uint32_t maxRate = 0;
        item->mFlusher->GetSendLimits(limiters, maxRate);
        SetRateLimiter(maxRate);
        SetConcurrencyLimiters(std::move(limiters));
    }
    ExactlyOnceSenderQueueItem* eoItem = AsExactlyOnceItem(item.get());
    if (eoItem == nullptr) {
        return false;
    }
    // At exit, and for a reader whose file another reader reads again from the stored
    // ranges: those ranges are read again, and this one would take ids the new reader
    // uses too.
    if (IsExiting() || DropsUnsent(*eoItem->mExactlyOnceCheckpoint)) {
        item.reset();
        return true;
    }
    if (eoItem->mExactlyOnceCheckpoint->data.has_hash_key()) {
        // A range sent again: only its own slot will do.
        const uint64_t slot = eoItem->mExactlyOnceCheckpoint->index;
        if (slot >= mCapacity || mSlots[slot] != nullptr) {
            return false;
        }
        item->mEnqueTime = mClock();
        // The checkpoint the item carries is the one its flusher commits after the send.
        RangeCheckpoint& checkpoint = *eoItem->mExactlyOnceCheckpoint;
        if (checkpoint.sentBefore) {
            item->mNotBefore = std::max(item->mNotBefore, item->mEnqueTime + kSentBeforeHold);
        }
        if (checkpoint.file != nullptr) {
            checkpoint.file->ReplaysDone(1);
        }
        mSlots[slot] = std::move(item);
        Occupy(checkpoint);
    } else {
        item->mEnqueTime = mClock();
        if (!PlaceNewRange(item)) {
            mExtraBuffer.push_back(std::move(item));
            return true;
        }
    }
    ChangeStateIfNeededAfterPush();
    return true;
}

bool ExactlyOnceSenderQueue::PlaceNewRange(std::unique_ptr<SenderQueueItem>& item) {
    for (size_t attempt = 0; attempt < mCapacity; ++attempt, ++mWrite) {
        const size_t slot = mWrite % mCapacity;
        if (mSlots[slot] != nullptr) {
            continue;
        }
        auto* eoItem = static_cast<ExactlyOnceSenderQueueItem*>(item.get());
        const std::shared_ptr<RangeCheckpoint>& checkpoint = mCheckpoints[slot];
        RangeCheckpoint& fresh = *eoItem->mExactlyOnceCheckpoint;
        checkpoint->data.set_read_offset(fresh.data.read_offset());
        checkpoint->data.set_read_length(fresh.data.read_length());
        checkpoint->data.set_cut_count(fresh.data.cut_count());
        if (fresh.data.has_sig_size()) {
            checkpoint->data.set_sig_size(fresh.data.sig_size());
            checkpoint->data.set_sig_hash(fresh.data.sig_hash());
        }
        // The block is the slot's until the range is committed. One the slot still named
        // was never delivered by this queue: its record, uncommitted, has it read again.
        checkpoint->ReleaseBlock();
        checkpoint->block = fresh.block;
        checkpoint->data.clear_sent();
        checkpoint->sentBefore = false;
        fresh.block = 0;
        eoItem->mExactlyOnceCheckpoint = checkpoint;
        eoItem->mShardHashKey = checkpoint->data.hash_key();
        mSlots[slot] = std::move(item);
        ++mWrite;
        Occupy(*checkpoint);
        return true;
    }
    return false;
}

void ExactlyOnceSenderQueue::Occupy(RangeCheckpoint& checkpoint) {
    checkpoint.data.set_committed(false);
    checkpoint.unsaved = !checkpoint.Save();
    ++mSize;
    PublishSlotsTaken();
}

void ExactlyOnceSenderQueue::PublishSlotsTaken() const {
    // Every checkpoint of the queue belongs to one file.
    if (!mCheckpoints.empty() && mCheckpoints.front()->file != nullptr) {
        mCheckpoints.front()->file->SetSlotsTaken(static_cast<uint32_t>(mSize), static_cast<uint32_t>(mCapacity));
    }
}

bool ExactlyOnceSenderQueue::Sendable(const SenderQueueItem& item) {
    if (item.mStatus.load(std::memory_order_acquire) != SendingStatus::IDLE) {
        return false;
    }
    // Sent before its record is stored, a kill would let the next start give the slot's
    // sequence id to other bytes: the record is saved again first (the database paces
    // its tries).
    RangeCheckpoint& checkpoint = *static_cast<const ExactlyOnceSenderQueueItem&>(item).mExactlyOnceCheckpoint;
    if (checkpoint.unsaved) {
        checkpoint.unsaved = !checkpoint.Save();
    }
    return !checkpoint.unsaved;
}

bool ExactlyOnceSenderQueue::Remove(SenderQueueItem* item) {
    if (item == nullptr) {
        return false;
    }
    // Found by address, never through the item: a pointer the queue does not hold is
    // not followed.
    auto slot = std::find_if(mSlots.begin(), mSlots.end(), [item](const auto& held) { return held.get() == item; });
    if (slot == mSlots.end()) {
        auto retired = std::find_if(
            mRetiredItems.begin(), mRetiredItems.end(), [item](const auto& held) { return held.get() == item; });
        if (retired == mRetiredItems.end()) {
            return false;
        }
        mRetiredItems.erase(retired);
        return true;
    }
    if (!mCheckpoints.empty() && mCheckpoints.front()->file != nullptr) {
        mCheckpoints.front()->file->NoteAnswer();
    }
    slot->reset();
    --mSize;
    PublishSlotsTaken();
    if (IsExiting() || DropsUnsent()) {
        mExtraBuffer.clear();
    }
    if (!mExtraBuffer.empty()) {
        std::unique_ptr<SenderQueueItem> next = std::move(mExtraBuffer.front());
        mExtraBuffer.pop_front();
        TakeFromExtraBuffer(std::move(next));
        return true;
    }
    if (ChangeStateIfNeededAfterPop()) {
        GiveFeedback();
    }
    return true;
}

void ExactlyOnceSenderQueue::TakeFromExtraBuffer(std::unique_ptr<SenderQueueItem>&& item) {
    if (!PlaceNewRange(item)) {
        // Called right after a slot was freed, so this does not happen; the item waits on.
        mExtraBuffer.push_front(std::move(item));
    }
}

bool ExactlyOnceSenderQueue::InTurn(const SenderQueueItem& item, Turn turn) {
    if (turn == Turn::kAll) {
        return true;
    }
    const bool sentBefore = static_cast<const ExactlyOnceSenderQueueItem&>(item).mExactlyOnceCheckpoint->sentBefore;
    return sentBefore == (turn == Turn::kSentBefore);
}

bool ExactlyOnceSenderQueue::HeldWithRoomToSpare(const SenderQueueItem& item) const {
    // Until its first hand-out in this life, the not-before time of a range a life before
    // sent is its hold and no retry's back-off.
    if (!static_cast<const ExactlyOnceSenderQueueItem&>(item).mExactlyOnceCheckpoint->sentBefore) {
        return false;
    }
    const auto& limiters = mConcurrencyLimiters;
    return std::any_of(limiters.begin(),
                       limiters.end(),
                       [](const auto& entry) { return entry.first->AnswersUnqueued(); })
        && std::all_of(limiters.begin(), limiters.end(), [](const auto& entry) {
               return (entry.first->GetInSendingCount() + 1) * 2 <= entry.first->GetCurrentLimit();
           });
}

void ExactlyOnceSenderQueue::MarkSent(SenderQueueItem& item) {
    static_cast<ExactlyOnceSenderQueueItem&>(item).mExactlyOnceCheckpoint->sentBefore = false;
}

void ExactlyOnceSenderQueue::GetAvailableItems(std::vector<SenderQueueItem*>& items, int32_t limit) {
    GetAvailableItems(items, limit, Turn::kAll);
}

int32_t ExactlyOnceSenderQueue::GetAvailableItems(std::vector<SenderQueueItem*>& items, int32_t limit, Turn turn) {
    DropIdleRetiredItems();
    DropUnsentOfSupersededFile();
    int32_t handedOut = 0;
    if (mSize == 0) {
        return handedOut;
    }
    if (limit < 0) {
        for (const auto& slot : mSlots) {
            if (slot != nullptr && InTurn(*slot, turn) && Sendable(*slot)) {
                MarkSent(*slot);
                slot->mStatus.store(SendingStatus::SENDING, std::memory_order_release);
                items.push_back(slot.get());
                ++handedOut;
            }
        }
        return handedOut;
    }
    const auto now = mClock();
    for (const auto& slot : mSlots) {
        if (slot == nullptr || !InTurn(*slot, turn)) {
            continue;
        }
        // The limiters are asked at items being sent too, so a limiter at its cap stops
        // the walk before any later slot.
        if (limit == 0 || !LimitersAdmit(false)) {
            return handedOut;
        }
        if ((slot->mNotBefore <= now || HeldWithRoomToSpare(*slot)) && Sendable(*slot)) {
            MarkSent(*slot);
            HandOut(*slot);
            items.push_back(slot.get());
            --limit;
            ++handedOut;
        }
    }
    return handedOut;
}

void ExactlyOnceSenderQueue::ReplaceCheckpoints(const std::vector<std::shared_ptr<RangeCheckpoint>>& checkpoints) {
    // The reader that took over the state of the one before (a configuration change)
    // brings the same checkpoints: what is queued goes on as it is.
    if (checkpoints == mCheckpoints) {
        return;
    }
    const size_t cap = checkpoints.size();
    const bool wasFull = !IsValidToPush();
    Reset(cap, LowWatermarkOf(cap), cap);
    for (auto& slot : mSlots) {
        if (slot != nullptr && slot->mStatus.load(std::memory_order_acquire) == SendingStatus::SENDING) {
            mRetiredItems.push_back(std::move(slot));
        }
    }
    mSlots.clear();
    mSlots.resize(cap);
    mWrite = 0;
    mSize = 0;
    mCheckpoints = checkpoints;
    PublishSlotsTaken();
    // Emptied without a pop: the processing threads sleep until a queue says it has room.
    if (wasFull) {
        GiveFeedback();
    }
}

bool ExactlyOnceSenderQueue::DropsUnsent() const {
    return !mCheckpoints.empty() && DropsUnsent(*mCheckpoints.front());
}

bool ExactlyOnceSenderQueue::DropsUnsent(const RangeCheckpoint& checkpoint) {
    return checkpoint.file != nullptr && checkpoint.file->DropsUnsent();
}

void ExactlyOnceSenderQueue::DropUnsentOfSupersededFile() {
    if (mSize == 0 && mExtraBuffer.empty()) {
        return;
    }
    if (!DropsUnsent()) {
        return;
    }
    mExtraBuffer.clear();
    const bool wasFull = !IsValidToPush();
    for (auto& slot : mSlots) {
        if (slot != nullptr && slot->mStatus.load(std::memory_order_acquire) == SendingStatus::IDLE) {
            slot.reset();
            --mSize;
        }
    }
    PublishSlotsTaken();
    if (wasFull && mSize < mHighWatermark) {
        mValidToPush.store(true, std::memory_order_relaxed);
        GiveFeedback();
    }
}

std::chrono::system_clock::time_point ExactlyOnceSenderQueue::OldestEnqueueTime() const {
    auto oldest = std::chrono::system_clock::time_point::max();
    for (const auto& slot : mSlots) {
        if (slot != nullptr && slot->mEnqueTime < oldest) {
            oldest = slot->mEnqueTime;
        }
    }
    return oldest;
}

bool ExactlyOnceSenderQueue::Holds(const SenderQueueItem* item) const {
    auto same = [item](const auto& held) { return held.get() == item; };
    return std::any_of(mSlots.begin(), mSlots.end(), same)
        || std::any_of(mRetiredItems.begin(), mRetiredItems.end(), same);
}

void ExactlyOnceSenderQueue::DropIdleRetiredItems() {
    if (mRetiredItems.empty()) {
        return;
    }
    mRetiredItems.erase(std::remove_if(mRetiredItems.begin(),
                                       mRetiredItems.end(),
                                       [](const auto& item) {
                                           return item->mStatus.load(std::memory_order_acquire) == SendingStatus::IDLE;
                                       }),
                        mRetiredItems.end());
}

} // namespace ferrow
