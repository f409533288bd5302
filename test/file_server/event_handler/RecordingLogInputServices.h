// Services of the event-handling thread that record every call by name and hand out
// the events a test scripted; the directory handler is the test's. Safe to use from the
// loop thread while the test thread reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "file_server/event/Event.h"
#include "file_server/event_handler/LogInputServices.h"
#include "file_server/polling/PollingEventQueue.h"

namespace ferrow::test {

class RecordingLogInputServices : public LogInputServices {
public:
    void ReadInotifyEvents(std::vector<Event*>&) override { Record("inotify"); }
    void GetFeedbackEvents(std::vector<Event*>&) override {}
    void GetPollingEvents(std::vector<Event*>& events) override {
        if (mPolling != nullptr) {
            mPolling->PopAllEvents(events);
        }
    }
    void GetContainerStoppedEvents(std::vector<Event*>&) override {}
    void GetBlockTimeoutEvents(std::vector<Event*>&, int64_t) override { Record("block"); }
    // Takes every event offered while `mQueueRefuses`, as the blocked-event manager
    // takes back a handed-out one whose queue still refuses.
    bool HoldAgainIfRefused(std::unique_ptr<Event>& event, int64_t) override {
        Record("holdagain");
        if (!mQueueRefuses) {
            return false;
        }
        mHeldAgain.push_back(std::move(event));
        return true;
    }
    void HoldAgain(std::vector<std::unique_ptr<Event>>& events, int64_t) override {
        Record("holdrest");
        for (std::unique_ptr<Event>& event : events) {
            mHeldAgain.push_back(std::move(event));
        }
        events.clear();
    }

    EventHandler* FindDirHandler(const std::string&) override { return mHandler; }
    void PropagateTimeout(const std::string&) override {}
    void UnregisterAllDir(const std::string&) override { Record("unregister"); }
    void StopAllDir(const std::string&, const std::string&) override { Record("stop"); }
    bool RegisterDirectory(const std::string&, const std::string&) override { return false; }

    void RefreshAllWatchTimes() override { Record("refresh"); }
    void SendTimeoutEvents() override { Record("timeout"); }
    void RegisterHandlers() override { Record("basedir"); }
    void CheckSymbolicLinks() override { Record("symlink"); }
    void CheckAllHandlersTimeout() override { Record("handlertimeout"); }
    void DumpInotifyWatcherDirs() override { Record("dump"); }
    void ClearConfigMatchCache() override { Record("clear"); }
    bool IsAllFileRead() override {
        Record("allread");
        std::lock_guard<std::mutex> lock(mMutex);
        return mAllFileRead;
    }
    int64_t GetWatchedDirCount() override {
        Record("gauges");
        return 7;
    }
    bool HasBlockedEvents() override { return mHasBlockedEvents.load(); }
    // As the real services do: the polling queue wakes the loop when it has events.
    void SetWakeUp(std::function<void()> wakeUp) override {
        if (mPolling != nullptr) {
            mPolling->SetWakeUp(std::move(wakeUp));
        }
    }

    size_t Count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t count = 0;
        for (const std::string& call : mCalls) {
            count += call == name ? 1 : 0;
        }
        return count;
    }
    void SetAllFileRead(bool value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mAllFileRead = value;
    }

    EventHandler* mHandler = nullptr;
    PollingEventQueue* mPolling = nullptr;
    std::atomic<bool> mHasBlockedEvents{false};
    bool mQueueRefuses = false;
    std::vector<std::unique_ptr<Event>> mHeldAgain;

private:
    void Record(const char* name) {
        std::lock_guard<std::mutex> lock(mMutex);
        mCalls.emplace_back(name);
    }

    mutable std::mutex mMutex;
    std::vector<std::string> mCalls;
    bool mAllFileRead = false;
};

} // namespace ferrow::test
