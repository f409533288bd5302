// Maps files and directories to the file-collecting configurations of the file
// server's discovery registry, with a cache per question (best match, all matches),
// and raises the alarms when several configurations claim one file. Called for every
// file event from the event-handling, polling and main threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/SpinLock.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileNameTable.h"
#include "go_pipeline/ContainerPathCmd.h"

namespace ferrow {

class Event;
class EventDispatcher;
class EventHandler;
enum AlarmType : int32_t;

// dir + "/" + name; no separator is added when dir is empty or already ends with "/".
std::string PathJoin(const std::string& dir, const std::string& name);

// Raises the alarm on the config's pipeline, labelled with its region, project, config
// and logstore.
void SendAlarmFor(const FileDiscoveryConfig& config, AlarmType type, const std::string& message);

class ConfigManager {
public:
    static ConfigManager* GetInstance();

    // Tests make instances of their own; the agent uses GetInstance.
    ConfigManager();
    virtual ~ConfigManager();
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // The one configuration that wins for the file (or, with an empty name, the
    // directory): the longest base path, then the oldest pipeline. A null pair when none.
    FileDiscoveryConfig FindBestMatch(const std::string& dirPath, const std::string& fileName);
    // Every matching configuration in registry order, cut to the agent's
    // max_multi_config (deepest, then oldest first) with an alarm when more match.
    // Returns the size of `out`.
    int32_t FindAllMatch(std::vector<FileDiscoveryConfig>& out,
                         const std::string& dirPath,
                         const std::string& fileName);
    // The configurations that allow shared files, in registry order, followed by the
    // winner among the others. Returns the size of `out`.
    int32_t FindAllMatchOrBest(std::vector<FileDiscoveryConfig>& out,
                               const std::string& dirPath,
                               const std::string& fileName);
    // Appends every configuration that matches the directory, in registry order, with
    // no cache involved.
    void FindDirMatches(const std::string& dirPath, std::vector<FileDiscoveryConfig>& out) const;

    // Periodic: empties a cache when its six hours are over or it outgrew
    // config_match_max_cache_size.
    void ClearConfigMatchCache();
    // Empties both caches at once; the clearing times stay.
    void ClearAllMatchCaches();

    size_t GetSingleMatchCacheSize();
    size_t GetMultiMatchCacheSize();

    // Directory registration. Every watch registered here is asked of the dispatcher
    // with the shared handler, which the installed factory makes on the first
    // RegisterHandlers.
    void SetSharedHandlerFactory(std::function<EventHandler*()> factory) { mSharedHandlerFactory = std::move(factory); }
    EventHandler* GetSharedHandler() const { return mSharedHandler; }
    // The dispatcher asked for watches; the process's dispatcher unless set.
    void SetEventDispatcher(EventDispatcher* dispatcher) { mDispatcher = dispatcher; }

    // Registers the base directories of every configuration, deeper base paths first,
    // then the wildcard ones. False when a plain base directory failed.
    bool RegisterHandlers();
    // A present path not yet registered: it and the directories below it within the
    // configuration's depths. A vanished path: it and its sub-tree are unwatched.
    bool RegisterHandlersForPath(const std::string& path, const FileDiscoveryConfig& config);
    bool RegisterHandlersWithinDepth(const std::string& path,
                                     const FileDiscoveryConfig& config,
                                     int32_t preservedDepth,
                                     int32_t maxDepth);
    bool RegisterDescendants(const std::string& path, const FileDiscoveryConfig& config, int32_t maxDepth);
    void RegisterWildcardPath(const FileDiscoveryConfig& config, const std::string& path, int32_t level);
    bool RegisterHandlersRecursively(const std::string& path,
                                     const FileDiscoveryConfig& config,
                                     bool checkPreservedDepth);
    // A directory found by the event handling with no watch yet: registered with the
    // shared handler when a configuration wants it and does not blacklist it.
    bool RegisterDirectory(const std::string& path, const std::string& name);

