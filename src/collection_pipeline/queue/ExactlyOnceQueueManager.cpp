/*
 * Keeps a process queue and a sender queue for each exactly-once key and works on each side under
 * that side's mutex. CreateOrUpdateQueue makes or refreshes a pair and links the process queue to
 * its sender queue. Groups enter through PushProcessQueue and leave through PopProcessQueueItem;
 * the items for sending enter through PushSenderQueue, are handed out by
 * GetAvailableSenderQueueItems and leave through RemoveSenderQueueItem. DeleteQueue only sets a
 * mark: ClearTimeoutQueues deletes the pair later, unless a CreateOrUpdateQueue in between cancels
 * the mark.
 */
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <chrono>

#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/plugin/InputFeedbackInterfaceRegistry.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"

// Compared in whole seconds: with 120, a pair marked at 1000 is kept at 1119 and may go at 1120.
DEFINE_int32(ferrow_queue_gc_threshold_sec, 120, "2min");
// Checked before each marked pair, not while one is being handled, so a round can run over by the
// time one pair takes. With 0 the round ends before the first pair.
DEFINE_int64(ferrow_queue_max_used_time_per_round_in_msec, 500, "500ms");

namespace ferrow {

// The agent's services make it over the pipeline manager.
ExactlyOnceQueueManager* ExactlyOnceQueueManager::GetInstance() {
    return &PipelineServices::Agent().ExactlyOnceQueues();
}

ExactlyOnceQueueManager::ExactlyOnceQueueManager(const CollectionPipelineManager* pipelines,
                                                 WallClock clock,
                                                 PipelineServices* services)
    : mPipelines(pipelines),
      mClock(OrSystemClock(std::move(clock))),
      mServices(services != nullptr ? *services : PipelineServices::Agent()) {
    // Read once, so the process queues this manager creates later share these sizes even if the
    // parameters change in the meantime.
    const BoundedProcessQueueParams params = GetBoundedProcessQueueParams();
    mProcessQueueCapacity = params.capacity;
    mProcessQueueHighWatermark = params.highWatermark;
    mProcessQueueLowWatermark = params.lowWatermark;
}

int64_t ExactlyOnceQueueManager::NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(mClock().time_since_epoch()).count();
}

bool ExactlyOnceQueueManager::CreateOrUpdateQueue(QueueKey key,
                                                  uint32_t priority,
                                                  const CollectionPipelineContext& ctx,
                                                  const std::vector<std::shared_ptr<RangeCheckpoint>>& checkpoints) {
    {
        // A collection holds this mutex for its whole round. Once it is acquired here, the pair
        // has either survived that round or is gone and is created anew below, and the next round
        // finds no mark.
        std::lock_guard<std::mutex> lock(mGCMux);
        mQueueDeletionTimeMap.erase(key);
    }
    // Stays valid: with the mark gone, no collection deletes the queue.
    ExactlyOnceSenderQueue* senderQueue = nullptr;
    {
        std::lock_guard<std::mutex> lock(mSenderQueueMux);
        auto it = mSenderQueues.find(key);
        if (it != mSenderQueues.end()) {
            it->second.ReplaceCheckpoints(checkpoints);
        } else {
            // Built in place in the map. An unordered_map keeps the addresses of its elements when
            // it rehashes, which the process queue's link to this sender queue relies on.
            it = mSenderQueues.try_emplace(key, checkpoints, key, ctx, mClock).first;
        }
        senderQueue = &it->second;
    }
    std::lock_guard<std::mutex> lock(mProcessQueueMux);
    auto it = mProcessQueues.find(key);
    BoundedProcessQueue* queue = nullptr;
    if (it != mProcessQueues.end()) {
        queue = &*it->second;
        // The priority picks one of three lists, so it must be 0, 1 or 2. The old list is found
        // through the queue's own priority, so SetPriority has to follow the splice. Splicing
        // moves the list node itself, which keeps the queued items and the iterator in
        // mProcessQueues valid.
        if (queue->GetPriority() != priority) {
            ProcessQueueList& from = mProcessPriorityQueue[queue->GetPriority()];
            ProcessQueueList& to = mProcessPriorityQueue[priority];
            to.splice(to.end(), from, it->second);
            queue->SetPriority(priority);
        }
        queue->SetConfigName(ctx.GetConfigName());
    } else {
        ProcessQueueList& list = mProcessPriorityQueue[priority];
        list.emplace_back(mProcessQueueCapacity,
                          mProcessQueueLowWatermark,
                          mProcessQueueHighWatermark,
                          key,
                          priority,
                          ctx,
                          mClock);
        mProcessQueues.emplace(key, std::prev(list.end()));
        queue = &list.back();
        // EnablePopProcessQueue may have run for this configuration before the queue existed; the
        // remembered name makes up for the call the queue missed.
        if (mPopEnabledConfigs.count(ctx.GetConfigName()) > 0) {
            queue->EnablePop();
        }
    }
    queue->SetDownStreamQueues({senderQueue});
    queue->SetUpStreamFeedbacks({InputFeedbackInterfaceRegistry::GetInstance()->GetFeedbackInterface("input_file")});
    return true;
}

