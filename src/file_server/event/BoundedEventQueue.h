// A bounded FIFO of heap-allocated events, shared by producers and one consumer. Each
// instantiation is a queue type of its own (its own mutex, deque and log location);
// all of them compare their own length with `max_polling_event_queue_size`, read at
// each test. A producer that finds the queue full retries 1000 times, 10 ms apart,
// through the file-server sleeper, and then drops what it wanted to push.
//
// `Tag` names the instantiation: it has `static const char* const kSourceFile`, the
// unit its log lines name.
#pragma once

#include <gflags/gflags_declare.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "logger/Logger.h"

DECLARE_int32(max_polling_event_queue_size);

namespace ferrow {

template <typename Tag>
class BoundedEventQueue {
public:
    static constexpr int kPushAttempts = 1000;
    static constexpr int64_t kRetryIntervalMs = 10;

    BoundedEventQueue() = default;
    // Events still queued belong to the queue.
    ~BoundedEventQueue();
    BoundedEventQueue(const BoundedEventQueue&) = delete;
    BoundedEventQueue& operator=(const BoundedEventQueue&) = delete;

    // Takes the event; when the queue stays full for every attempt the event is
    // logged and deleted.
    void PushEvent(Event* event);
    // Takes every event of the batch, which is appended whole once the queue is below
    // its bound (so it may pass the bound); on failure each event is deleted. The
    // vector's contents are left as they were: the caller discards the pointers.
    void PushEvent(std::vector<Event*>& events);
    // Appends every queued event, oldest first, behind what `events` already holds.
    void PopAllEvents(std::vector<Event*>& events);
    // Whether the queue is below its bound now, so that a push would be taken at once.
    bool HasRoom();
    // Called after each accepted push, outside the lock, to wake the consumer; empty:
    // none. May be replaced while producers push.
    void SetWakeUp(std::function<void()> wakeUp);

private:
    // Appends under the lock when there is room; false when the queue is full.
    bool TryAppend(Event* const* events, size_t count);
    static void LogPushed(const Event& event);

    void CallWakeUp() const;

    std::mutex mQueueLock;
    std::deque<Event*> mEventQueue;
    std::atomic<std::shared_ptr<const std::function<void()>>> mWakeUp;
};

// Log lines carry the instantiation's own unit as their location.
#define FERROW_EVENT_QUEUE_LOG(level, pairs) \
    do { \
        if (::ferrow::logdetail::ShouldLog(sLogger.get(), (level))) { \
            ::ferrow::logdetail::Write( \
                sLogger.get(), (level), Tag::kSourceFile, __LINE__, (LogMaker() pairs).GetContent()); \
        } \
    } while (0)

template <typename Tag>
BoundedEventQueue<Tag>::~BoundedEventQueue() {
    for (Event* event : mEventQueue) {
        delete event;
    }
}

template <typename Tag>
bool BoundedEventQueue<Tag>::HasRoom() {
    const int32_t bound = FLAGS_max_polling_event_queue_size;
    std::lock_guard<std::mutex> lock(mQueueLock);
    return bound > 0 && mEventQueue.size() < static_cast<size_t>(bound);
}

template <typename Tag>
bool BoundedEventQueue<Tag>::TryAppend(Event* const* events, size_t count) {
    const int32_t bound = FLAGS_max_polling_event_queue_size;
    std::lock_guard<std::mutex> lock(mQueueLock);
    if (bound <= 0 || mEventQueue.size() >= static_cast<size_t>(bound)) {
        return false;
    }
    mEventQueue.insert(mEventQueue.end(), events, events + count);
    return true;
}

template <typename Tag>
void BoundedEventQueue<Tag>::LogPushed(const Event& event) {
    FERROW_EVENT_QUEUE_LOG(kLogDebug,
                           ("Polling Event", event.GetType())(event.GetSource().c_str(), event.GetObject())(
                               std::to_string(event.GetDev()).c_str(), event.GetInode()));
}

template <typename Tag>
void BoundedEventQueue<Tag>::PushEvent(Event* event) {
    LogPushed(*event);
    for (int attempt = 0; attempt < kPushAttempts; ++attempt) {
        if (TryAppend(&event, 1)) {
            CallWakeUp();
            return;
        }
        FileServerSleepMs(kRetryIntervalMs);
    }
    FERROW_EVENT_QUEUE_LOG(kLogError,
                           ("Push polling event blocked, drop event", event->GetSource() + "/" + event->GetObject()));
    delete event;
}

template <typename Tag>
void BoundedEventQueue<Tag>::PushEvent(std::vector<Event*>& events) {
    for (const Event* event : events) {
        LogPushed(*event);
    }
    for (int attempt = 0; attempt < kPushAttempts; ++attempt) {
        if (TryAppend(events.data(), events.size())) {
            CallWakeUp();
            return;
        }
        FileServerSleepMs(kRetryIntervalMs);
    }
    FERROW_EVENT_QUEUE_LOG(kLogError, ("Push polling event blocked, drop event", events.size()));
    for (Event* event : events) {
        FERROW_EVENT_QUEUE_LOG(kLogInfo,
                               ("Drop polling Event", event->GetType())(event->GetSource().c_str(), event->GetObject())(
                                   std::to_string(event->GetDev()).c_str(), event->GetInode()));
        delete event;
    }
}

template <typename Tag>
void BoundedEventQueue<Tag>::SetWakeUp(std::function<void()> wakeUp) {
    mWakeUp.store(wakeUp ? std::make_shared<const std::function<void()>>(std::move(wakeUp)) : nullptr);
}

template <typename Tag>
void BoundedEventQueue<Tag>::CallWakeUp() const {
    if (const std::shared_ptr<const std::function<void()>> wakeUp = mWakeUp.load()) {
        (*wakeUp)();
    }
}

template <typename Tag>
void BoundedEventQueue<Tag>::PopAllEvents(std::vector<Event*>& events) {
    std::lock_guard<std::mutex> lock(mQueueLock);
    events.insert(events.end(), mEventQueue.begin(), mEventQueue.end());
    mEventQueue.clear();
}

#undef FERROW_EVENT_QUEUE_LOG

} // namespace ferrow
