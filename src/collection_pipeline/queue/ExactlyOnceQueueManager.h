// The owner of the queue pairs of exactly-once file readers: per reader, under one key,
// a bounded process queue and an exactly-once sender queue with one slot per range
// checkpoint. The process and sender queue managers pass on the calls for keys they do
// not own, so callers use one entry point for both kinds. A reader's request to delete
// its pair is carried out by a later collection, once the pair stayed marked long
// enough and both queues are empty.
//
// Locks: the collection mutex comes before the process-queue and the sender-queue
// mutex, which are never held together; the ordinary managers' locks come before both.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collection_pipeline/queue/BoundedProcessQueue.h"
#include "collection_pipeline/queue/ExactlyOnceSenderQueue.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "common/WallClock.h"

namespace ferrow {

class CollectionPipelineManager;
class PipelineServices;
struct RangeCheckpoint;

class ExactlyOnceQueueManager {
public:
    // The agent's, made on its first use after the peers it keeps.
    static ExactlyOnceQueueManager* GetInstance();

    // The agent uses the instance of GetInstance; a pop closed on a running pipeline's
    // configuration finds that pipeline in `pipelines`, which outlives it. `clock`
    // (empty: the system clock) gives the deletion marks, the collection's time and
    // budget, and the queues' times. The keys it forgets go to the keys of `services`,
    // which outlive it (null: the agent's).
    explicit ExactlyOnceQueueManager(const CollectionPipelineManager* pipelines,
                                     WallClock clock = nullptr,
                                     PipelineServices* services = nullptr);
    ExactlyOnceQueueManager(const ExactlyOnceQueueManager&) = delete;
    ExactlyOnceQueueManager& operator=(const ExactlyOnceQueueManager&) = delete;

    // Creates the key's pair, or updates it: cancels a deletion mark, gives the sender
    // queue the new checkpoints, moves the process queue to `priority` with its items
    // and renames it after the context. A new process queue may be popped at once when
    // its configuration's pipeline runs. Always true.
    bool CreateOrUpdateQueue(QueueKey key,
                             uint32_t priority,
                             const CollectionPipelineContext& ctx,
                             const std::vector<std::shared_ptr<RangeCheckpoint>>& checkpoints);
    // Marks the pair for deletion; false for a key without queues or one marked already
    // (the first mark stays).
    bool DeleteQueue(QueueKey key);
    // Deletes the pairs marked for at least ferrow_queue_gc_threshold_sec whose queues
    // are both empty, within ferrow_queue_max_used_time_per_round_in_msec; what the
    // budget leaves over waits for the next call.
    void ClearTimeoutQueues();

    // A key without queues that a reader waits under until `released` holds (its
    // checkpoint database is back): it is valid to push exactly then, so the events of the
    // reader's file are held and tried again meanwhile. `released` is asked under the
    // callers' queue locks and must not wait.
    void HoldKey(QueueKey key, std::function<bool()> released);
    void ReleaseHeldKey(QueueKey key);

    bool IsValidToPushProcessQueue(QueueKey key);
    bool HasProcessQueue(QueueKey key);
    // 0 accepted, 1 refused (the item stays with the caller), 2 no queue for the key.
    int PushProcessQueue(QueueKey key, std::unique_ptr<ProcessQueueItem>&& item);
    bool IsAllProcessQueueEmpty();
    // Popping follows the configuration's pipeline: every queue of the name, and every
    // queue created for it until popping is disabled again.
    void EnablePopProcessQueue(const std::string& configName);
    // Unless the pipeline is being removed, the queued items keep the pipeline that runs
    // under the name now.
    void DisablePopProcessQueue(const std::string& configName, bool isPipelineRemoving);
    // For processing thread `threadNo` of `threadCount`: the first item of the queues of
    // `priority`, in list order, among the keys that are `threadNo` modulo `threadCount`.
    bool PopProcessQueueItem(uint32_t priority,
                             uint64_t threadNo,
                             uint64_t threadCount,
                             std::unique_ptr<ProcessQueueItem>& item,
                             std::string& configName);

    // 0 accepted, 1 refused (the item stays with the caller), 2 no queue for the key.
    int PushSenderQueue(QueueKey key, std::unique_ptr<SenderQueueItem>&& item);
    // Each queue applies the whole limit; a negative one: no limit. The queues are asked
    // by the range that has waited longest in each, oldest first: under a small cap of
    // their logstore the files read first, which their writer deletes first, go first.
    void GetAvailableSenderQueueItems(std::vector<SenderQueueItem*>& items, int32_t limit);
    bool RemoveSenderQueueItem(QueueKey key, SenderQueueItem* item);
    bool IsAllSenderQueueEmpty();
    // The item's hand-out has ended: its limiter units go back. False when the key's
    // queue does not hold it.
    bool DecreaseSendingCount(QueueKey key, SenderQueueItem* item);

private:
    using ProcessQueueList = std::list<BoundedProcessQueue>;

    int64_t NowSeconds() const;

    const CollectionPipelineManager* const mPipelines;
    WallClock mClock;
    PipelineServices& mServices;
    size_t mProcessQueueCapacity;
    size_t mProcessQueueHighWatermark;
    size_t mProcessQueueLowWatermark;

    std::mutex mProcessQueueMux;
    std::unordered_map<QueueKey, ProcessQueueList::iterator> mProcessQueues;
    std::array<ProcessQueueList, 3> mProcessPriorityQueue;
    // Configurations whose pipelines run: their new queues start poppable.
    std::unordered_set<std::string> mPopEnabledConfigs;

    std::mutex mSenderQueueMux;
    std::unordered_map<QueueKey, ExactlyOnceSenderQueue> mSenderQueues;
    // The order of a fetch, kept for the next one's room.
    std::vector<std::pair<std::chrono::system_clock::time_point, ExactlyOnceSenderQueue*>> mFetchOrder;
    // What each queue of mFetchOrder may still hand out in the fetch's second turn.
    std::vector<int32_t> mFetchLimits;

    std::mutex mHeldKeyMux;
    std::unordered_map<QueueKey, std::function<bool()>> mHeldKeys;

    std::mutex mGCMux;
    // Key -> when its deletion was asked for, in seconds.
    std::unordered_map<QueueKey, int64_t> mQueueDeletionTimeMap;
};

} // namespace ferrow