bool ExactlyOnceQueueManager::DeleteQueue(QueueKey key) {
    bool found = false;
    {
        // The maps are asked one after the other, and each mutex is released before mGCMux is
        // taken. ClearTimeoutQueues takes mGCMux first and the queue mutexes under it, so holding
        // one of them here while waiting for mGCMux could deadlock.
        std::lock_guard<std::mutex> lock(mProcessQueueMux);
        found = mProcessQueues.count(key) > 0;
    }
    if (!found) {
        std::lock_guard<std::mutex> lock(mSenderQueueMux);
        found = mSenderQueues.count(key) > 0;
    }
    if (!found) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mGCMux);
    // An existing mark is left as it is, so asking again does not restart the waiting time.
    return mQueueDeletionTimeMap.try_emplace(key, NowSeconds()).second;
}

void ExactlyOnceQueueManager::ClearTimeoutQueues() {
    const auto start = mClock();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
    const auto budget = std::chrono::milliseconds(FLAGS_ferrow_queue_max_used_time_per_round_in_msec);

    std::lock_guard<std::mutex> gcLock(mGCMux);
    for (auto entry = mQueueDeletionTimeMap.begin(); entry != mQueueDeletionTimeMap.end();) {
        if (mClock() - start >= budget) {
            return;
        }
        const auto [key, markTime] = *entry;
        // A mark later than now can appear when the clock was set back; such a pair stays until
        // the clock has passed the mark by the threshold.
        if (markTime > now || now - markTime < FLAGS_ferrow_queue_gc_threshold_sec) {
            ++entry;
            continue;
        }
        {
            // The process queue is tested first, because groups still in it can yet turn into
            // items for the sender queue.
            std::lock_guard<std::mutex> lock(mProcessQueueMux);
            auto it = mProcessQueues.find(key);
            if (it == mProcessQueues.end() || it->second->Size() != 0) {
                ++entry;
                continue;
            }
        }
        {
            // Tested and destroyed under one hold: processing threads may still push
            // groups of the reader that were popped before.
            std::lock_guard<std::mutex> lock(mSenderQueueMux);
            auto it = mSenderQueues.find(key);
            if (it == mSenderQueues.end() || it->second.Size() != 0 || it->second.HasRetiredItems()) {
                ++entry;
                continue;
            }
            mSenderQueues.erase(it);
        }
        {
            // Only the reader, which asked for the deletion, pushes here.
            std::lock_guard<std::mutex> lock(mProcessQueueMux);
            auto it = mProcessQueues.find(key);
            // The list is found through the queue's own priority, so that priority must name the
            // list the queue is in. Erasing the node destroys the queue and invalidates the
            // iterator in the map, whose entry therefore goes next under the same lock.
            mProcessPriorityQueue[it->second->GetPriority()].erase(it->second);
            mProcessQueues.erase(it);
        }
        // The key is given up only after both maps have dropped it.
        mServices.QueueKeys().RemoveKey(key);
        entry = mQueueDeletionTimeMap.erase(entry);
    }
}

