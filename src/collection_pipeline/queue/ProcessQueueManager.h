// The owner of every ordinary pipeline's process queue (bounded or circular, one per
// pipeline key), between the producers of event groups and the processing threads. It
// decides which queue a processing thread serves next: priority 0 before 1 before 2,
// round robin among the queues of one level, and at each level the exactly-once queues
// bound to the thread, each exactly-once key to one thread so that its groups keep
// their order. Pushes, triggers and feedback from the sender queues wake the threads;
// a wake-up between two waits is kept for the next one.
//
// Locks: the queue mutex comes before the exactly-once manager's process-queue mutex,
// the pipeline manager's read lock (taken inside a pop) and the state mutex.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection_pipeline/queue/FeedbackInterface.h"
#include "collection_pipeline/queue/ProcessQueueInterface.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "common/WallClock.h"

namespace ferrow {

class BoundedSenderQueueInterface;
class CollectionPipelineContext;
class CollectionPipelineManager;
class ExactlyOnceQueueManager;
class PipelineServices;

// Capacity and watermarks of every bounded process queue, from
// bounded_process_queue_capacity c: c, c and c × 2/3; 0 gives 1, 1 and 0.
struct BoundedProcessQueueParams {
    size_t capacity;
    size_t highWatermark;
    size_t lowWatermark;
};
BoundedProcessQueueParams GetBoundedProcessQueueParams();

namespace test {
class QueueProbe;
}

class ProcessQueueManager : public FeedbackInterface {
public:
    static constexpr uint32_t kPriorityCount = 3;

    // The agent's, made on its first use after the peers it keeps.
    static ProcessQueueManager* GetInstance();

    // The agent uses the instance of GetInstance; the queue parameters are read now.
    // Calls for keys it has no queue for go to `exactlyOnce`; a pop closed on a running
    // pipeline's configuration finds that pipeline in `pipelines`. The keys it forgets
    // and names go to the keys of `services` (null: the agent's). All outlive it.
    ProcessQueueManager(ExactlyOnceQueueManager* exactlyOnce,
                        const CollectionPipelineManager* pipelines,
                        PipelineServices* services = nullptr);
    ProcessQueueManager(const ProcessQueueManager&) = delete;
    ProcessQueueManager& operator=(const ProcessQueueManager&) = delete;

    // True when the key's queue was created, replaced by the other kind (a circular
    // one is destroyed with its items) or moved to another priority (with its items);
    // false when a bounded queue already has that priority. `priority` is below 3.
    bool CreateOrUpdateBoundedQueue(QueueKey key, uint32_t priority, const CollectionPipelineContext& ctx);
    // As above for a circular queue of `capacity` events; an existing circular queue is
    // first reset to the capacity, and false when it keeps its priority.
    bool CreateOrUpdateCircularQueue(QueueKey key,
                                     uint32_t priority,
                                     size_t capacity,
                                     const CollectionPipelineContext& ctx);
    // Destroys the queue with its items and forgets the key; false without a queue.
    bool DeleteQueue(QueueKey key);
    // A circular queue always accepts; exactly-once keys are answered by their manager.
    bool IsValidToPush(QueueKey key);
    // How many groups the key's bounded queue takes before it refuses, 0 while it
    // refuses; for any other key (a circular queue, an exactly-once one, none) the
    // largest size_t: not counted.
    size_t Room(QueueKey key);
    // Whether the key has a process queue, ordinary or exactly-once.
    bool HasQueue(QueueKey key);
    // 0 accepted (and the threads woken), 1 refused (the item stays with the caller),
    // 2 no queue for the key, ordinary or exactly-once. Without `wake` an accepted item
    // leaves its wake-up owed, for the producer to settle once per burst of pushes
    // (SettleOwedWakes): a thread woken for each of thousands of small groups a second
    // sleeps and wakes as often, and its producer meets it at the locks each time.
    int PushQueue(QueueKey key, std::unique_ptr<ProcessQueueItem>&& item, bool wake = true);
    // Offers the group to the key's queue up to `retryTimes` times, `sleep`ing 10 ms
    // after each refusal. True when it was queued; false when not, with the group moved
    // back into `group` untouched, so the caller still owns the data. A full queue and a
    // missing one are retried alike. Without `wake` the wake-up of an accepted group is
    // owed; a refused one settles what is owed before it waits, so that the queue it
    // waits on drains.
    bool PushWaitingForRoom(QueueKey key,
                            size_t inputIndex,
                            PipelineEventGroup&& group,
                            uint32_t retryTimes,
                            bool wake,
                            const Sleeper& sleep);
    // The pushes whose wake-up is owed, and the wake-ups for them (one thread for each,
    // up to the thread count).
    uint32_t OwedWakes() const { return mOwedWakes.load(std::memory_order_relaxed); }
    void SettleOwedWakes();
    // One item for processing thread `threadNo`, with the configuration name of its
    // queue; false, with an empty name, when no queue may give one now.
    bool PopItem(uint64_t threadNo, std::unique_ptr<ProcessQueueItem>& item, std::string& configName);
    bool IsAllQueueEmpty();
    // Opens, or closes, the queues of the configuration, exactly-once ones included;
    // unless the pipeline is being removed, the items already queued keep the pipeline
    // that runs under the name now.
    void EnablePop(const std::string& configName);
    void DisablePop(const std::string& configName, bool isPipelineRemoving);
    // False without an ordinary queue for the key.
    bool SetDownStreamQueues(QueueKey key, std::vector<BoundedSenderQueueInterface*>&& queues);
    // False without an ordinary queue for the key, or for a circular one.
    bool SetFeedbackInterfaces(QueueKey key, std::vector<FeedbackInterface*>&& feedbacks);

