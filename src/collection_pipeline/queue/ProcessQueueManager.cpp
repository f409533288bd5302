/*
 * Keeps the ordinary process queues in one list per priority and a map from key to list position,
 * and hands their items to the processing threads. A push finds its queue through the map, stores
 * the item, then signals a condition variable or counts the wake-up as owed. A pop walks the
 * levels from priority 0 up, trying ordinary queues before exactly-once ones at each level, with a
 * cursor that remembers where the round robin stopped. The queue mutex guards lists, map and
 * cursor, while the state mutex guards the ready flags. Whatever adds, moves or removes a queue
 * must also keep the cursor valid, which the private helpers do.
 */
#include "collection_pipeline/queue/ProcessQueueManager.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/BoundedProcessQueue.h"
#include "collection_pipeline/queue/CircularProcessQueue.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "logger/Logger.h"

// The manager copies the derived parameters in its constructor, so a later change of the flag does
// not reach the queues it creates.
DEFINE_int32(bounded_process_queue_capacity, 5, "");

namespace ferrow {

namespace {
// At 10 ms a pause, one warning a second while a queue keeps refusing.
constexpr uint32_t kAttemptsPerWarning = 100;
constexpr std::chrono::milliseconds kPushRetryPause(10);
} // namespace

BoundedProcessQueueParams GetBoundedProcessQueueParams() {
    const int32_t c = FLAGS_bounded_process_queue_capacity;
    // Without this branch 0 would give a queue of capacity 0, and a negative value would turn into
    // a huge size_t.
    if (c <= 0) {
        return {1, 1, 0};
    }
    // The low watermark is rounded down: the default 5 gives 5, 5 and 3 (from 3.33), and 1 gives
    // 1, 1 and 0. Multiplying as double keeps c * 2 from overflowing int32_t.
    return {static_cast<size_t>(c), static_cast<size_t>(c), static_cast<size_t>(c * 2.0 / 3.0)};
}

// The agent's services make it over its peers.
ProcessQueueManager* ProcessQueueManager::GetInstance() {
    return &PipelineServices::Agent().ProcessQueues();
}

ProcessQueueManager::ProcessQueueManager(ExactlyOnceQueueManager* exactlyOnce,
                                         const CollectionPipelineManager* pipelines,
                                         PipelineServices* services)
    : mExactlyOnce(exactlyOnce),
      mPipelines(pipelines),
      mServices(services != nullptr ? *services : PipelineServices::Agent()),
      mCursor(mPriorityQueue[0].end()) {
    const BoundedProcessQueueParams params = GetBoundedProcessQueueParams();
    mBoundedQueueCapacity = params.capacity;
    mBoundedQueueHighWatermark = params.highWatermark;
    mBoundedQueueLowWatermark = params.lowWatermark;
    // The maximum is taken while the value is still signed, since a negative count cast to
    // uint32_t first would become a huge one.
    SetProcessThreadCount(static_cast<uint32_t>(std::max(AppConfig::GetInstance()->GetProcessThreadCount(), 1)));
}

void ProcessQueueManager::SetProcessThreadCount(uint32_t count) {
    mProcessThreadCount.store(std::max<uint64_t>(count, 1));
}

bool ProcessQueueManager::CreateOrUpdateBoundedQueue(QueueKey key,
                                                     uint32_t priority,
                                                     const CollectionPipelineContext& ctx) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    std::unique_ptr<ProcessQueueInterface> replaced;
    auto it = mQueues.find(key);
    if (it != mQueues.end()) {
        if (it->second.type == QueueType::BOUNDED) {
            // A bounded queue keeps the capacity and watermarks it was made with, so only its
            // priority can change here.
            if ((*it->second.position)->GetPriority() == priority) {
                return false;
            }
            MoveQueue(it->second.position, priority);
            return true;
        }
        // The old queue stays alive in `replaced` until AddQueue has had its items moved over, and
        // is destroyed on return, before the lock is released.
        replaced = UnhookQueue(it->second.position);
        // AddQueue uses emplace, which leaves an existing entry alone; the old one would stay with
        // a position that was just erased.
        mQueues.erase(it);
    }
    AddQueue(key,
             QueueType::BOUNDED,
             std::make_unique<BoundedProcessQueue>(
                 mBoundedQueueCapacity, mBoundedQueueLowWatermark, mBoundedQueueHighWatermark, key, priority, ctx),
             replaced.get());
    return true;
}

