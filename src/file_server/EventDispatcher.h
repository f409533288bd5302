// The process-wide registry of watched directories: which directories are registered,
// the inotify watch descriptor of each, and the handler that serves it. Registers and
// unregisters directories (one at a time or whole sub-trees), reads inotify events,
// turns long-idle directories into time-outs, re-checks symbolic-link directories and
// produces events for the recent files of a newly watched directory. No lock of its
// own: used on the event-handling thread, or while that thread is held; only the set
// of directories inotify covers is read by the pollers, under a lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "checkpoint/CheckPointManager.h"
#include "common/DevInode.h"
#include "file_server/FileDiscoveryOptions.h"

namespace ferrow {

class ConfigManager;
class Event;
class EventHandler;
class EventListener;
class EventSink;
class FileCheckpointStore;
class PipelineServices;
class PrimaryCheckpointStore;
class TimeoutHandler;

class EventDispatcher {
public:
    static EventDispatcher* GetInstance();

    // Tests make instances over a listener and config manager of their own; the agent
    // uses GetInstance (the process's listener and config manager). A checkpoint's
    // pipeline is looked up by name in `services` (null: the agent's).
    EventDispatcher(EventListener* listener, ConfigManager* configManager, PipelineServices* services = nullptr);
    ~EventDispatcher();
    EventDispatcher(const EventDispatcher&) = delete;
    EventDispatcher& operator=(const EventDispatcher&) = delete;

    // Registers the directory for the configuration. `handler` is in and out: on
    // return it names the handler in force for the directory; a caller that passed a
    // handler of its own deletes it when another one came back. A directory the
    // configuration reaches by another path is not registered again (false): its files
    // are collected once, and a loop of links ends at its first repeat.
    bool RegisterEventHandler(const std::string& path, const FileDiscoveryConfig& config, EventHandler*& handler);
    // The path without symbolic links by which `options` reaches the directory `dir`,
    // when `dir` is reached through a link that leads back into the configuration's
    // tree; empty otherwise. Such a link is not followed: its target is collected under
    // its own path.
    static std::string PathInTreeWithoutLinks(const FileDiscoveryOptions& options, const std::string& dir);
    // 0 stat failed, 1 registered with the same inode, 2 not registered or inode changed.
    int IsDirRegistered(const std::string& path);
    bool IsRegistered(const std::string& path) const { return mPathWdMap.find(path) != mPathWdMap.end(); }
    bool GetDirPathByWd(int32_t wd, std::string& path) const;
    EventHandler* FindDirHandler(const std::string& path) const;
    void ReadInotifyEvents(std::vector<Event*>& events);
    // See EventListener::SetQueuedModifyCheck; empty: none.
    void SetQueuedModifyCheck(std::function<void(std::span<const int64_t> keys, std::span<uint8_t> queued)> check);
    // Since when (FileServerSteadySec) inotify reports every change to the files of
    // the directory: its watch began then, it lies on a local file system, and no event
    // was lost to a queue overflow since the start; -1 when not. Only such directories
    // may go without polling. From any thread.
    int64_t InotifyCoverageStart(const std::string& dir) const;

    // Forgets one directory; its handler is left to the caller.
    void UnregisterEventHandler(const std::string& path);
    // Every registered directory at or below `base`, each through the time-out handler.
    void UnregisterAllDir(const std::string& base);
    // Hands the handler of every directory at or below `base` a container-stopped
    // directory event; nothing is unregistered.
    void StopAllDir(const std::string& base, const std::string& containerID);

    bool AddTimeoutWatch(const std::string& path);
    void PropagateTimeout(const std::string& dir);
    void RefreshAllWatchTimes();
    void SendTimeoutEvents();
    void CheckAllHandlersTimeout();
    void CheckSymbolicLinks();
    bool IsAllFileRead();
    void ClearBrokenLinkSet() { mBrokenLinkSet.clear(); }

    // Events for the recent matching files of a newly registered directory, handed to
    // the event sink.
    void AddExistedFileEvents(const std::string& dir, int32_t wd);

    // Checks every saved file checkpoint, and every exactly-once primary checkpoint,
    // against the disk: those that no longer describe a collectable file are deleted,
    // renamed files are followed, and one event per surviving checkpoint goes to the
    // event sink. While the file threads are held, after the directories are registered.
    void AddCheckpointEvents();
    // The result codes of ValidateCheckpoint: 0, 5, 6 and 11 keep the checkpoint.
    enum CheckpointValidation : int {
        kCheckpointUnchanged = 0,
        kCheckpointConfigRemoved = 1,
        kCheckpointInvalidName = 2,
        kCheckpointConfigNoLongerMatches = 3,
        kCheckpointDirNotRegistered = 4,
        kCheckpointRenamed = 5,
        kCheckpointRewritten = 6,
        kCheckpointSignatureChanged = 7,
        kCheckpointMovedToOtherDir = 8,
        kCheckpointFindCacheFull = 9,
        kCheckpointFileNotFound = 10,
        kCheckpointHandedOver = 11,
    };
    // May update the checkpoint's device and real file name, or move a file rewritten in
    // place back to its start; appends at most one event.
    int ValidateCheckpoint(const std::shared_ptr<CheckPoint>& checkpoint,
                           FileFindCache& cache,
                           std::vector<Event*>& events);

