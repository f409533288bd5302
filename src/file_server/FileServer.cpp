/*
 * Drives file collection through start, pause, resume and exit, and answers lookups by
 * configuration name from a group of maps under one reader-writer lock. Start restores saved
 * state, registers the watches and then launches the threads. Pause holds the threads before the
 * state they work on is saved or cleared, and Resume registers the watches again before letting
 * them go. Stop holds them too and marks the checkpoint file as due; WriteExitCheckpoint settles
 * that later, with the positions of data that was not sent.
 */
#include "file_server/FileServer.h"

#include <gflags/gflags.h>

#include <mutex>
#include <shared_mutex>

#include "checkpoint/CheckPointManager.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileCollectionThread.h"
#include "file_server/FileServerClock.h"
#include "file_server/reader/LogFileReader.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/MetricManager.h"
#include "monitor/PluginMetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

// Read afresh by Start, Pause and Resume, so it must keep one value from Start on: if it were
// turned off in between, Pause would skip pollers that Start had launched.
DEFINE_bool(enable_polling_discovery, true, "");

namespace ferrow {

namespace {

// The limit itself counts as slow in both places that test it: 59999 ms passes quietly, 60000 ms
// raises the alarm.
constexpr int64_t kSlowOperationMs = 60 * 1000;

// Entries of the checkpoint file without a configuration name are given the
// configurations that collect their file now.
class ConfigManagerCheckpointMatcher : public CheckpointConfigMatcher {
public:
    // Keeps a reference, so the manager has to outlive the matcher. A later SetComponents does not
    // redirect a matcher that Start has already made.
    explicit ConfigManagerCheckpointMatcher(ConfigManager& manager) : mManager(manager) {}

    // With `all` set, the names of all matching configurations are wanted; otherwise the manager's
    // FindAllMatchOrBest decides how many come back. The result holds copies of the names in the
    // order of the matches, and is empty when nothing matches.
    std::vector<std::string> FindConfigNames(const std::string& dirPath, const std::string& fileName, bool all) override {
        std::vector<FileDiscoveryConfig> matches;
        if (all) {
            mManager.FindAllMatch(matches, dirPath, fileName);
        } else {
            mManager.FindAllMatchOrBest(matches, dirPath, fileName);
        }
        std::vector<std::string> names;
        names.reserve(matches.size());
        for (const FileDiscoveryConfig& config : matches) {
            names.push_back(config.second->GetConfigName());
        }
        return names;
    }

private:
    ConfigManager& mManager;
};

void Hold(FileCollectionThread* thread) {
    if (thread != nullptr) {
        thread->HoldOn();
    }
}

void Release(FileCollectionThread* thread) {
    if (thread != nullptr) {
        thread->Resume();
    }
}

void Launch(FileCollectionThread* thread) {
    if (thread != nullptr) {
        thread->Start();
    }
}

// Looks up without inserting, which operator[] would do: callers hold the lock in shared mode,
// where changing the map would be a data race. The result is returned by value, so it stays usable
// once the caller's lock is gone. The type of `absent` is not deduced from the argument, which is
// what lets callers pass {nullptr, nullptr}, nullptr or 0.
template <typename Map>
typename Map::mapped_type FindOr(const Map& map, const std::string& name, typename Map::mapped_type absent) {
    auto it = map.find(name);
    return it == map.end() ? absent : it->second;
}

} // namespace

FileServer* FileServer::GetInstance() {
    static FileServer sInstance;
    return &sInstance;
}

FileServer::FileServer() {
    // Every reader is made through the file server: the size is set before the first.
    LogFileReader::ApplyConfiguredReadBufferSize();
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        mMetricsRecordRef, METRIC_CATEGORY_RUNNER, {{METRIC_LABEL_KEY_RUNNER_NAME, "file_server"}});
}

// Defined here rather than in the header, where CheckpointConfigMatcher is only declared:
// destroying the unique_ptr to it needs the complete type.
FileServer::~FileServer() = default;

// Resolved on each call, so a manager set through SetComponents takes effect from the next life
// cycle step, and the process-wide instance is not asked for while an override is set.
ConfigManager& FileServer::Manager() const {
    return mConfigManager != nullptr ? *mConfigManager : *ConfigManager::GetInstance();
}

EventDispatcher& FileServer::Dispatcher() const {
    return mDispatcher != nullptr ? *mDispatcher : *EventDispatcher::GetInstance();
}

