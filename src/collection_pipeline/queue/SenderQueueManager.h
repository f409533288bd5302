// The owner of every flusher's sender queue, between the flushers and the sending
// thread: pushes, the sending thread's fetch in an order that rotates over the queues,
// and the removal of finished items. Keys without an ordinary queue fall through to
// the exactly-once queue manager, so callers use one entry point for both kinds. A
// stopped flusher only marks its queue; a periodic collection deletes queues that stayed
// marked and empty long enough, so a pipeline replaced by a new version of itself keeps
// its queue and the data in it.
//
// Locks: the collection lock comes before the queue lock, which comes before the
// exactly-once manager's sender-queue lock and the process queue manager's state lock
// (feedback); the state lock is taken alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collection_pipeline/queue/FeedbackInterface.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "collection_pipeline/queue/SenderQueue.h"
#include "common/WallClock.h"

namespace ferrow {

class CollectionPipelineContext;
class ConcurrencyLimiter;
class PipelineServices;

namespace test {
class QueueProbe;
}

class SenderQueueManager : public FeedbackInterface {
public:
    // The agent's queues, owned by the agent's sending road (SendingRoad), which made
    // them before its threads and keeps them until the process ends.
    static SenderQueueManager* GetInstance();

    // The agent uses the instance of GetInstance; `clock` (empty: the system clock)
    // gives the deletion marks, the collection's time and the queues' times. The queue
    // parameters are read now. The exactly-once items go to the exactly-once queues of
    // `services`, which outlive it, and the keys it forgets to their keys (null: the
    // agent's).
    explicit SenderQueueManager(WallClock clock = nullptr, PipelineServices* services = nullptr);
    SenderQueueManager(const SenderQueueManager&) = delete;
    SenderQueueManager& operator=(const SenderQueueManager&) = delete;

    // Creates the key's queue unless it exists; either way its concurrency limiters are
    // replaced by `limiters` and a non-zero `maxRate` (bytes per second) replaces its
    // rate limiter. An existing queue keeps its items. Always true.
    bool CreateQueue(QueueKey key,
                     const std::string& flusherId,
                     const CollectionPipelineContext& ctx,
                     std::map<std::string, std::shared_ptr<ConcurrencyLimiter>>&& limiters,
                     uint32_t maxRate);
    // A pipeline build stages its flushers' queue settings: from BeginStaging on,
    // CreateQueue on a queue that exists only records the new limiters and rate (a
    // running pipeline of the same name still sends through that queue), and a queue it
    // creates is noted, until EndStaging (queues set up afterwards, by the plug-in host
    // bridge for instance, are not the build's). CommitStaged applies what was recorded,
    // in call order; DiscardStaged drops it and marks the queues created meanwhile for
    // deletion, so a failed build leaves every queue as it was. Both end the staging.
    // Builds run on one thread, one at a time.
    void BeginStaging();
    void EndStaging();
    void CommitStaged();
    void DiscardStaged();
    // The key's ordinary queue, or null; valid until the collection deletes it.
    BoundedSenderQueueInterface* GetQueue(QueueKey key);
    // Marks the key's queue for deletion; false without an ordinary queue or when it is
    // marked already (the first mark stays).
    bool DeleteQueue(QueueKey key);
    // Takes the mark off; false when there was none.
    bool ReuseQueue(QueueKey key);
    // 0 accepted (and the sending thread woken), 1 refused, 2 no queue for the key; the
    // item leaves `item` only on 0.
    int PushQueue(QueueKey key, std::unique_ptr<SenderQueueItem>&& item);
    // Appends the items handed out now, marked sending. With a limit of -1 every idle
    // item, no limiter asked; otherwise each ordinary queue may hand out up to the
    // larger of 30 % of its capacity and an equal share of `limit`, starting at the
    // next queue in turn. Exactly-once queues apply `limit` each.
    void GetAvailableItems(std::vector<SenderQueueItem*>& items, int32_t limit);
    // Removes and destroys a finished item; false when the key's queue does not hold it.
    bool RemoveItem(QueueKey key, SenderQueueItem* item);
    // The item's hand-out has ended: its limiter units go back to the limiters they
    // came from. False when the key's queue does not hold it.
    bool DecreaseSendingCount(QueueKey key, SenderQueueItem* item);
    // False without an ordinary queue, exactly-once keys included.
    bool IsValidToPush(QueueKey key);
    bool IsAllQueueEmpty();
    // True when an ordinary queue holds an idle item or an exactly-once queue holds any:
    // what a freed sending slot may let go.
    bool HasIdleItem();
    // (key, items held) of every ordinary queue that holds any, the extra buffer's
    // included: at exit, what is still being sent once every idle item was taken.
    std::vector<std::pair<QueueKey, size_t>> HeldItemCounts();
    // At exit: each item in the ordinary queues' rings (not their extra buffers), under
    // the queues' lock.
    void ForEachHeldItem(const std::function<void(const SenderQueueItem&)>& visit);
    // At exit: every ordinary queue's extra buffer, given to the caller.
    std::vector<std::unique_ptr<SenderQueueItem>> TakeExtraBufferItems();
    // Deletes the queues marked for at least sender_queue_gc_threshold_sec that hold no
    // item, and forgets their keys.
    void ClearUnusedQueues();

    // True, with the wake-up consumed, once a push or trigger came since the last
    // consumed one; false after `ms` without.
    bool Wait(int32_t ms);
    void Trigger();
    // The key is not used.
    void Feedback(QueueKey key) override;

private:
    friend class test::QueueProbe;

    int64_t NowSeconds() const;

    WallClock mClock;
    PipelineServices& mServices;
    size_t mQueueCapacity;
    size_t mQueueHighWatermark;
    size_t mQueueLowWatermark;

    struct StagedSettings {
        QueueKey key;
        std::map<std::string, std::shared_ptr<ConcurrencyLimiter>> limiters;
        uint32_t maxRate;
    };

    std::mutex mQueueMux;
    // Ordered by key: the fetch rotates over this order.
    std::map<QueueKey, SenderQueue> mQueues;
    bool mStaging = false;
    std::vector<StagedSettings> mStagedSettings;
    std::vector<QueueKey> mCreatedWhileStaging;
    uint64_t mRotation = 0;

    std::mutex mGCMux;
    // Key -> when its queue was marked, in seconds.
    std::unordered_map<QueueKey, int64_t> mQueueDeletionTimeMap;

    std::mutex mStateMux;
    std::condition_variable mCond;
    bool mValidToPop = false;
};

} // namespace ferrow