bool ProcessQueueManager::CreateOrUpdateCircularQueue(QueueKey key,
                                                      uint32_t priority,
                                                      size_t capacity,
                                                      const CollectionPipelineContext& ctx) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    std::unique_ptr<ProcessQueueInterface> replaced;
    auto it = mQueues.find(key);
    if (it != mQueues.end()) {
        if (it->second.type == QueueType::CIRCULAR) {
            ProcessQueueInterface& queue = **it->second.position;
            // The cast relies on the type checked above. The reset comes before the priority
            // check, so the new capacity applies even when the call returns false.
            static_cast<CircularProcessQueue&>(queue).Reset(capacity);
            if (queue.GetPriority() == priority) {
                return false;
            }
            MoveQueue(it->second.position, priority);
            return true;
        }
        replaced = UnhookQueue(it->second.position);
        mQueues.erase(it);
    }
    AddQueue(key,
             QueueType::CIRCULAR,
             std::make_unique<CircularProcessQueue>(capacity, key, priority, ctx),
             replaced.get());
    return true;
}

bool ProcessQueueManager::DeleteQueue(QueueKey key) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    auto it = mQueues.find(key);
    if (it == mQueues.end()) {
        return false;
    }
    // The returned queue is not kept, so it is destroyed with its items at this statement. The map
    // entry goes last because its position is needed here.
    UnhookQueue(it->second.position);
    mServices.QueueKeys().RemoveKey(key);
    mQueues.erase(it);
    return true;
}

bool ProcessQueueManager::IsValidToPush(QueueKey key) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    QueueType type{};
    ProcessQueueInterface* queue = Find(key, &type);
    if (queue == nullptr) {
        return mExactlyOnce->IsValidToPushProcessQueue(key);
    }
    // A full circular queue makes room by dropping its oldest groups.
    return type == QueueType::CIRCULAR || static_cast<BoundedProcessQueue*>(queue)->IsValidToPush();
}

// The number holds only for the moment of the call: other producers may push once the lock is
// released, so the result of PushQueue is what decides.
size_t ProcessQueueManager::Room(QueueKey key) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    QueueType type{};
    ProcessQueueInterface* queue = Find(key, &type);
    if (queue == nullptr || type == QueueType::CIRCULAR) {
        return std::numeric_limits<size_t>::max();
    }
    return static_cast<BoundedProcessQueue*>(queue)->Room();
}

bool ProcessQueueManager::HasQueue(QueueKey key) {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        if (Find(key) != nullptr) {
            return true;
        }
    }
    // Asked after the queue mutex is released, so the two lookups are not one snapshot.
    return mExactlyOnce->HasProcessQueue(key);
}

