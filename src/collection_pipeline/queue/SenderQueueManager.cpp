/*
 * Joins the flushers' pushes to the thread that sends. PushQueue stores an item and triggers; Wait
 * sees the trigger, GetAvailableItems lends out items, and RemoveItem or DecreaseSendingCount ends
 * each hand-out. Two slower paths run beside this: staging holds back new settings for queues
 * already in use until a build is committed or discarded, and deletion is split into a mark
 * (DeleteQueue), its withdrawal (ReuseQueue) and the sweep in ClearUnusedQueues.
 */
#include "collection_pipeline/queue/SenderQueueManager.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"

// Slots in the ring of each ordinary queue. Read when a manager is constructed, so a later change
// does not reach its queues.
DEFINE_int32(sender_queue_capacity, 15, "");
// How long a deletion mark must stand before its queue may go. Read during each sweep, so a change
// counts from then on.
DEFINE_int32(sender_queue_gc_threshold_sec, 30, "30s");

namespace ferrow {

// GetInstance is the sending road's (runner/SendingRoad.cpp): the road owns the agent's
// queues together with the threads that take from them.

SenderQueueManager::SenderQueueManager(WallClock clock, PipelineServices* services)
    : mClock(OrSystemClock(std::move(clock))), mServices(services != nullptr ? *services : PipelineServices::Agent()) {
    // Zero or a negative setting becomes 1, which also keeps the low watermark from underflowing:
    // 15 gives watermarks 15 and 14, 1 gives 1 and 0.
    const size_t capacity = FLAGS_sender_queue_capacity > 0 ? static_cast<size_t>(FLAGS_sender_queue_capacity) : 1;
    mQueueCapacity = capacity;
    mQueueHighWatermark = capacity;
    mQueueLowWatermark = capacity - 1;
}

int64_t SenderQueueManager::NowSeconds() const {
    // The fraction is dropped, so the difference of two readings can be off by up to a second.
    return std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
}

bool SenderQueueManager::CreateQueue(QueueKey key,
                                     const std::string& flusherId,
                                     const CollectionPipelineContext& ctx,
                                     std::map<std::string, std::shared_ptr<ConcurrencyLimiter>>&& limiters,
                                     uint32_t maxRate) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    // Builds the queue in place only when the key is new; otherwise the existing queue stays,
    // items included.
    auto [it, created] = mQueues.try_emplace(
        key, mQueueCapacity, mQueueLowWatermark, mQueueHighWatermark, key, flusherId, ctx, mClock);
    // While staging, a queue made by this build gets its settings at once, also on a second call,
    // as no running pipeline depends on it. One that was there before only has them recorded.
    if (mStaging) {
        if (created) {
            mCreatedWhileStaging.push_back(key);
        } else if (std::find(mCreatedWhileStaging.begin(), mCreatedWhileStaging.end(), key)
                   == mCreatedWhileStaging.end()) {
            mStagedSettings.push_back({key, std::move(limiters), maxRate});
            return true;
        }
    }
    // Items handed out under the old limiters give their units back to those.
    it->second.SetConcurrencyLimiters(std::move(limiters));
    it->second.SetRateLimiter(maxRate);
    return true;
}

void SenderQueueManager::BeginStaging() {
    std::lock_guard<std::mutex> lock(mQueueMux);
    mStaging = true;
    // Drops what an earlier staging may have left, so that a commit applies this build's settings
    // alone.
    mStagedSettings.clear();
    mCreatedWhileStaging.clear();
}

void SenderQueueManager::EndStaging() {
    std::lock_guard<std::mutex> lock(mQueueMux);
    // The recorded settings and the list of new queues stay, for CommitStaged or DiscardStaged to
    // use later.
    mStaging = false;
}

void SenderQueueManager::CommitStaged() {
    std::lock_guard<std::mutex> lock(mQueueMux);
    // When a key was recorded twice, the limiters of the later call stand. A queue that is gone by
    // now is skipped.
    for (StagedSettings& staged : mStagedSettings) {
        auto it = mQueues.find(staged.key);
        if (it != mQueues.end()) {
            it->second.SetConcurrencyLimiters(std::move(staged.limiters));
            it->second.SetRateLimiter(staged.maxRate);
        }
    }
    mStaging = false;
    mStagedSettings.clear();
    mCreatedWhileStaging.clear();
}

