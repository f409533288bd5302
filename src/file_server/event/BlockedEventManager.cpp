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
    std::vector<std::pair<QueueKey, size_t>> order;
    order.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        order.emplace_back(keys[i], i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    order.erase(std::unique(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                order.end());
    std::vector<std::pair<size_t, Event*>> released;
    const int64_t now = FileServerSteadySec();
    {
        std::lock_guard<std::mutex> lock(mHeldMutex);
        for (auto it = mHeldEvents.begin(); it != mHeldEvents.end();) {
            const HeldEvent& held = it->second;
            // Room in the queue does not end a flush time-out: released early, the flush
            // would force out a tail that is still being written.
            if (held.mEvent->IsReaderFlushTimeout() && now < held.mFirstBlockTime + held.mRetryInterval) {
                ++it;
                continue;
            }
            const QueueKey queueKey = held.mQueueKey;
            auto found = std::lower_bound(order.begin(), order.end(), queueKey, [](const auto& entry, QueueKey k) {
                return entry.first < k;
            });
            if (found != order.end() && found->first == queueKey) {
                it->second.mEvent->SetHeldQueueKey(queueKey);
                released.emplace_back(found->second, it->second.mEvent.release());
                it = mHeldEvents.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::stable_sort(
        released.begin(), released.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    events.reserve(events.size() + released.size());
    for (const auto& entry : released) {
        events.push_back(entry.second);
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