int ProcessQueueManager::PushQueue(QueueKey key, std::unique_ptr<ProcessQueueItem>&& item, bool wake) {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        ProcessQueueInterface* queue = Find(key);
        if (queue != nullptr) {
            // std::move only offers the item here; the queue takes it over only when Push returns
            // true, so after a 1 the caller's pointer still holds it.
            if (!queue->Push(std::move(item))) {
                return 1;
            }
        } else {
            const int result = mExactlyOnce->PushProcessQueue(key, std::move(item));
            if (result != 0) {
                return result;
            }
        }
    }
    // Reached only after an accepted push and outside the queue mutex, so a woken thread does not
    // run straight into a lock this one still holds.
    if (wake) {
        Trigger();
    } else {
        mOwedWakes.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

bool ProcessQueueManager::PushWaitingForRoom(QueueKey key,
                                             size_t inputIndex,
                                             PipelineEventGroup&& group,
                                             uint32_t retryTimes,
                                             bool wake,
                                             const Sleeper& sleep) {
    // Returns before the group is moved into an item, so the caller's group stays as it was.
    if (retryTimes == 0) {
        return false;
    }
    auto item = std::make_unique<ProcessQueueItem>(std::move(group), inputIndex);
    for (uint32_t i = 0;; ++i) {
        if (PushQueue(key, std::move(item), wake) == 0) {
            return true;
        }
        // Earlier pushes may have left the threads asleep with their wake-ups owed; sleeping
        // without settling them could mean waiting for room that no thread is making.
        SettleOwedWakes();
        // Warns on refusals 1, 101, 201 and so on, so the first refusal is logged at once.
        if (i % kAttemptsPerWarning == 0) {
            LOG_WARNING(sLogger,
                        ("push attempts to process queue continuously failed for the past second", "retry again")(
                            "config", mServices.QueueKeys().GetName(key))("input index", inputIndex));
        }
        sleep(kPushRetryPause);
        // Tested after the pause, so the last refusal is followed by a sleep too: 3 retries mean 3
        // attempts and about 30 ms.
        if (i + 1 == retryTimes) {
            group = std::move(item->mEventGroup);
            return false;
        }
    }
}

void ProcessQueueManager::SettleOwedWakes() {
    // Reading and zeroing in one step means a push counted meanwhile is settled either now or by
    // the next call, never lost.
    const uint64_t owed = mOwedWakes.exchange(0, std::memory_order_relaxed);
    const uint64_t threads = std::max<uint64_t>(mProcessThreadCount.load(), 1);
    // With 4 threads, 10 owed pushes give 4 wake-ups and 2 owed pushes give 2; more wake-ups than
    // threads would have nobody to wake.
    for (uint64_t i = 0; i < std::min(owed, threads); ++i) {
        Trigger();
    }
}

bool ProcessQueueManager::PopItem(uint64_t threadNo, std::unique_ptr<ProcessQueueItem>& item, std::string& configName) {
    configName.clear();
    const uint64_t threadCount = mProcessThreadCount.load();
    // A wake-up that arrives while this pop looks must survive its failure.
    const uint64_t triggers = mTriggerCount.load(std::memory_order_acquire);
    // Held for the whole scan, so opening, closing, moving or deleting a queue happens entirely
    // before or after a pop.
    std::lock_guard<std::mutex> lock(mQueueMux);
    for (uint32_t priority = 0; priority < kPriorityCount; ++priority) {
        if (PopFromLevel(priority, item, configName)) {
            return true;
        }
        if (mExactlyOnce->PopProcessQueueItem(priority, threadNo, threadCount, item, configName)) {
            // An exactly-once win has no place in the ordinary lists, so the round robin starts
            // again from the front of level 0.
            ResetCursor();
            return true;
        }
    }
    ResetCursor();
    std::lock_guard<std::mutex> stateLock(mStateMux);
    // Trigger raises the count under this same mutex, so a relaxed read suffices. If the count was
    // 7 before the scan and is 8 now, something arrived that the scan may have missed; the flag
    // stays set and the next Wait returns at once.
    if (mTriggerCount.load(std::memory_order_relaxed) == triggers) {
        mValidToPop = false;
    }
    return false;
}

bool ProcessQueueManager::PopFromLevel(uint32_t priority,
                                       std::unique_ptr<ProcessQueueItem>& item,
                                       std::string& configName) {
    QueueList& list = mPriorityQueue[priority];
    auto win = [&](QueueList::iterator winner) {
        configName = (*winner)->GetConfigName();
        mCurrentPriority = priority;
        // The cursor moves past the winner so that a busy queue cannot keep its neighbours
        // waiting. With one queue in the list it wraps back to that queue.
        mCursor = std::next(winner);
        if (mCursor == list.end()) {
            mCursor = list.begin();
        }
        return true;
    };
    // Only the level that won last has a remembered place; the others start at their front. With
    // queues A, B, C and the cursor on B, the first loop tries B and C and the second A. On an
    // empty list neither loop runs.
    const QueueList::iterator from = priority == mCurrentPriority ? mCursor : list.begin();
    for (auto it = from; it != list.end(); ++it) {
        if ((*it)->Pop(item)) {
            return win(it);
        }
    }
    for (auto it = list.begin(); it != from; ++it) {
        if ((*it)->Pop(item)) {
            return win(it);
        }
    }
    return false;
}

bool ProcessQueueManager::IsAllQueueEmpty() {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        for (const auto& list : mPriorityQueue) {
            for (const auto& queue : list) {
                if (queue->Size() != 0) {
                    return false;
                }
            }
        }
    }
    return mExactlyOnce->IsAllProcessQueueEmpty();
}