void SenderQueueManager::DiscardStaged() {
    std::vector<QueueKey> created;
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        mStaging = false;
        mStagedSettings.clear();
        // Taken out under the lock and worked through after it, because DeleteQueue locks the same
        // non-recursive mutex.
        created.swap(mCreatedWhileStaging);
    }
    for (QueueKey key : created) {
        DeleteQueue(key);
    }
}

BoundedSenderQueueInterface* SenderQueueManager::GetQueue(QueueKey key) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    auto it = mQueues.find(key);
    // Map nodes do not move, so the pointer survives the creation and deletion of other queues.
    return it == mQueues.end() ? nullptr : &it->second;
}

bool SenderQueueManager::DeleteQueue(QueueKey key) {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        if (mQueues.find(key) == mQueues.end()) {
            return false;
        }
    }
    // Taken only after the queue lock is released: ClearUnusedQueues holds this one while it takes
    // the queue lock, and nesting them the other way round could deadlock.
    std::lock_guard<std::mutex> lock(mGCMux);
    return mQueueDeletionTimeMap.try_emplace(key, NowSeconds()).second;
}

bool SenderQueueManager::ReuseQueue(QueueKey key) {
    std::lock_guard<std::mutex> lock(mGCMux);
    return mQueueDeletionTimeMap.erase(key) > 0;
}

int SenderQueueManager::PushQueue(QueueKey key, std::unique_ptr<SenderQueueItem>&& item) {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        auto it = mQueues.find(key);
        if (it != mQueues.end()) {
            if (!it->second.Push(std::move(item))) {
                return 1;
            }
        } else {
            const int result = mServices.ExactlyOnceQueues().PushSenderQueue(key, std::move(item));
            if (result != 0) {
                return result;
            }
        }
    }
    // Reached only for an accepted item, and outside the queue lock, so the woken thread does not
    // run straight into it.
    Trigger();
    return 0;
}

void SenderQueueManager::GetAvailableItems(std::vector<SenderQueueItem*>& items, int32_t limit) {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        const size_t count = mQueues.size();
        if (limit < 0) {
            for (auto& [key, queue] : mQueues) {
                queue.GetAvailableItems(items, -1);
            }
        } else if (count > 0) {
            // With capacity 15 the floor is 4 (4.5 cut down). A limit of 20 over 2 queues gives
            // each 10; over 10 queues the share of 2 is raised to 4, so together they may hand out
            // 40, more than `limit`.
            const int32_t perQueue = std::max(static_cast<int32_t>(static_cast<double>(mQueueCapacity) * 0.3),
                                              limit / static_cast<int32_t>(count));
            // Three queues start at 0, 1, 2 and 0 again on successive calls. The remainder is
            // taken afresh each time because the number of queues can change.
            const size_t start = mRotation % count;
            mRotation = start + 1;
            const auto first = std::next(mQueues.begin(), static_cast<std::ptrdiff_t>(start));
            for (auto it = first; it != mQueues.end(); ++it) {
                it->second.GetAvailableItems(items, perQueue);
            }
            // Wraps round to the queues before the starting one, so that each is asked once.
            for (auto it = mQueues.begin(); it != first; ++it) {
                it->second.GetAvailableItems(items, perQueue);
            }
        }
    }
    // Also without any ordinary queue: an exactly-once reader's data is sent regardless.
    mServices.ExactlyOnceQueues().GetAvailableSenderQueueItems(items, limit);
}

bool SenderQueueManager::RemoveItem(QueueKey key, SenderQueueItem* item) {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        auto it = mQueues.find(key);
        if (it != mQueues.end()) {
            // The ordinary queue's answer is final: false here does not lead on to the
            // exactly-once queues.
            return it->second.Remove(item);
        }
    }
    return mServices.ExactlyOnceQueues().RemoveSenderQueueItem(key, item);
}

bool SenderQueueManager::DecreaseSendingCount(QueueKey key, SenderQueueItem* item) {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        auto it = mQueues.find(key);
        if (it != mQueues.end()) {
            // Unlike RemoveItem, this leaves the item in its queue.
            return it->second.DecreaseSendingCount(item);
        }
    }
    return mServices.ExactlyOnceQueues().DecreaseSendingCount(key, item);
}

