// Holds back the events whose pipeline's process queue refused data, one per event
// key, and gives them back to the event-handling thread: at once when the queue
// reports room (Feedback), or when their retry interval has passed and the queue
// accepts data. The same table times the readers' flush-timeout events, which become
// due at the time their reader names.
//
// Locks: the held-event table and the fed-back keys have a mutex each, never held
// together. Feedback, called under the queue managers' locks, takes only the
// feedback mutex; the table's users may call into the process queue manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "collection_pipeline/queue/FeedbackInterface.h"
#include "collection_pipeline/queue/QueueKey.h"
#include "common/DevInode.h"

namespace ferrow {

class Event;
class PipelineServices;

class BlockedEventManager : public FeedbackInterface {
public:
    static BlockedEventManager* GetInstance();

    // A held event is let go once its process queue in `services` (null: the agent's)
    // takes data again.
    explicit BlockedEventManager(PipelineServices* services = nullptr);
    // Deletes the events still held.
    ~BlockedEventManager() override;
    BlockedEventManager(const BlockedEventManager&) = delete;
    BlockedEventManager& operator=(const BlockedEventManager&) = delete;

    // Holds a copy of `event` for the queue `queueKey`; the caller keeps its own event.
    // The copy takes `configName` and `devInode`, and the key they give (Event::
    // ComputeHashKey): every event this table hands out carries its own key. A plain event is due 1 s after its key first blocked, growing with
    // every new block up to max_block_event_timeout; a flush-timeout event is due at
    // `curTime`, unless a plain event of its key is held, which stays.
    void UpdateBlockEvent(QueueKey queueKey,
                          const std::string& configName,
                          const Event& event,
                          const DevInode& devInode,
                          int64_t curTime);
    // Appends the due events whose queue accepts data now; a due entry whose queue
    // still refuses doubles its interval (up to the limit) and stays. The caller owns
    // the events handed out.
    void GetTimeoutEvent(std::vector<Event*>& events, int64_t curTime);
    // Appends held events of the queues fed back since the last call, whatever their
    // retry time, as many of each queue's as it takes now (ProcessQueueManager::Room);
    // a queue that had more is fed back again, a queue that refuses tells again once it
    // drains. The caller owns the events handed out.
    void GetFeedbackEvent(std::vector<Event*>& events);
    // Takes back an event this table handed out (its mark, Event::GetHeldQueueKey) whose
    // queue still refuses data, and holds it as the look at its file would: a handed-out
    // event whose queue filled again finds nothing else there (a stat, the reader's
    // maps, a copy into the table). Held as by UpdateBlockEvent at `curTime`, the
    // event itself, not a copy; the threads of the full queue are woken first, as the
    // look would. False, the mark cleared, when the event is not one or its queue
    // accepts: the caller keeps it and handles it.
    bool HoldAgainIfRefused(std::unique_ptr<Event>& event, int64_t curTime);
    // Takes back, as HoldAgainIfRefused does, events handed out for a queue it has just
    // found refusing: the rest of a feedback's events, which the caller took from its
    // event queue (whose keys it gave them) right behind the refused one. The queue is
    // not asked again: were it to take data meanwhile, its feedback hands them back.
    // Every event in `events` is taken; the list is left empty.
    void HoldAgain(std::vector<std::unique_ptr<Event>>& events, int64_t curTime);
    // Records that the queue has room again and calls the wake-up; from any thread.
    void Feedback(QueueKey key) override;

    // Called after each Feedback, outside the feedback mutex, to wake the thread that
    // collects the events. May be replaced while queues feed back.
    void SetWakeUp(std::function<void()> wakeUp);
    // Whether any event is held. The table is filled on the collecting thread, which
    // asks this before it sleeps: only held events are worth waking up for.
    bool HasHeldEvents();

private:
    PipelineServices& mServices;

    struct HeldEvent {
        QueueKey mQueueKey = -1;
        std::unique_ptr<Event> mEvent;
        int64_t mFirstBlockTime = 0;
        int64_t mRetryInterval = 1;

        void Update(QueueKey queueKey, std::unique_ptr<Event>&& event, int64_t curTime);
        void DoubleInterval();
    };

    // Holds `event` for `queueKey` under its hash key; `now` starts the block of a new
    // key. The second form is called under mHeldMutex.
    void Hold(QueueKey queueKey, std::unique_ptr<Event> event, int64_t curTime);
    void HoldLocked(QueueKey queueKey, std::unique_ptr<Event> event, int64_t curTime, int64_t now);

    std::mutex mHeldMutex;
    std::unordered_map<int64_t, HeldEvent> mHeldEvents;

    std::mutex mFeedbackMutex;
    std::vector<QueueKey> mFedBackKeys;
    std::shared_ptr<const std::function<void()>> mWakeUp;
};

} // namespace ferrow
