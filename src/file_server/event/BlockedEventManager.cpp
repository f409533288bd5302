#include "file_server/event/BlockedEventManager.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <utility>

#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "logger/Logger.h"

DEFINE_int32(max_block_event_timeout, 3, "max block event timeout, seconds");

namespace ferrow {

BlockedEventManager* BlockedEventManager::GetInstance() {
    static BlockedEventManager sInstance;
    return &sInstance;
}

BlockedEventManager::BlockedEventManager(PipelineServices* services)
    : mServices(services != nullptr ? *services : PipelineServices::Agent()) {
    mHeldEvents.max_load_factor(1.0F);
}

BlockedEventManager::~BlockedEventManager() = default;

void BlockedEventManager::HeldEvent::Update(QueueKey queueKey, std::unique_ptr<Event>&& event, int64_t curTime) {
    // A flush time-out never displaces a plain event: the plain one reads the same data.
    if (mEvent != nullptr && event->IsReaderFlushTimeout() && !mEvent->IsReaderFlushTimeout()) {
        return;
    }
    mQueueKey = queueKey;
    mEvent = std::move(event);
    const int64_t elapsed = curTime - mFirstBlockTime;
    if (mEvent->IsReaderFlushTimeout()) {
        mRetryInterval = elapsed;
    } else {
        mRetryInterval = std::min<int64_t>(2 * elapsed + 1, FLAGS_max_block_event_timeout);
    }
}

void BlockedEventManager::HeldEvent::DoubleInterval() {
    mRetryInterval = std::min<int64_t>(2 * mRetryInterval, FLAGS_max_block_event_timeout);
}

void BlockedEventManager::UpdateBlockEvent(QueueKey queueKey,
                                           const std::string& configName,
                                           const Event& event,
                                           const DevInode& devInode,
                                           int64_t curTime) {
    auto copy = std::make_unique<Event>(event);
    copy->SetConfigName(configName);
    copy->SetDev(devInode.dev);
    copy->SetInode(devInode.inode);
    // Computed whatever key the caller's event carries: an event made by a handler
    // (a flush time-out's plain read) has none, and held under it would displace
    // another file's. So every held event is under its own key, which the event
    // queue takes as it is when the event is handed back.
    copy->SetHashKey(copy->ComputeHashKey());
    Hold(queueKey, std::move(copy), curTime);
}

void BlockedEventManager::Hold(QueueKey queueKey, std::unique_ptr<Event> event, int64_t curTime) {
    const int64_t key = event->GetHashKey();
    LOG_DEBUG(sLogger,
              ("Add block event ", event->GetSource())("name", event->GetObject())("inode", event->GetInode())(
                  "config", event->GetConfigName())("hash key", key));
    const int64_t now = FileServerSteadySec();
    std::lock_guard<std::mutex> lock(mHeldMutex);
    HoldLocked(queueKey, std::move(event), curTime, now);
}

void BlockedEventManager::HoldLocked(QueueKey queueKey, std::unique_ptr<Event> event, int64_t curTime, int64_t now) {
    auto [it, inserted] = mHeldEvents.try_emplace(event->GetHashKey());
    if (inserted) {
        it->second.mFirstBlockTime = now;
    }
    it->second.Update(queueKey, std::move(event), curTime);
}

bool BlockedEventManager::HoldAgainIfRefused(std::unique_ptr<Event>& event, int64_t curTime) {
    const QueueKey queueKey = event->GetHeldQueueKey();
    if (queueKey == -1) {
        return false;
    }
    event->SetHeldQueueKey(-1);
    ProcessQueueManager* queues = &mServices.ProcessQueues();
    if (queues->IsValidToPush(queueKey)) {
        return false;
    }
    // The full queue drains only once its threads are awake.
    queues->SettleOwedWakes();
    event->SetHashKey(event->ComputeHashKey());
    Hold(queueKey, std::move(event), curTime);
    return true;
}

void BlockedEventManager::HoldAgain(std::vector<std::unique_ptr<Event>>& events, int64_t curTime) {
    const int64_t now = FileServerSteadySec();
    std::lock_guard<std::mutex> lock(mHeldMutex);
    for (std::unique_ptr<Event>& event : events) {
        const QueueKey queueKey = event->GetHeldQueueKey();
        event->SetHeldQueueKey(-1);
        HoldLocked(queueKey, std::move(event), curTime, now);
    }
    events.clear();
}

bool BlockedEventManager::HasHeldEvents() {
    std::lock_guard<std::mutex> lock(mHeldMutex);
    return !mHeldEvents.empty();
}

void BlockedEventManager::GetTimeoutEvent(std::vector<Event*>& events, int64_t curTime) {
    ProcessQueueManager* queues = &mServices.ProcessQueues();
    std::lock_guard<std::mutex> lock(mHeldMutex);
    for (auto it = mHeldEvents.begin(); it != mHeldEvents.end();) {
        HeldEvent& held = it->second;
        if (curTime < held.mFirstBlockTime + held.mRetryInterval) {
            ++it;
            continue;
        }
        if (queues->IsValidToPush(held.mQueueKey)) {
            held.mEvent->SetHeldQueueKey(held.mQueueKey);
            events.push_back(held.mEvent.release());
            it = mHeldEvents.erase(it);
        } else {
            held.DoubleInterval();
            ++it;
        }
    }
}

void BlockedEventManager::GetFeedbackEvent(std::vector<Event*>& events) {
    std::vector<QueueKey> keys;
    {
        std::lock_guard<std::mutex> lock(mFeedbackMutex);
        keys.swap(mFedBackKeys);
    }
    if (keys.empty()) {
        return;
    }
    // One walk of the table for all keys; the events still come out in the order
    // their queues reported, a key fed back twice counting at its first report.
    struct FedBack {
        QueueKey key;
        size_t report;
        size_t room;
        bool more;
    };
    std::vector<FedBack> order;
    order.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        order.push_back({keys[i], i, 0, false});
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    order.erase(std::unique(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
                order.end());
    // Only as many as the queue takes go out: handed out beyond that, an event finds the
    // queue full and is held again, and with thousands of files held and a queue that
    // takes a few groups between its watermarks, a feedback moved them all out and back
    // for those few reads. A queue that refuses now tells again once it drains.
    ProcessQueueManager* queues = &mServices.ProcessQueues();
    for (FedBack& fed : order) {
        fed.room = queues->Room(fed.key);
    }
    order.erase(std::remove_if(order.begin(), order.end(), [](const FedBack& fed) { return fed.room == 0; }),
                order.end());
    if (order.empty()) {
        return;
    }
    // Keys not yet known to have filled their room with events left over.
    size_t open = order.size();
    std::vector<std::pair<size_t, Event*>> released;
    const int64_t now = FileServerSteadySec();
    {
        std::lock_guard<std::mutex> lock(mHeldMutex);
        for (auto it = mHeldEvents.begin(); it != mHeldEvents.end() && open > 0;) {
            const HeldEvent& held = it->second;
            // Room in the queue does not end a flush time-out: released early, the flush
            // would force out a tail that is still being written.
            if (held.mEvent->IsReaderFlushTimeout() && now < held.mFirstBlockTime + held.mRetryInterval) {
                ++it;
                continue;
            }
            const QueueKey queueKey = held.mQueueKey;
            auto found = std::lower_bound(
                order.begin(), order.end(), queueKey, [](const FedBack& entry, QueueKey k) { return entry.key < k; });
            if (found == order.end() || found->key != queueKey) {
                ++it;
                continue;
            }
            if (found->room == 0) {
                if (!found->more) {
                    found->more = true;
                    --open;
                }
                ++it;
                continue;
            }
            --found->room;
            it->second.mEvent->SetHeldQueueKey(queueKey);
            released.emplace_back(found->report, it->second.mEvent.release());
            it = mHeldEvents.erase(it);
        }
    }
    std::stable_sort(
        released.begin(), released.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    events.reserve(events.size() + released.size());
    for (const auto& entry : released) {
        events.push_back(entry.second);
    }
    // The queue may still take more once these are read (a file with nothing new
    // pushes nothing), and then no feedback comes: the key is fed back again, to be
    // asked for its room at the next collection.
    for (const FedBack& fed : order) {
        if (fed.more) {
            Feedback(fed.key);
        }
    }
}

void BlockedEventManager::Feedback(QueueKey key) {
    std::shared_ptr<const std::function<void()>> wakeUp;
    {
        std::lock_guard<std::mutex> lock(mFeedbackMutex);
        mFedBackKeys.push_back(key);
        wakeUp = mWakeUp;
    }
    if (wakeUp != nullptr && *wakeUp) {
        (*wakeUp)();
    }
}

void BlockedEventManager::SetWakeUp(std::function<void()> wakeUp) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(wakeUp));
    std::lock_guard<std::mutex> lock(mFeedbackMutex);
    mWakeUp = std::move(shared);
}

} // namespace ferrow