void ProcessQueueManager::EnablePop(const std::string& configName) {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        QueueKeyManager* keys = &mServices.QueueKeys();
        if (keys->HasKey(configName)) {
            if (ProcessQueueInterface* queue = Find(keys->GetKey(configName))) {
                queue->EnablePop();
            }
        }
        // The exactly-once queues of the configuration follow its pipeline too.
        mExactlyOnce->EnablePopProcessQueue(configName);
    }
    // Items queued while it was closed: the idle threads sleep until told.
    Trigger();
}

// The items get the pipeline registered under the name at this moment, so when a pipeline is
// replaced this must run before the new one is registered. If none is found, the items are left
// without one.
void ProcessQueueManager::DisablePop(const std::string& configName, bool isPipelineRemoving) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    QueueKeyManager* keys = &mServices.QueueKeys();
    if (keys->HasKey(configName)) {
        if (ProcessQueueInterface* queue = Find(keys->GetKey(configName))) {
            queue->DisablePop();
            if (!isPipelineRemoving) {
                if (auto pipeline = mPipelines->FindConfigByName(configName)) {
                    queue->SetPipelineForItems(pipeline);
                }
            }
        }
    }
    mExactlyOnce->DisablePopProcessQueue(configName, isPipelineRemoving);
}

bool ProcessQueueManager::SetDownStreamQueues(QueueKey key, std::vector<BoundedSenderQueueInterface*>&& queues) {
    {
        std::lock_guard<std::mutex> lock(mQueueMux);
        ProcessQueueInterface* queue = Find(key);
        if (queue == nullptr) {
            return false;
        }
        queue->SetDownStreamQueues(std::move(queues));
    }
    // New downstream queues may have the room the old ones lacked.
    Trigger();
    return true;
}

bool ProcessQueueManager::SetFeedbackInterfaces(QueueKey key, std::vector<FeedbackInterface*>&& feedbacks) {
    std::lock_guard<std::mutex> lock(mQueueMux);
    QueueType type{};
    ProcessQueueInterface* queue = Find(key, &type);
    // The type must be checked before the cast below, as only a bounded queue has upstream
    // feedbacks to set.
    if (queue == nullptr || type != QueueType::BOUNDED) {
        return false;
    }
    static_cast<BoundedProcessQueue*>(queue)->SetUpStreamFeedbacks(std::move(feedbacks));
    return true;
}

bool ProcessQueueManager::Wait(int64_t ms, bool flushWaiter) {
    std::unique_lock<std::mutex> lock(mStateMux);
    const auto woken = [&] { return mValidToPop || (flushWaiter && mFlushDue); };
    // The condition is tested before sleeping, so a wake-up that came between two waits returns at
    // once. A thread woken for a flag that is not its own goes back to sleep for the rest of the
    // time.
    if (!mCond.wait_for(lock, std::chrono::milliseconds(ms), woken)) {
        return false;
    }
    // One call consumes one flag. When both are set, the flush waiter takes the flush and leaves
    // the ready flag for the next wait, its own or another thread's. The ready flag does not
    // count: several Triggers before a Wait merge into one.
    if (flushWaiter && mFlushDue) {
        mFlushDue = false;
    } else {
        mValidToPop = false;
    }
    return true;
}

void ProcessQueueManager::Trigger() {
    {
        std::lock_guard<std::mutex> lock(mStateMux);
        mValidToPop = true;
        // The release pairs with the acquire in PopItem: a pop that already sees this count also
        // sees what the caller changed before triggering.
        mTriggerCount.fetch_add(1, std::memory_order_release);
    }
    mCond.notify_one();
}