void ExactlyOnceQueueManager::HoldKey(QueueKey key, std::function<bool()> released) {
    std::lock_guard<std::mutex> lock(mHeldKeyMux);
    // Holding a key again replaces its earlier condition. The function must be callable, since
    // IsValidToPushProcessQueue calls it without a test.
    mHeldKeys[key] = std::move(released);
}

void ExactlyOnceQueueManager::ReleaseHeldKey(QueueKey key) {
    std::lock_guard<std::mutex> lock(mHeldKeyMux);
    mHeldKeys.erase(key);
}

bool ExactlyOnceQueueManager::IsValidToPushProcessQueue(QueueKey key) {
    {
        // An existing queue decides alone; a hold on the same key is looked at only when there is
        // none.
        std::lock_guard<std::mutex> lock(mProcessQueueMux);
        auto it = mProcessQueues.find(key);
        if (it != mProcessQueues.end()) {
            return it->second->IsValidToPush();
        }
    }
    std::function<bool()> released;
    {
        std::lock_guard<std::mutex> lock(mHeldKeyMux);
        auto it = mHeldKeys.find(key);
        if (it == mHeldKeys.end()) {
            return false;
        }
        // Copied so that it runs after mHeldKeyMux is released: the condition may then call
        // HoldKey or ReleaseHeldKey without blocking on that mutex, and a release at the same time
        // cannot destroy it during the call.
        released = it->second;
    }
    return released();
}

bool ExactlyOnceQueueManager::HasProcessQueue(QueueKey key) {
    std::lock_guard<std::mutex> lock(mProcessQueueMux);
    return mProcessQueues.find(key) != mProcessQueues.end();
}

int ExactlyOnceQueueManager::PushProcessQueue(QueueKey key, std::unique_ptr<ProcessQueueItem>&& item) {
    std::lock_guard<std::mutex> lock(mProcessQueueMux);
    auto it = mProcessQueues.find(key);
    if (it == mProcessQueues.end()) {
        return 2;
    }
    return it->second->Push(std::move(item)) ? 0 : 1;
}

bool ExactlyOnceQueueManager::IsAllProcessQueueEmpty() {
    std::lock_guard<std::mutex> lock(mProcessQueueMux);
    for (const auto& [key, queue] : mProcessQueues) {
        if (queue->Size() != 0) {
            return false;
        }
    }
    return true;
}

void ExactlyOnceQueueManager::EnablePopProcessQueue(const std::string& configName) {
    std::lock_guard<std::mutex> lock(mProcessQueueMux);
    // Recorded under the lock that also guards queue creation, so a queue is either found by the
    // loop below or created later, when it sees the name.
    mPopEnabledConfigs.insert(configName);
    for (auto& list : mProcessPriorityQueue) {
        for (auto& queue : list) {
            if (queue.GetConfigName() == configName) {
                queue.EnablePop();
            }
        }
    }
}

void ExactlyOnceQueueManager::DisablePopProcessQueue(const std::string& configName, bool isPipelineRemoving) {
    std::lock_guard<std::mutex> lock(mProcessQueueMux);
    mPopEnabledConfigs.erase(configName);
    std::shared_ptr<CollectionPipeline> pipeline;
    bool looked = false;
    for (auto& list : mProcessPriorityQueue) {
        for (auto& queue : list) {
            if (queue.GetConfigName() != configName) {
                continue;
            }
            queue.DisablePop();
            if (isPipelineRemoving) {
                continue;
            }
            // The pipeline is searched for at the first matching queue and at most once per call;
            // `looked` also remembers a search that found nothing. In that case the queued items
            // are left as they are.
            if (!looked) {
                pipeline = mPipelines->FindConfigByName(configName);
                looked = true;
            }
            if (pipeline) {
                queue.SetPipelineForItems(pipeline);
            }
        }
    }
}