// Stores the pointers without starting or holding anything, so it belongs before Start; a thread
// set after that would not be launched by it.
void FileServer::SetThreads(FileCollectionThread* logInput,
                            FileCollectionThread* pollingModify,
                            FileCollectionThread* pollingDirFile) {
    mLogInput = logInput;
    mPollingModify = pollingModify;
    mPollingDirFile = pollingDirFile;
}

void FileServer::SetComponents(ConfigManager* configManager, EventDispatcher* dispatcher) {
    mConfigManager = configManager;
    mDispatcher = dispatcher;
}

// The order matters: container paths come back first, then the checkpoints, then the watches, then
// the checkpoint events, and the threads start last, when all of that is in place.
void FileServer::Start() {
    if (mStarted) {
        LOG_WARNING(sLogger, ("file server", "already started")("action", "ignore"));
        return;
    }
    mStarted = true;
    ConfigManager& manager = Manager();
    manager.LoadDockerConfig();
    CheckPointManager* checkpoints = CheckPointManager::Instance();
    // The checkpoint manager receives a bare pointer, so the matcher is kept in a member to stay
    // alive after Start. It has to be set before LoadCheckPoint, which may meet entries that carry
    // no configuration name.
    mCheckpointMatcher = std::make_unique<ConfigManagerCheckpointMatcher>(manager);
    checkpoints->SetConfigMatcher(mCheckpointMatcher.get());
    checkpoints->LoadCheckPoint();

    LOG_INFO(sLogger, ("watch dirs", "start"));
    const int64_t begin = FileServerSteadyMs();
    manager.RegisterHandlers();
    const int64_t costMs = FileServerSteadyMs() - begin;
    if (costMs < kSlowOperationMs) {
        LOG_INFO(sLogger, ("watch dirs", "succeeded")("costMs", costMs));
    } else {
        AlarmManager::GetInstance()->SendAlarm(REGISTER_HANDLERS_TOO_SLOW_ALARM,
                                               "Registering handlers took " + std::to_string(costMs) + " ms",
                                               "",
                                               "",
                                               "",
                                               "");
        LOG_WARNING(sLogger, ("watch dirs", "succeeded")("costMs", costMs));
    }
    // Queued after the handlers are registered and before any thread is launched, so the threads
    // find the events waiting.
    Dispatcher().AddCheckpointEvents();
    checkpoints->ResetLastDumpTime();
    if (FLAGS_enable_polling_discovery) {
        Launch(mPollingModify);
        Launch(mPollingDirFile);
    }
    Launch(mLogInput);
    LOG_INFO(sLogger, ("file server", "started"));
}

// Shared by Pause and Stop, which both need the threads held before they touch the readers' state.
// The pollers are held before the event handling thread, the reverse of the order in which Start
// launches them, and the measured time covers all the holds together.
void FileServer::PauseInner() {
    LOG_INFO(sLogger, ("file server pause", "starts"));
    const int64_t begin = FileServerSteadyMs();
    if (FLAGS_enable_polling_discovery) {
        Hold(mPollingDirFile);
        Hold(mPollingModify);
    }
    Hold(mLogInput);
    const int64_t costMs = FileServerSteadyMs() - begin;
    if (costMs >= kSlowOperationMs) {
        AlarmManager::GetInstance()->SendAlarm(HOLD_ON_TOO_SLOW_ALARM,
                                               "Pausing file server took " + std::to_string(costMs) + "ms",
                                               "",
                                               "",
                                               "",
                                               "");
    }
    LOG_INFO(sLogger, ("file server pause", "succeeded")("cost", std::to_string(costMs) + "ms"));
}

// Without a configuration change this ends once the threads are held, leaving handlers and caches
// as they are for a quick Resume. Pass the same flag to the matching Resume, because the readers
// saved here come back only through its checkpoint events.
void FileServer::Pause(bool isConfigUpdate) {
    PauseInner();
    if (!isConfigUpdate) {
        return;
    }
    EventDispatcher& dispatcher = Dispatcher();
    // Must come before the checkpoint file is written: it hands over the readers' state, and a
    // file written first would lack their latest positions.
    dispatcher.DumpAllHandlersMeta(true);
    CheckPointManager::Instance()->DumpCheckPointToLocal();
    dispatcher.ClearBrokenLinkSet();
    // The null test is needed here because ClearCache is called directly, not through a helper
    // that skips a missing thread.
    if (FLAGS_enable_polling_discovery && mPollingDirFile != nullptr) {
        mPollingDirFile->ClearCache();
    }
    Manager().ClearAllMatchCaches();
}