bool SenderQueueManager::IsValidToPush(QueueKey key) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    auto it = mQueues.find(key);
    return it != mQueues.end() && it->second.IsValidToPush();
}

bool SenderQueueManager::IsAllQueueEmpty() {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        for (const auto& [key, queue] : mQueues) {
            // The ring's size is enough: items enter the extra buffer only when the ring is full,
            // and each removal refills the ring from it.
            if (queue.Size() != 0) {
                return false;
            }
        }
    }
    // Asked after the queue lock is released, so the two halves are not one snapshot; a push in
    // between can outdate the result.
    return mServices.ExactlyOnceQueues().IsAllSenderQueueEmpty();
}

bool SenderQueueManager::HasIdleItem() {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        for (const auto& [key, queue] : mQueues) {
            if (queue.HasIdleItem()) {
                return true;
            }
        }
    }
    return !mServices.ExactlyOnceQueues().IsAllSenderQueueEmpty();
}

std::vector<std::pair<QueueKey, size_t>> SenderQueueManager::HeldItemCounts() {
    std::vector<std::pair<QueueKey, size_t>> counts;
    std::lock_guard<std::mutex> lock(mQueueMux);
    for (const auto& [key, queue] : mQueues) {
        if (const size_t held = queue.HeldCount(); held != 0) {
            counts.emplace_back(key, held);
        }
    }
    return counts;
}

void SenderQueueManager::ForEachHeldItem(const std::function<void(const SenderQueueItem&)>& visit) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    for (const auto& [key, queue] : mQueues) {
        // `visit` runs with the queue lock held, so it must not call methods of this manager that
        // take it.
        queue.ForEachItem(visit);
    }
}

std::vector<std::unique_ptr<SenderQueueItem>> SenderQueueManager::TakeExtraBufferItems() {
    std::vector<std::unique_ptr<SenderQueueItem>> items;
    std::lock_guard<std::mutex> lock(mQueueMux);
    for (auto& [key, queue] : mQueues) {
        for (std::unique_ptr<SenderQueueItem>& item : queue.TakeExtraBuffer()) {
            // Ownership passes to the caller, in ascending order of queue key.
            items.push_back(std::move(item));
        }
    }
    return items;
}

void SenderQueueManager::ClearUnusedQueues() {
    const int64_t now = NowSeconds();
    // Held for the whole sweep, so ReuseQueue either removes a mark before it is looked at or
    // finds it gone together with its queue.
    std::lock_guard<std::mutex> gcLock(mGCMux);
    for (auto mark = mQueueDeletionTimeMap.begin(); mark != mQueueDeletionTimeMap.end();) {
        const auto [key, markTime] = *mark;
        // A clock set back behind the mark counts as too early. With a threshold of 30, a mark at
        // 100 is kept at 129 and is due at 130.
        if (now < markTime || now - markTime < FLAGS_sender_queue_gc_threshold_sec) {
            ++mark;
            continue;
        }
        {
            // Locked anew for each mark, which lets pushes and fetches in between. A queue that
            // still holds items keeps its mark for a later sweep.
            std::lock_guard<std::mutex> lock(mQueueMux);
            auto it = mQueues.find(key);
            // An empty queue has an empty extra buffer too.
            if (it == mQueues.end() || it->second.Size() != 0) {
                ++mark;
                continue;
            }
            mQueues.erase(it);
        }
        // Done once the queue is gone; the same name then gets a new key and with it a new queue.
        mServices.QueueKeys().RemoveKey(key);
        mark = mQueueDeletionTimeMap.erase(mark);
    }
}

bool SenderQueueManager::Wait(int32_t ms) {
    std::unique_lock<std::mutex> lock(mStateMux);
    // The flag covers spurious wake-ups and a trigger that came before the wait. Triggers are not
    // counted: five pushes before one Wait give a single true, so the caller should fetch all it
    // can.
    if (mCond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return mValidToPop; })) {
        mValidToPop = false;
        return true;
    }
    return false;
}

void SenderQueueManager::Trigger() {
    {
        std::lock_guard<std::mutex> lock(mStateMux);
        // Set under the mutex, so the change cannot slip in between a waiter's check of the flag
        // and its going to sleep.
        mValidToPop = true;
    }
    mCond.notify_one();
}

void SenderQueueManager::Feedback(QueueKey /*key*/) {
    Trigger();
}

} // namespace ferrow