    // Every handler saves its readers' state into the checkpoint store, and every still
    // matching directory gets a directory checkpoint. With `remove` every directory is
    // also unregistered and its handler parked for deletion.
    void DumpAllHandlersMeta(bool remove);
    // Holds the file threads, saves the readers' state, writes the checkpoint file,
    // empties the store and resumes the threads.
    void DumpCheckPoint();
    // DumpCheckPoint when the store says a dump is due (by its steady clock).
    void DumpCheckPointPeriod();
    // Writes the watch registry, for operators, to the agent's dump file (or `path`).
    void DumpInotifyWatcherDirs();
    void DumpInotifyWatcherDirs(const std::string& path);

    void SetEventSink(EventSink* sink) { mEventSink = sink; }
    // Not owned; the process's exactly-once checkpoint database unless a test installs
    // another store. The database is opened only when an exactly-once configuration exists.
    void SetPrimaryCheckpointStore(PrimaryCheckpointStore* store) { mPrimaryCheckpointStore = store; }
    // The process's CheckPointManager unless a test installs another store.
    void SetFileCheckpointStore(FileCheckpointStore* store) { mCheckpointStore = store; }
    FileCheckpointStore* GetFileCheckpointStore() const { return mCheckpointStore; }
    ConfigManager& GetConfigManager() const { return *mConfigManager; }

    int32_t GetWatchNum() const { return mWatchNum; }
    // The inotify descriptor the event-handling thread waits on; -1 without inotify.
    int GetInotifyFd() const;
    int32_t GetNotifyNum() const { return mNotifyNum; }
    // The descriptor of a registered path; false when it is not registered.
    bool GetWd(const std::string& path, int32_t& wd) const;
    const std::set<std::string>& GetBrokenLinkSet() const { return mBrokenLinkSet; }
    void SetNonInotifyWdForTest(int32_t wd) { mNonInotifyWd = wd; }

private:
    struct DirInfo {
        std::string mPath;
        uint64_t mInode = 0;
        bool mIsSymbolicLink = false;
        EventHandler* mHandler = nullptr;
        uint64_t mDev = 0;
    };

    // Another registered path of the directory `identity` that `options` covers, or
    // the path without links into the tree; empty when `path` is the one to register.
    std::string ReachedElsewhere(const std::string& path,
                                 const DevInode& identity,
                                 const FileDiscoveryOptions& options) const;

    void AddWatchEntry(int32_t wd, DirInfo* info);
    void RemoveWatchEntry(const std::string& path, int32_t wd);
    // The next descriptor of a directory without a watch, skipping every value still
    // registered once the counter wrapped around.
    int32_t TakeNonInotifyWd();
    std::vector<std::pair<std::string, EventHandler*>> FindAllSubDirAndHandler(const std::string& base) const;
    void PushEvents(std::vector<Event*>& events);
    [[noreturn]] void ForceExit(const std::string& path, int err, const std::string& text);

    int32_t mWatchNum = 0;
    int32_t mNotifyNum = 0;
    int32_t mNonInotifyWd = -1;
    std::unique_ptr<TimeoutHandler> mTimeoutHandler;
    std::unordered_map<std::string, int32_t> mPathWdMap;
    std::unordered_map<int32_t, DirInfo*> mWdDirInfoMap;
    // Every registered directory by its identity: several paths may lead to one.
    std::unordered_multimap<DevInode, std::string, DevInodeHash> mDirIdentities;
    std::set<std::string> mBrokenLinkSet;
    std::unordered_map<int32_t, int64_t> mWdUpdateTimeMap;
    EventListener* mEventListener = nullptr;
    bool mListenerReady = false;
    mutable std::shared_mutex mCoveredMutex;
    std::unordered_map<std::string, int64_t> mCoveredDirs;
    ConfigManager* mConfigManager = nullptr;
    PipelineServices& mServices;
    EventSink* mEventSink = nullptr;
    FileCheckpointStore* mCheckpointStore = nullptr;
    PrimaryCheckpointStore* mPrimaryCheckpointStore = nullptr;
};

} // namespace ferrow