void FileServer::Resume(bool isConfigUpdate) {
    ConfigManager& manager = Manager();
    if (isConfigUpdate) {
        // Inputs that start during the pause have taken their predecessors' container lists by
        // now. What remains has no successor, and if kept could be handed, out of date, to a later
        // input of the same name.
        ClearContainerInfo();
        // Applied before RegisterHandlers, so that the watches are set up from the updated
        // container paths, and before SaveDockerConfig, so that the saved state includes them.
        manager.DoUpdateContainerPaths();
        manager.SaveDockerConfig();
    }
    LOG_INFO(sLogger, ("file server resume", "starts"));
    manager.RegisterHandlers();
    LOG_INFO(sLogger, ("watch dirs", "succeeded"));
    // Only a pause for a configuration change dumped the readers, so only then is there something
    // to restore.
    if (isConfigUpdate) {
        Dispatcher().AddCheckpointEvents();
    }
    Release(mLogInput);
    if (FLAGS_enable_polling_discovery) {
        Release(mPollingModify);
        Release(mPollingDirFile);
    }
    LOG_INFO(sLogger, ("file server resume", "succeeded"));
}

void FileServer::Stop() {
    PauseInner();
    Dispatcher().DumpAllHandlersMeta(false);
    // Set after the readers' state has been handed over, so WriteExitCheckpoint has positions to
    // correct and save.
    mExitCheckpointDue = true;
}

void FileServer::WriteExitCheckpoint(const UnsentPositions& unsent) {
    if (!mExitCheckpointDue) {
        return;
    }
    // Cleared before the work, so a second call writes nothing.
    mExitCheckpointDue = false;
    CheckPointManager* checkpoints = CheckPointManager::Instance();
    // The key joins the configuration name with the file's device and inode, so a file collected
    // by two configurations has its position corrected separately for each.
    for (const auto& [key, offset] : unsent) {
        const auto& [config, devInode] = key;
        std::shared_ptr<CheckPoint> checkpoint;
        // A position is moved back, never forward. With a saved offset of 5000 and lost data from
        // 3200, reading resumes at 3200; with a saved offset of 3000 the entry stays, as that data
        // will be read again anyway. Files without a checkpoint are skipped.
        if (!checkpoints->GetCheckPoint(devInode, config, checkpoint) || checkpoint->mOffset <= offset) {
            continue;
        }
        LOG_WARNING(sLogger,
                    ("data lost at exit is read again after the next start, file", checkpoint->mFileName)(
                        "config", config)("saved offset", checkpoint->mOffset)("read again from", offset));
        // Changed through the shared pointer and not put back, so this relies on the store holding
        // the same object when the file is written below.
        checkpoint->mOffset = offset;
        checkpoint->mCache.clear();
        // What the saved state said of the read that ended at the saved offset: the data
        // lost begins a group, after any line feed a forced read left to drop.
        checkpoint->mLastForceRead = false;
    }
    // Runs even when `unsent` is empty, since the state handed over by Stop still has to reach the
    // file.
    checkpoints->DumpCheckPointToLocal();
}

void FileServer::AddFileDiscoveryConfig(const std::string& name,
                                        FileDiscoveryOptions* opts,
                                        const CollectionPipelineContext* ctx) {
    std::unique_lock lock(mRegistryLock);
    // Replaces an entry of the same name. The pointers are not owned, so the options and context
    // must live until the entry is removed.
    mDiscoveryRegistry[name] = {opts, ctx};
}

void FileServer::RemoveFileDiscoveryConfig(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mDiscoveryRegistry.erase(name);
}

// The pair is copied under the lock, but the lock does not cover the objects it points to after
// the return.
FileDiscoveryConfig FileServer::GetFileDiscoveryConfig(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mDiscoveryRegistry, name, {nullptr, nullptr});
}

void FileServer::AddFileReaderConfig(const std::string& name,
                                     const FileReaderOptions* opts,
                                     const CollectionPipelineContext* ctx) {
    std::unique_lock lock(mRegistryLock);
    mReaderRegistry[name] = {opts, ctx};
}

void FileServer::RemoveFileReaderConfig(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mReaderRegistry.erase(name);
}

FileReaderConfig FileServer::GetFileReaderConfig(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mReaderRegistry, name, {nullptr, nullptr});
}

void FileServer::AddMultilineConfig(const std::string& name,
                                    const MultilineOptions* opts,
                                    const CollectionPipelineContext* ctx) {
    std::unique_lock lock(mRegistryLock);
    mMultilineRegistry[name] = {opts, ctx};
}