void ProcessQueueManager::TriggerFlushWaiter() {
    {
        std::lock_guard<std::mutex> lock(mStateMux);
        mFlushDue = true;
    }
    // The flush waiter is one of the waiters, which notify_one might miss.
    mCond.notify_all();
}

void ProcessQueueManager::Feedback(QueueKey /*key*/) {
    // No queue is looked up for the key, since the woken thread's pop goes through all levels
    // anyway.
    Trigger();
}

// Needs the queue mutex held, a key that is not in the map, and a queue whose priority is below
// kPriorityCount, as it indexes the array unchecked.
void ProcessQueueManager::AddQueue(QueueKey key,
                                   QueueType type,
                                   std::unique_ptr<ProcessQueueInterface>&& queue,
                                   ProcessQueueInterface* replaced) {
    const bool moved = replaced != nullptr && replaced->Size() != 0;
    if (replaced != nullptr) {
        replaced->MoveItemsTo(*queue);
    }
    // The list is picked before the move, which leaves `queue` null.
    QueueList& list = mPriorityQueue[queue->GetPriority()];
    list.push_back(std::move(queue));
    mQueues.emplace(key, QueueEntry{std::prev(list.end()), type});
    RepairCursorAfterAdd();
    if (moved) {
        // The moved groups did not come through PushQueue here, so their wake-up has to come from
        // this call. Taking the state mutex under the queue mutex follows the lock order.
        Trigger();
    }
}

// Leaves the map entry pointing at an erased position; the caller must erase that entry before
// releasing the lock.
std::unique_ptr<ProcessQueueInterface> ProcessQueueManager::UnhookQueue(QueueList::iterator position) {
    // Must come before the erase, which would leave a cursor on this queue dangling.
    MoveCursorOffQueue(position);
    std::unique_ptr<ProcessQueueInterface> queue = std::move(*position);
    mPriorityQueue[queue->GetPriority()].erase(position);
    return queue;
}

void ProcessQueueManager::MoveQueue(QueueList::iterator position, uint32_t priority) {
    MoveCursorOffQueue(position);
    QueueList& to = mPriorityQueue[priority];
    // Splicing moves the list node itself, so the position stored in the map stays valid. The
    // source list is found through the queue's old priority, so the new one may be set only
    // afterwards.
    to.splice(to.end(), mPriorityQueue[(*position)->GetPriority()], position);
    (*position)->SetPriority(priority);
    RepairCursorAfterAdd();
}

void ProcessQueueManager::MoveCursorOffQueue(QueueList::iterator position) {
    const uint32_t priority = (*position)->GetPriority();
    // The priority is compared first because iterators of different lists must not be compared.
    if (priority != mCurrentPriority || position != mCursor) {
        return;
    }
    QueueList& list = mPriorityQueue[priority];
    auto next = std::next(position);
    // With A and B in the list and the cursor on B, removing B puts it on A. With A alone, the
    // wrap comes back to A itself, which the last step turns into the list's end.
    if (next == list.end()) {
        next = list.begin();
    }
    // The list's only queue leaves it empty.
    mCursor = next == position ? list.end() : next;
}

void ProcessQueueManager::RepairCursorAfterAdd() {
    QueueList& current = mPriorityQueue[mCurrentPriority];
    // Does nothing unless the current level was empty and has just gained a queue; a cursor left
    // at the end would no longer name a queue to try first.
    if (mCursor == current.end()) {
        mCursor = current.begin();
    }
}

void ProcessQueueManager::ResetCursor() {
    mCurrentPriority = 0;
    // On an empty level 0 this is also the list's end, the value an empty list requires.
    mCursor = mPriorityQueue[0].begin();
}

// The caller must hold the queue mutex and not use the pointer after releasing it, since
// DeleteQueue may destroy the queue. `type` is written only when the key is found.
ProcessQueueInterface* ProcessQueueManager::Find(QueueKey key, QueueType* type) {
    auto it = mQueues.find(key);
    if (it == mQueues.end()) {
        return nullptr;
    }
    if (type != nullptr) {
        *type = it->second.type;
    }
    return it->second.position->get();
}

} // namespace ferrow
