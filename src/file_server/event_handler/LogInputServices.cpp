/*
 * Binds the event-handling loop to the live objects of file discovery. Apart from SetWakeUp, which
 * spreads one callback over three of them, each method makes a single call and passes arguments
 * and result through unchanged. There is no lock, cache or check here, so thread and timing rules
 * are those of the object called. Events drained from the blocked-event manager can go back to it,
 * first through HoldAgainIfRefused and, once that has found the queue refusing, through HoldAgain.
 */
#include "file_server/event_handler/LogInputServices.h"

#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/event/BlockedEventManager.h"
#include "file_server/polling/PollingEventQueue.h"

namespace ferrow {

// The config manager is looked up once, here, and the reference is kept for the life of this
// object. All four objects must therefore outlive it.
FileDiscoveryServices::FileDiscoveryServices(EventDispatcher& dispatcher,
                                             BlockedEventManager& blocked,
                                             PollingEventQueue& polling)
    : mDispatcher(dispatcher), mConfigManager(dispatcher.GetConfigManager()), mBlocked(blocked), mPolling(polling) {
}

void FileDiscoveryServices::ReadInotifyEvents(std::vector<Event*>& events) {
    mDispatcher.ReadInotifyEvents(events);
}

void FileDiscoveryServices::GetFeedbackEvents(std::vector<Event*>& events) {
    mBlocked.GetFeedbackEvent(events);
}

void FileDiscoveryServices::GetPollingEvents(std::vector<Event*>& events) {
    mPolling.PopAllEvents(events);
}

void FileDiscoveryServices::GetContainerStoppedEvents(std::vector<Event*>& events) {
    mConfigManager.GetContainerStoppedEvent(events);
}

// ModifyHandler parks events in the blocked-event manager with FileServerSteadySec() as their
// time, so `now` has to be seconds of that same clock.
void FileDiscoveryServices::GetBlockTimeoutEvents(std::vector<Event*>& events, int64_t now) {
    mBlocked.GetTimeoutEvent(events, now);
}

// The pointer is passed on by reference, not moved, so the caller still owns the event when the
// answer is false.
bool FileDiscoveryServices::HoldAgainIfRefused(std::unique_ptr<Event>& event, int64_t now) {
    return mBlocked.HoldAgainIfRefused(event, now);
}

void FileDiscoveryServices::HoldAgain(std::vector<std::unique_ptr<Event>>& events, int64_t now) {
    mBlocked.HoldAgain(events, now);
}

EventHandler* FileDiscoveryServices::FindDirHandler(const std::string& dir) {
    return mDispatcher.FindDirHandler(dir);
}

void FileDiscoveryServices::PropagateTimeout(const std::string& dir) {
    mDispatcher.PropagateTimeout(dir);
}

void FileDiscoveryServices::UnregisterAllDir(const std::string& base) {
    mDispatcher.UnregisterAllDir(base);
}

void FileDiscoveryServices::StopAllDir(const std::string& base, const std::string& containerID) {
    mDispatcher.StopAllDir(base, containerID);
}

// Registration goes through the config manager, whereas UnregisterAllDir and StopAllDir go
// straight to the dispatcher.
bool FileDiscoveryServices::RegisterDirectory(const std::string& dir, const std::string& name) {
    return mConfigManager.RegisterDirectory(dir, name);
}

void FileDiscoveryServices::RefreshAllWatchTimes() {
    mDispatcher.RefreshAllWatchTimes();
}

void FileDiscoveryServices::SendTimeoutEvents() {
    mDispatcher.SendTimeoutEvents();
}

void FileDiscoveryServices::RegisterHandlers() {
    mConfigManager.RegisterHandlers();
}

void FileDiscoveryServices::CheckSymbolicLinks() {
    mDispatcher.CheckSymbolicLinks();
}

void FileDiscoveryServices::CheckAllHandlersTimeout() {
    mDispatcher.CheckAllHandlersTimeout();
}

void FileDiscoveryServices::DumpInotifyWatcherDirs() {
    mDispatcher.DumpInotifyWatcherDirs();
}

void FileDiscoveryServices::ClearConfigMatchCache() {
    mConfigManager.ClearConfigMatchCache();
}

bool FileDiscoveryServices::IsAllFileRead() {
    return mDispatcher.IsAllFileRead();
}

int64_t FileDiscoveryServices::GetWatchedDirCount() {
    return mDispatcher.GetWatchNum();
}

int FileDiscoveryServices::InotifyFd() const {
    return mDispatcher.GetInotifyFd();
}

bool FileDiscoveryServices::HasBlockedEvents() {
    return mBlocked.HasHeldEvents();
}

void FileDiscoveryServices::SetWakeUp(std::function<void()> wakeUp) {
    // The first two calls pass the function itself and only the last moves it: moved earlier, it
    // would reach the later producers in an unspecified state, possibly empty, and their events
    // would wake nobody.
    mBlocked.SetWakeUp(wakeUp);
    mPolling.SetWakeUp(wakeUp);
    mConfigManager.SetContainerStoppedWakeUp(std::move(wakeUp));
}

// The check is used after this call returns, so whatever it captures must live as long as inotify
// events are read.
void FileDiscoveryServices::SetQueuedModifyCheck(std::function<void(std::span<const int64_t> keys, std::span<uint8_t> queued)> check) {
    mDispatcher.SetQueuedModifyCheck(std::move(check));
}

} // namespace ferrow