    // The processing threads started: exactly-once key k is served by thread k modulo
    // this count (taken as 1 below 1). Until the runner tells, the configured count.
    void SetProcessThreadCount(uint32_t count);

    // True, with the wake-up consumed, once something may have become poppable since
    // the last consumed wake-up or unsuccessful pop; false after `ms` without. The
    // thread that flushes timed batches waits as `flushWaiter`: TriggerFlushWaiter
    // wakes it, whichever thread a Trigger would wake.
    bool Wait(int64_t ms, bool flushWaiter = false);
    void Trigger();
    void TriggerFlushWaiter();
    // A sender queue regained room: the key is not used.
    void Feedback(QueueKey key) override;

private:
    friend class test::QueueProbe;

    enum class QueueType { BOUNDED, CIRCULAR };
    using QueueList = std::list<std::unique_ptr<ProcessQueueInterface>>;
    struct QueueEntry {
        QueueList::iterator position;
        QueueType type;
    };

    // A queue that replaces one of another type under the key takes its groups.
    void AddQueue(QueueKey key,
                  QueueType type,
                  std::unique_ptr<ProcessQueueInterface>&& queue,
                  ProcessQueueInterface* replaced = nullptr);
    // Unhooks the queue from its list, repairing the cursor; the caller holds it then.
    std::unique_ptr<ProcessQueueInterface> UnhookQueue(QueueList::iterator position);
    // To the end of the list of `priority`, with its items.
    void MoveQueue(QueueList::iterator position, uint32_t priority);
    // A cursor on a queue that leaves its list moves to the next queue, round.
    void MoveCursorOffQueue(QueueList::iterator position);
    // A cursor at the end of its list, which just gained a queue, moves to its front.
    void RepairCursorAfterAdd();
    // Pops from the ordinary queues of `priority`; the cursor moves past a winner.
    bool PopFromLevel(uint32_t priority, std::unique_ptr<ProcessQueueItem>& item, std::string& configName);
    void ResetCursor();
    ProcessQueueInterface* Find(QueueKey key, QueueType* type = nullptr);

    ExactlyOnceQueueManager* const mExactlyOnce;
    const CollectionPipelineManager* const mPipelines;
    PipelineServices& mServices;
    size_t mBoundedQueueCapacity;
    size_t mBoundedQueueHighWatermark;
    size_t mBoundedQueueLowWatermark;

    std::mutex mQueueMux;
    std::unordered_map<QueueKey, QueueEntry> mQueues;
    std::array<QueueList, kPriorityCount> mPriorityQueue;
    uint32_t mCurrentPriority = 0;
    // The queue of the current priority's list to try first; the list's end when empty.
    QueueList::iterator mCursor;

    std::atomic<uint64_t> mProcessThreadCount{1};

    std::mutex mStateMux;
    std::condition_variable mCond;
    bool mValidToPop = false;
    bool mFlushDue = false;
    // Counts the wake-ups, so that an unsuccessful pop clears only the ready flag of
    // those that came before it looked.
    std::atomic<uint64_t> mTriggerCount{0};
    std::atomic<uint32_t> mOwedWakes{0};
};

} // namespace ferrow