    // The handler a directory got of its own; the config manager owns it from now on.
    void AdoptDirHandler(const std::string& dir, EventHandler* handler);
    EventHandler* FindAdoptedHandler(const std::string& dir) const;
    // Erases the directory's entry and, when asked, deletes its handler unless it is
    // the shared one.
    void RemoveHandler(const std::string& dir, bool deleteHandler);
    // Deferred deletion, done by DeleteHandlers on the main loop.
    void AddHandlerToDelete(EventHandler* handler) { mHandlersToDelete.push_back(handler); }
    // Deletes each distinct handler of the list once, never the shared one.
    void DeleteHandlers();

    // Called with each directory a last wildcard level matched, before it is
    // registered, so that a test can take it away in between.
    void SetWildcardMatchHookForTest(std::function<void(const std::string&)> hook) { mWildcardMatchHook = std::move(hook); }

    // Both take ownership and queue the command; always true. Safe on any thread.
    bool UpdateContainerPath(std::unique_ptr<ContainerPathCmd> cmd);
    bool UpdateContainerStopped(std::unique_ptr<ContainerPathCmd> cmd);
    // Called after each UpdateContainerStopped, outside the lock, to wake the thread
    // that collects the stops; empty: none.
    void SetContainerStoppedWakeUp(std::function<void()> wakeUp);
    // Every main-loop pass: whether a queued command changes a registered
    // configuration's containers and the update rate limit lets it through now, so that
    // the file server must pause and resume. Queued commands that change nothing are
    // dropped.
    bool IsUpdateContainerPaths();
    // Applies and deletes every queued update command, in queue order; always true. Runs
    // while the file threads are held, or before they start.
    bool DoUpdateContainerPaths();
    // Rewrites the container path file with the containers of every configuration.
    void SaveDockerConfig();
    // Queues the commands of the container path file ahead of those already queued and
    // applies them all; a missing file is no error.
    void LoadDockerConfig();
    // A container-stopped event for each queued stop of a listed container, which is
    // marked stopped; the caller owns the events. On the event-handling thread.
    void GetContainerStoppedEvent(std::vector<Event*>& out);
    // The container path file; the agent's configured one unless set.
    void SetDockerConfigPath(std::string path) { mDockerConfigPath = std::move(path); }
    std::string GetDockerConfigPath() const;

    // Copies of the queued commands, oldest first.
    std::vector<ContainerPathCmd> GetPendingContainerPaths() const;
    std::vector<ContainerPathCmd> GetPendingContainerStopped() const;

private:
    EventDispatcher& Dispatcher();
    bool RegisterByDepth(const std::string& path, const FileDiscoveryConfig& config);
    static bool IsHostPathBlacklisted(const std::string& path);
    static void ReportOpenDirFailure(const FileDiscoveryConfig& config, const std::string& path, int err);

