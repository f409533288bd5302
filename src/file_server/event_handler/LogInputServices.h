// What the event-handling thread asks of file discovery: its four event producers, the
// dispatcher's routing and the periodic house-keeping of the dispatcher, the config
// manager and the blocked-event manager. FileDiscoveryServices forwards to the real
// objects; tests put recording ones in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ferrow {

class BlockedEventManager;
class ConfigManager;
class Event;
class EventDispatcher;
class EventHandler;
class PollingEventQueue;

class LogInputServices {
public:
    virtual ~LogInputServices() = default;

    // Producers: each appends events the caller then owns.
    virtual void ReadInotifyEvents(std::vector<Event*>& events) = 0;
    virtual void GetFeedbackEvents(std::vector<Event*>& events) = 0;
    virtual void GetPollingEvents(std::vector<Event*>& events) = 0;
    virtual void GetContainerStoppedEvents(std::vector<Event*>& events) = 0;
    virtual void GetBlockTimeoutEvents(std::vector<Event*>& events, int64_t now) = 0;
    // Takes an event the blocked-event manager handed out back into it while its queue
    // still refuses data (BlockedEventManager::HoldAgainIfRefused); false leaves it to
    // the caller.
    virtual bool HoldAgainIfRefused(std::unique_ptr<Event>& /*event*/, int64_t /*now*/) { return false; }
    // Takes back every one of `events`, handed out for the queue that HoldAgainIfRefused
    // has just found refusing (BlockedEventManager::HoldAgain).
    virtual void HoldAgain(std::vector<std::unique_ptr<Event>>& events, int64_t now) = 0;

    // Routing.
    virtual EventHandler* FindDirHandler(const std::string& dir) = 0;
    virtual void PropagateTimeout(const std::string& dir) = 0;
    virtual void UnregisterAllDir(const std::string& base) = 0;
    virtual void StopAllDir(const std::string& base, const std::string& containerID) = 0;
    virtual bool RegisterDirectory(const std::string& dir, const std::string& name) = 0;

    // House-keeping.
    virtual void RefreshAllWatchTimes() = 0;
    virtual void SendTimeoutEvents() = 0;
    virtual void RegisterHandlers() = 0;
    virtual void CheckSymbolicLinks() = 0;
    virtual void CheckAllHandlersTimeout() = 0;
    virtual void DumpInotifyWatcherDirs() = 0;
    virtual void ClearConfigMatchCache() = 0;
    virtual bool IsAllFileRead() = 0;
    virtual int64_t GetWatchedDirCount() = 0;

    // Idle waiting. The descriptor the kernel's file events arrive on, -1 for none.
    virtual int InotifyFd() const { return -1; }
    // Whether events are held back: only then is the blocked-event check worth a wake-up.
    virtual bool HasBlockedEvents() { return true; }
    // The producers that are no descriptor call this when they have events.
    virtual void SetWakeUp(std::function<void()> /*wakeUp*/) {}
    // Lets the inotify reader skip plain MODIFY records whose key `check` says is
    // queued; called on the thread that reads the inotify events.
    virtual void SetQueuedModifyCheck(std::function<void(std::span<const int64_t> keys, std::span<uint8_t> queued)> /*check*/) {}
};

class FileDiscoveryServices : public LogInputServices {
public:
    // The config manager is the dispatcher's. All are borrowed.
    FileDiscoveryServices(EventDispatcher& dispatcher, BlockedEventManager& blocked, PollingEventQueue& polling);

    void ReadInotifyEvents(std::vector<Event*>& events) override;
    void GetFeedbackEvents(std::vector<Event*>& events) override;
    void GetPollingEvents(std::vector<Event*>& events) override;
    void GetContainerStoppedEvents(std::vector<Event*>& events) override;
    void GetBlockTimeoutEvents(std::vector<Event*>& events, int64_t now) override;
    bool HoldAgainIfRefused(std::unique_ptr<Event>& event, int64_t now) override;
    void HoldAgain(std::vector<std::unique_ptr<Event>>& events, int64_t now) override;

    EventHandler* FindDirHandler(const std::string& dir) override;
    void PropagateTimeout(const std::string& dir) override;
    void UnregisterAllDir(const std::string& base) override;
    void StopAllDir(const std::string& base, const std::string& containerID) override;
    bool RegisterDirectory(const std::string& dir, const std::string& name) override;

    void RefreshAllWatchTimes() override;
    void SendTimeoutEvents() override;
    void RegisterHandlers() override;
    void CheckSymbolicLinks() override;
    void CheckAllHandlersTimeout() override;
    void DumpInotifyWatcherDirs() override;
    void ClearConfigMatchCache() override;
    bool IsAllFileRead() override;
    int64_t GetWatchedDirCount() override;

    int InotifyFd() const override;
    bool HasBlockedEvents() override;
    void SetWakeUp(std::function<void()> wakeUp) override;
    void SetQueuedModifyCheck(std::function<void(std::span<const int64_t> keys, std::span<uint8_t> queued)> check) override;

private:
    EventDispatcher& mDispatcher;
    ConfigManager& mConfigManager;
    BlockedEventManager& mBlocked;
    PollingEventQueue& mPolling;
};

} // namespace ferrow