void FileServer::RemoveMultilineConfig(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mMultilineRegistry.erase(name);
}

MultilineConfig FileServer::GetMultilineConfig(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mMultilineRegistry, name, {nullptr, nullptr});
}

void FileServer::AddFileTagConfig(const std::string& name,
                                  const FileTagOptions* opts,
                                  const CollectionPipelineContext* ctx) {
    std::unique_lock lock(mRegistryLock);
    mTagRegistry[name] = {opts, ctx};
}

void FileServer::RemoveFileTagConfig(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mTagRegistry.erase(name);
}

FileTagConfig FileServer::GetFileTagConfig(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mTagRegistry, name, {nullptr, nullptr});
}

void FileServer::SaveContainerInfo(const std::string& name, const std::shared_ptr<std::vector<ContainerInfo>>& info) {
    std::unique_lock lock(mRegistryLock);
    mContainerHandOver[name] = info;
}

// Lookup and removal happen under one exclusive lock, so a saved list goes to a single taker. A
// null pointer that was saved counts as no list and also yields a new one.
std::shared_ptr<std::vector<ContainerInfo>> FileServer::GetAndRemoveContainerInfo(const std::string& name) {
    {
        std::unique_lock lock(mRegistryLock);
        auto it = mContainerHandOver.find(name);
        if (it != mContainerHandOver.end()) {
            auto info = std::move(it->second);
            mContainerHandOver.erase(it);
            if (info) {
                return info;
            }
        }
    }
    return std::make_shared<std::vector<ContainerInfo>>();
}

void FileServer::ClearContainerInfo() {
    std::unique_lock lock(mRegistryLock);
    mContainerHandOver.clear();
}

void FileServer::AddPluginMetricManager(const std::string& name, std::shared_ptr<PluginMetricManager> manager) {
    std::unique_lock lock(mRegistryLock);
    mMetricManagers[name] = std::move(manager);
}

// The returned share keeps the manager alive for the caller even if the configuration is removed
// meanwhile.
std::shared_ptr<PluginMetricManager> FileServer::GetPluginMetricManager(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mMetricManagers, name, nullptr);
}

void FileServer::RemovePluginMetricManager(const std::string& name) {
    // Declared outside the inner block so that it is destroyed after the lock; moving it inside
    // would undo that.
    std::shared_ptr<PluginMetricManager> released;
    {
        std::unique_lock lock(mRegistryLock);
        auto it = mMetricManagers.find(name);
        if (it == mMetricManagers.end()) {
            return;
        }
        // Destroyed outside the lock: the last share may take the manager's records down.
        released = std::move(it->second);
        mMetricManagers.erase(it);
    }
}

ReentrantMetricsRecordRef FileServer::GetOrCreateReentrantMetricsRecordRef(const std::string& name,
                                                                           MetricLabels labels) {
    // The registry lock is released again before the manager is called, so work on metric records
    // does not hold up other lookups.
    std::shared_ptr<PluginMetricManager> manager = GetPluginMetricManager(name);
    return manager ? manager->GetOrCreateReentrantMetricsRecordRef(std::move(labels)) : nullptr;
}

// Does nothing once the configuration's manager has been removed.
void FileServer::ReleaseReentrantMetricsRecordRef(const std::string& name, MetricLabels labels) {
    if (std::shared_ptr<PluginMetricManager> manager = GetPluginMetricManager(name)) {
        manager->ReleaseReentrantMetricsRecordRef(std::move(labels));
    }
}

void FileServer::AddExactlyOnceConcurrency(const std::string& name, uint32_t concurrency) {
    std::unique_lock lock(mRegistryLock);
    mExactlyOnceConcurrency[name] = concurrency;
}

uint32_t FileServer::GetExactlyOnceConcurrency(const std::string& name) const {
    std::shared_lock lock(mRegistryLock);
    return FindOr(mExactlyOnceConcurrency, name, 0);
}

void FileServer::RemoveExactlyOnceConcurrency(const std::string& name) {
    std::unique_lock lock(mRegistryLock);
    mExactlyOnceConcurrency.erase(name);
}

std::vector<std::string> FileServer::GetExactlyOnceConfigs() const {
    std::shared_lock lock(mRegistryLock);
    std::vector<std::string> names;
    for (const auto& [name, concurrency] : mExactlyOnceConcurrency) {
        // An entry stored with 0 reads the same as a missing one, so it is left out here too.
        if (concurrency != 0) {
            names.push_back(name);
        }
    }
    return names;
}

} // namespace ferrow