    // A file's cached answer: its place among its shard's distinct answers, and 0 or
    // when it was computed for a file several configurations claimed.
    struct CachedAnswer {
        uint32_t answer = 0;
        int32_t alarmTime = 0;
    };
    // Orders answers by the addresses they hold, so that equal ones are kept once.
    struct AnswerLess {
        bool operator()(const FileDiscoveryConfig& a, const FileDiscoveryConfig& b) const {
            if (a.first != b.first) {
                return std::less<const FileDiscoveryOptions*>()(a.first, b.first);
            }
            return std::less<const CollectionPipelineContext*>()(a.second, b.second);
        }
        bool operator()(const std::vector<FileDiscoveryConfig>& a, const std::vector<FileDiscoveryConfig>& b) const {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), *this);
        }
    };

    // A cached answer that raised the multi-configuration alarm is reused only within
    // multi_config_alarm_interval.
    static bool IsFresh(int32_t alarmTime);
    void ReportMultiConfigMatch(const std::string& dirPath,
                                const std::string& fileName,
                                const FileDiscoveryConfig& best,
                                const std::vector<FileDiscoveryConfig>& claimants,
                                const std::string& allMatch) const;
    void ReportTooManyConfigs(const std::string& dirPath,
                              const std::string& fileName,
                              const std::vector<FileDiscoveryConfig>& matches,
                              int32_t maxSize) const;

    // Each cache is split into shards by the file name's hash, each under its own short
    // lock, so that threads looking up different files rarely meet on one lock. The
    // shards of a cache count and clear as one cache. A shard keys its answers by
    // directory, then by name: a directory of thousands of files keeps its path once
    // per shard and its names in a few blocks. Few configurations give few distinct
    // answers, so each is kept once per shard and a file's entry only names it.
    template <typename Answer>
    struct alignas(64) CacheShard {
        SpinLock lock;
        std::unordered_map<std::string, FileNameTable<CachedAnswer>> entries;
        std::map<Answer, uint32_t, AnswerLess> answerPlaces;
        std::vector<const Answer*> answers;
        size_t count = 0;

        // Under the lock.
        const CachedAnswer* Find(const std::string& dirPath, const std::string& fileName) const {
            const auto dir = entries.find(dirPath);
            return dir == entries.end() ? nullptr : dir->second.Find(fileName);
        }
        const Answer& AnswerOf(const CachedAnswer& cached) const { return *answers[cached.answer]; }
        void Store(const std::string& dirPath, const std::string& fileName, const Answer& answer, int32_t alarmTime) {
            const auto [place, newAnswer] = answerPlaces.try_emplace(answer, static_cast<uint32_t>(answers.size()));
            if (newAnswer) {
                answers.push_back(&place->first);
            }
            const auto [cached, added] = entries[dirPath].TryEmplace(fileName);
            *cached = {place->second, alarmTime};
            count += added ? 1 : 0;
        }
        void Clear() {
            entries.clear();
            answerPlaces.clear();
            answers.clear();
            count = 0;
        }
    };
    static constexpr size_t kCacheShards = 16;
    template <typename Answer>
    using Cache = std::array<CacheShard<Answer>, kCacheShards>;

    template <typename Answer>
    static CacheShard<Answer>& ShardOf(Cache<Answer>& cache, const std::string& fileName) {
        return cache[std::hash<std::string>()(fileName) % kCacheShards];
    }
    // Empties a cache when `expired` or when it holds more than the limit; every shard
    // lock of the cache is held while it decides. Returns whether it was emptied.
    template <typename Answer>
    static bool ClearIf(Cache<Answer>& cache, bool expired, size_t maxSize);
    template <typename Answer>
    static size_t SizeOf(Cache<Answer>& cache);
    // Copies the key's cached list into `out` when there is one that is still fresh.
    static bool FindCachedMatches(CacheShard<std::vector<FileDiscoveryConfig>>& shard,
                                  const std::string& dirPath,
                                  const std::string& fileName,
                                  std::vector<FileDiscoveryConfig>& out);

    Cache<FileDiscoveryConfig> mSingleMatchCache;
    Cache<std::vector<FileDiscoveryConfig>> mMultiMatchCache;

    // The clearing reference times, drawn at the first ClearConfigMatchCache and guarded
    // by mClearLock; the draws come from a generator of our own so that no other user of
    // the process generator is reseeded.
    SpinLock mClearLock;
    bool mClearTimesSet = false;
    int32_t mSingleMatchClearTime = 0;
    int32_t mMultiMatchClearTime = 0;
    std::minstd_rand mClearJitter;

    // Directory registration, used on one thread at a time (see EventDispatcher).
    std::function<EventHandler*()> mSharedHandlerFactory;
    EventHandler* mSharedHandler = nullptr;
    EventDispatcher* mDispatcher = nullptr;
    std::unordered_map<std::string, EventHandler*> mDirHandlerMap;
    std::vector<EventHandler*> mHandlersToDelete;
    std::function<void(const std::string&)> mWildcardMatchHook;

    mutable std::mutex mContainerPathMutex;
    std::vector<std::unique_ptr<ContainerPathCmd>> mContainerPathUpdates;
    mutable std::mutex mContainerStoppedMutex;
    std::vector<std::unique_ptr<ContainerPathCmd>> mContainerStopped;
    std::function<void()> mContainerStoppedWakeUp;
    std::string mDockerConfigPath;
    // The update rate limit, main thread only: the second of the last accepted update
    // and the updates accepted in its 180-second window.
    int32_t mLastContainerUpdateTime = 0;
    int32_t mContainerUpdateCount = 0;
};

} // namespace ferrow