bool ExactlyOnceQueueManager::PopProcessQueueItem(uint32_t priority,
                                                  uint64_t threadNo,
                                                  uint64_t threadCount,
                                                  std::unique_ptr<ProcessQueueItem>& item,
                                                  std::string& configName) {
    std::lock_guard<std::mutex> lock(mProcessQueueMux);
    for (auto& queue : mProcessPriorityQueue[priority]) {
        // The thread count must not be 0. With 4 threads, key 10 belongs to thread 2 (10 % 4), so
        // as long as the threads pass the same count and different numbers, no two of them pop
        // from one queue.
        if (static_cast<uint64_t>(queue.GetKey()) % threadCount != threadNo) {
            continue;
        }
        if (queue.Pop(item)) {
            configName = queue.GetConfigName();
            return true;
        }
    }
    return false;
}

int ExactlyOnceQueueManager::PushSenderQueue(QueueKey key, std::unique_ptr<SenderQueueItem>&& item) {
    std::lock_guard<std::mutex> lock(mSenderQueueMux);
    auto it = mSenderQueues.find(key);
    if (it == mSenderQueues.end()) {
        return 2;
    }
    return it->second.Push(std::move(item)) ? 0 : 1;
}

void ExactlyOnceQueueManager::GetAvailableSenderQueueItems(std::vector<SenderQueueItem*>& items, int32_t limit) {
    std::lock_guard<std::mutex> lock(mSenderQueueMux);
    // Rebuilt under the lock for each fetch: the pointers left from the last one may name queues
    // that a collection has deleted since.
    mFetchOrder.clear();
    for (auto& [key, queue] : mSenderQueues) {
        if (queue.Size() == 0) {
            // Nothing to hand out; the fetch still lets go what it no longer holds.
            queue.GetAvailableItems(items, limit);
        } else {
            mFetchOrder.emplace_back(queue.OldestEnqueueTime(), &queue);
        }
    }
    // Sorts on times copied before any hand-out, so the order stays fixed through both turns.
    // Queues with equal times keep the order in which the map gave them.
    std::stable_sort(mFetchOrder.begin(), mFetchOrder.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The ranges no life sent first, in every queue: a start that inherits more ranges
    // than it can have in flight would otherwise send again, life after life, those the
    // service took from a life before, and never reach the rest.
    mFetchLimits.assign(mFetchOrder.size(), limit);
    for (size_t i = 0; i < mFetchOrder.size(); ++i) {
        const int32_t handedOut
            = mFetchOrder[i].second->GetAvailableItems(items, limit, ExactlyOnceSenderQueue::Turn::kUnsent);
        if (limit >= 0) {
            // Both turns draw on one limit per queue: with a limit of 10 and 7 items handed out in
            // the first turn, the second may give 3. The rest must not fall below 0, since a
            // negative limit means none; a limit that was negative from the start is passed on
            // unchanged.
            mFetchLimits[i] = limit - handedOut;
        }
    }
    for (size_t i = 0; i < mFetchOrder.size(); ++i) {
        mFetchOrder[i].second->GetAvailableItems(items, mFetchLimits[i], ExactlyOnceSenderQueue::Turn::kSentBefore);
    }
}

bool ExactlyOnceQueueManager::RemoveSenderQueueItem(QueueKey key, SenderQueueItem* item) {
    std::lock_guard<std::mutex> lock(mSenderQueueMux);
    auto it = mSenderQueues.find(key);
    // An unknown key gives false without a look at the item, as it does in DecreaseSendingCount.
    return it != mSenderQueues.end() && it->second.Remove(item);
}

bool ExactlyOnceQueueManager::IsAllSenderQueueEmpty() {
    std::lock_guard<std::mutex> lock(mSenderQueueMux);
    for (const auto& [key, queue] : mSenderQueues) {
        // A queue of size 0 can still have retired items, so both are tested, just as before a
        // deletion in ClearTimeoutQueues.
        if (queue.Size() != 0 || queue.HasRetiredItems()) {
            return false;
        }
    }
    return true;
}

bool ExactlyOnceQueueManager::DecreaseSendingCount(QueueKey key, SenderQueueItem* item) {
    std::lock_guard<std::mutex> lock(mSenderQueueMux);
    auto it = mSenderQueues.find(key);
    // The queue itself turns down null and items it does not hold, so a late call for a removed
    // item gives false.
    return it != mSenderQueues.end() && it->second.DecreaseSendingCount(item);
}

} // namespace ferrow
