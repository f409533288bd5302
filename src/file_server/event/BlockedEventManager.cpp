#include "file_server/event/BlockedEventManager.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <deque>
#include <utility>

#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "logger/Logger.h"

DEFINE_int32(max_block_event_timeout, 3, "max block event timeout, seconds");

namespace ferrow {

namespace {

// The queues the held events wait for: the agent's.
ProcessQueueManager* Queues() {
    return ProcessQueueManager::GetInstance();
}

} // namespace

BlockedEventManager* BlockedEventManager::GetInstance() {
    static BlockedEventManager sInstance;
    return &sInstance;
}

BlockedEventManager::BlockedEventManager() {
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
    int64_t key = copy->GetHashKey();
    if (devInode.dev != copy->GetDev() || devInode.inode != copy->GetInode() || configName != copy->GetConfigName()) {
        copy->SetConfigName(configName);
        copy->SetDev(devInode.dev);
        copy->SetInode(devInode.inode);
        key = copy->ComputeHashKey();
        copy->SetHashKey(key);
    }
    LOG_DEBUG(sLogger,
              ("Add block event ", copy->GetSource())("name", copy->GetObject())("inode", copy->GetInode())(
                  "config", copy->GetConfigName())("hash key", key));
    std::lock_guard<std::mutex> lock(mHeldMutex);
    auto [it, inserted] = mHeldEvents.try_emplace(key);
    const QueueKey before = it->second.mQueueKey;
    if (inserted) {
        it->second.mFirstBlockTime = FileServerSteadySec();
        it->second.mSequence = ++mLastSequence;
    }
    it->second.Update(queueKey, std::move(copy), curTime);
    // A key held again keeps its place; one that moved to another queue takes its place
    // there (the old one is skipped as stale).
    if (inserted || it->second.mQueueKey != before) {
        std::deque<Place>& order = mOrder[it->second.mQueueKey];
        order.push_back({key, it->second.mSequence});
        if (order.size() > 2 * mHeldEvents.size() + 64) {
            const QueueKey queueKey = it->second.mQueueKey;
            std::erase_if(order, [&](const Place& place) { return !IsHeldAt(place, queueKey); });
        }
    }
}

bool BlockedEventManager::IsHeldAt(const Place& place, QueueKey queueKey) const {
    const auto found = mHeldEvents.find(place.key);
    return found != mHeldEvents.end() && found->second.mSequence == place.sequence
        && found->second.mQueueKey == queueKey;
}

bool BlockedEventManager::HasHeldEvents() {
    std::lock_guard<std::mutex> lock(mHeldMutex);
    return !mHeldEvents.empty();
}

void BlockedEventManager::GetTimeoutEvent(std::vector<Event*>& events, int64_t curTime) {
    ProcessQueueManager* queues = Queues();
    std::lock_guard<std::mutex> lock(mHeldMutex);
    for (auto it = mHeldEvents.begin(); it != mHeldEvents.end();) {
        HeldEvent& held = it->second;
        if (curTime < held.mFirstBlockTime + held.mRetryInterval) {
            ++it;
            continue;
        }
        if (queues->IsValidToPush(held.mQueueKey)) {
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
    std::shared_ptr<const std::function<void()>> wakeUp;
    {
        std::lock_guard<std::mutex> lock(mFeedbackMutex);
        keys.swap(mFedBackKeys);
        wakeUp = mWakeUp;
    }
    // A queue whose last release stopped at its room goes on while it accepts data;
    // full again, it reports room again. Asked outside the feedback mutex: Feedback is
    // called under the queue managers' locks.
    std::vector<QueueKey> continuing;
    {
        std::lock_guard<std::mutex> lock(mHeldMutex);
        continuing.swap(mContinuing);
    }
    ProcessQueueManager* queues = Queues();
    for (const QueueKey key : continuing) {
        if (queues->IsValidToPush(key)) {
            keys.push_back(key);
        }
    }
    if (keys.empty()) {
        return;
    }
    // Each queue once: the events come out in the order their queues reported, a key
    // fed back twice counting at its first report.
    std::vector<std::pair<QueueKey, size_t>> order;
    order.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        order.emplace_back(keys[i], i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    order.erase(std::unique(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                order.end());
    // A queue with room for a few groups takes a few events: handed all at once, every
    // event past its room is looked at only to be refused and held again, thousands of
    // times a second with thousands of files. The longest held go first.
    const BoundedProcessQueueParams params = GetBoundedProcessQueueParams();
    const size_t room = std::max<size_t>(1, params.highWatermark - params.lowWatermark);
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<Event*> released;
    bool more = false;
    const int64_t now = FileServerSteadySec();
    {
        std::lock_guard<std::mutex> lock(mHeldMutex);
        for (const auto& [queueKey, report] : order) {
            const auto places = mOrder.find(queueKey);
            if (places == mOrder.end()) {
                continue;
            }
            std::deque<Place>& queue = places->second;
            std::vector<Place> notDue;
            size_t taken = 0;
            while (!queue.empty() && taken < room) {
                const Place place = queue.front();
                queue.pop_front();
                if (!IsHeldAt(place, queueKey)) {
                    continue;
                }
                auto held = mHeldEvents.find(place.key);
                // Room in the queue does not end a flush time-out: released early, the
                // flush would force out a tail that is still being written.
                const HeldEvent& entry = held->second;
                if (entry.mEvent->IsReaderFlushTimeout() && now < entry.mFirstBlockTime + entry.mRetryInterval) {
                    notDue.push_back(place);
                    continue;
                }
                released.push_back(held->second.mEvent.release());
                mHeldEvents.erase(held);
                ++taken;
            }
            queue.insert(queue.begin(), notDue.begin(), notDue.end());
            if (taken == room && queue.size() > notDue.size()) {
                mContinuing.push_back(queueKey);
                more = true;
            } else if (queue.empty()) {
                mOrder.erase(places);
            }
        }
    }
    events.insert(events.end(), released.begin(), released.end());
    // The next look at the table comes at once, not at the loop's next check.
    if (more && wakeUp != nullptr && *wakeUp) {
        (*wakeUp)();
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
