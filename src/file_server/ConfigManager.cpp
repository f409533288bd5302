/*
 * Decides which file discovery configurations claim a path, registers directory handlers for them
 * with the event dispatcher, and applies container path changes. Lookups answer from sharded
 * caches and walk the configuration registry only on a miss or when an answer that raised an alarm
 * has aged. Registration walks the directory tree from each base path, with separate walks for
 * plain, depth-limited and wildcard paths. Container commands are queued under a mutex by one
 * caller and taken out by another: IsUpdateContainerPaths decides whether it is time, then
 * DoUpdateContainerPaths applies them. Stopped containers have their own queue and become events.
 */
#include "file_server/ConfigManager.h"

#include <gflags/gflags.h>

#include <fnmatch.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <json/json.h>

#include "app_config/AppConfig.h"
#include "checkpoint/FileCheckpointStore.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileHandle.h"
#include "common/FileSystemUtil.h"
#include "common/JsonFile.h"
#include "common/JsonUtil.h"
#include "file_server/EventDispatcher.h"
#include "file_server/event/Event.h"
#include "file_server/event_handler/EventHandler.h"
#include "file_server/FileServer.h"
#include "file_server/FileServerClock.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

// Counts the entries of one cache over all its shards; ClearConfigMatchCache empties a cache that
// holds more. A negative value is taken as 0.
DEFINE_int32(config_match_max_cache_size, 1000000, "");
// How long a cached answer that recorded a conflict is reused; after that the search runs again
// and may repeat its alarm.
DEFINE_int32(multi_config_alarm_interval, 600, "second");
// Limits the subdirectories looked at in one listing of a wildcard level, whether or not they
// match the pattern.
DEFINE_int32(wildcard_max_sub_dir_count, 1000, "");
DEFINE_string(quenlo_docker_path_version, "0.1.0", "quenlo docker path config file");
DEFINE_int32(max_docker_config_update_times, 10, "max times docker config update in 3 minutes");
DEFINE_int32(docker_config_update_interval, 3, "interval between docker config updates, seconds");

namespace ferrow {

namespace {

constexpr int32_t kCacheLifetimeSec = 21600;
// The first lifetime of each match cache is shortened by a random 0 to 599 seconds, so the two
// caches need not expire together.
constexpr int32_t kClearJitterSec = 600;
constexpr int32_t kContainerUpdateWindowSec = 180;

// Better than the current best: a longer base path, or at equal length an older
// pipeline; otherwise the earlier one in registry order stays.
bool IsBetter(const FileDiscoveryConfig& candidate, const FileDiscoveryConfig& best) {
    if (best.first == nullptr) {
        return true;
    }
    const size_t candidateLength = candidate.first->GetBasePath().size();
    const size_t bestLength = best.first->GetBasePath().size();
    // With base paths /var/log and /var/log/app the second wins, whatever the ages. Only equal
    // lengths go on to the creation time, where a strict comparison keeps the earlier find on a
    // tie.
    if (candidateLength != bestLength) {
        return candidateLength > bestLength;
    }
    return candidate.second->GetCreateTime() < best.second->GetCreateTime();
}

// Each entry ends with a space, which separates it from the next one when the callers build the
// list up in a loop.
void AppendClaimant(std::string& allMatch, const FileDiscoveryConfig& config) {
    allMatch.append("logstore:")
        .append(config.second->GetLogstoreName())
        .append(",config:")
        .append(config.second->GetConfigName())
        .append(" ");
}

// Copies the commands themselves rather than the pointers, so the caller can read the result after
// the lock is released and the queue has been emptied. The caller holds the queue's mutex during
// the copy.
std::vector<ContainerPathCmd> CopyAll(const std::vector<std::unique_ptr<ContainerPathCmd>>& cmds) {
    std::vector<ContainerPathCmd> copies;
    copies.reserve(cmds.size());
    for (const auto& cmd : cmds) {
        copies.push_back(*cmd);
    }
    return copies;
}

// A live command may not choose a container's host directory: "Path" is honoured only
// from the agent's own container path file, which LoadDockerConfig reads.
void DropRestoredPath(Json::Value& params) {
    if (!params.isObject()) {
        return;
    }
    params.removeMember("Path");
    // Commands can also come as an array under AllCmd; each object in it may carry a Path of its
    // own, so removing the outer one would not be enough.
    if (params.isMember("AllCmd") && params["AllCmd"].isArray()) {
        for (Json::Value& element : params["AllCmd"]) {
            if (element.isObject()) {
                element.removeMember("Path");
            }
        }
    }
}

} // namespace

// Sends the alarm with the region, project, configuration and logstore of the pipeline concerned.
// config.second must not be null, so callers pass only configurations found in the registry.
void SendAlarmFor(const FileDiscoveryConfig& config, AlarmType type, const std::string& message) {
    const CollectionPipelineContext& ctx = *config.second;
    ctx.GetAlarm().SendAlarm(
        type, message, ctx.GetRegion(), ctx.GetProjectName(), ctx.GetConfigName(), ctx.GetLogstoreName());
}

// Only queues the command; it takes effect when DoUpdateContainerPaths next drains the queue. Path
// is removed before queueing, whereas LoadDockerConfig puts its commands into the queue directly
// and so keeps theirs.
bool ConfigManager::UpdateContainerPath(std::unique_ptr<ContainerPathCmd> cmd) {
    DropRestoredPath(cmd->mParams);
    std::lock_guard<std::mutex> lock(mContainerPathMutex);
    mContainerPathUpdates.push_back(std::move(cmd));
    return true;
}

bool ConfigManager::UpdateContainerStopped(std::unique_ptr<ContainerPathCmd> cmd) {
    std::function<void()> wakeUp;
    {
        std::lock_guard<std::mutex> lock(mContainerStoppedMutex);
        mContainerStopped.push_back(std::move(cmd));
        // The callback is copied under the lock and called after it is released, so a callback
        // that comes back for the stopped containers does not deadlock on this mutex. The command
        // is already queued by then, so the woken side finds it.
        wakeUp = mContainerStoppedWakeUp;
    }
    if (wakeUp) {
        wakeUp();
    }
    return true;
}

void ConfigManager::SetContainerStoppedWakeUp(std::function<void()> wakeUp) {
    std::lock_guard<std::mutex> lock(mContainerStoppedMutex);
    mContainerStoppedWakeUp = std::move(wakeUp);
}

// Returns a snapshot: the queue is left as it is, and commands added or drained later do not show
// in the copies.
std::vector<ContainerPathCmd> ConfigManager::GetPendingContainerPaths() const {
    std::lock_guard<std::mutex> lock(mContainerPathMutex);
    return CopyAll(mContainerPathUpdates);
}

std::vector<ContainerPathCmd> ConfigManager::GetPendingContainerStopped() const {
    std::lock_guard<std::mutex> lock(mContainerStoppedMutex);
    return CopyAll(mContainerStopped);
}

// Empties the whole cache when it has expired or holds more than maxSize entries, and tells
// whether it did. All shard locks are held together so that the total is exact and no entry is
// stored between counting and clearing. Locks are taken in array order, so two clears of one cache
// cannot block each other, and lookups here hold only one shard at a time.
template <typename Answer>
bool ConfigManager::ClearIf(Cache<Answer>& cache, bool expired, size_t maxSize) {
    for (CacheShard<Answer>& shard : cache) {
        shard.lock.lock();
    }
    size_t size = 0;
    for (CacheShard<Answer>& shard : cache) {
        size += shard.count;
    }
    const bool clear = expired || size > maxSize;
    // Each shard is unlocked as soon as it has been dealt with, also when nothing is cleared;
    // leaving early would keep the remaining shards locked for good.
    for (CacheShard<Answer>& shard : cache) {
        if (clear) {
            shard.Clear();
        }
        shard.lock.unlock();
    }
    return clear;
}

// Locks one shard after another, so with lookups running the total may mix counts from slightly
// different moments.
template <typename Answer>
size_t ConfigManager::SizeOf(Cache<Answer>& cache) {
    size_t size = 0;
    for (CacheShard<Answer>& shard : cache) {
        std::lock_guard<SpinLock> lock(shard.lock);
        size += shard.count;
    }
    return size;
}

// The instance is created on first use and never deleted, so it stays usable while static objects
// are destroyed at exit; its destructor runs only for instances made elsewhere.
ConfigManager* ConfigManager::GetInstance() {
    static ConfigManager* sInstance = new ConfigManager();
    return sInstance;
}

ConfigManager::ConfigManager() : mClearJitter(static_cast<std::minstd_rand::result_type>(FileServerNowUs())) {
}

// An alarmTime of 0 marks an answer without a conflict, which stays fresh until the cache is
// cleared. With the default interval, an answer that alarmed at second 1000 is reused up to second
// 1599; at 1600 the search is repeated.
bool ConfigManager::IsFresh(int32_t alarmTime) {
    // The clock is read only for the rare answers that raised an alarm.
    return alarmTime == 0 || FileServerSteadySec32() - alarmTime < FLAGS_multi_config_alarm_interval;
}

// Finds the one configuration that suits a path best, or a pair of null pointers when none
// matches; that empty answer is cached too. An empty fileName asks about the directory itself and
// never counts as a conflict.
FileDiscoveryConfig ConfigManager::FindBestMatch(const std::string& dirPath, const std::string& fileName) {
    CacheShard<FileDiscoveryConfig>& shard = ShardOf(mSingleMatchCache, fileName);
    {
        std::lock_guard<SpinLock> lock(shard.lock);
        const CachedAnswer* found = shard.Find(dirPath, fileName);
        // When multiple configurations are accepted no conflict is reported, so the age of the
        // answer does not matter and it is reused.
        if (found != nullptr && (AppConfig::GetInstance()->GetAcceptMultiConfig() || IsFresh(found->alarmTime))) {
            return shard.AnswerOf(*found);
        }
    }

    // The shard lock is released during the search, because the registry walk and the reporting
    // can be slow for a spin lock. Two threads that miss together both search and both store their
    // answer.
    FileDiscoveryConfig best{nullptr, nullptr};
    std::vector<FileDiscoveryConfig> claimants;
    std::string allMatch;
    for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
        if (!config.first->IsMatch(dirPath, fileName)) {
            continue;
        }
        // A configuration that allows sharing is no party to a conflict, but it still competes for
        // best below.
        if (!fileName.empty() && !config.first->IsAllowingIncludedByMultiConfigs()) {
            claimants.push_back(config);
            AppendClaimant(allMatch, config);
        }
        if (IsBetter(config, best)) {
            best = config;
        }
    }

    // The time is recorded for a conflict even when reporting is switched off. Should
    // AcceptMultiConfig be turned off later, the ageing of this answer leads to a new search that
    // reports it.
    int32_t alarmTime = 0;
    if (claimants.size() >= 2) {
        if (!fileName.empty() && !AppConfig::GetInstance()->GetAcceptMultiConfig()) {
            ReportMultiConfigMatch(dirPath, fileName, best, claimants, allMatch);
        }
        alarmTime = fileName.empty() ? 0 : FileServerSteadySec32();
    }

    std::lock_guard<SpinLock> lock(shard.lock);
    shard.Store(dirPath, fileName, best, alarmTime);
    return best;
}

// Replaces out with a copy of the cached answer on a hit and leaves it untouched on a miss. The
// copy is made under the shard lock, since another thread may store into or clear the shard right
// afterwards.
bool ConfigManager::FindCachedMatches(CacheShard<std::vector<FileDiscoveryConfig>>& shard,
                                      const std::string& dirPath,
                                      const std::string& fileName,
                                      std::vector<FileDiscoveryConfig>& out) {
    std::lock_guard<SpinLock> lock(shard.lock);
    const CachedAnswer* found = shard.Find(dirPath, fileName);
    if (found == nullptr || !IsFresh(found->alarmTime)) {
        return false;
    }
    out = shard.AnswerOf(*found);
    return true;
}

// Collects every match that allows sharing, plus the best one of those that do not, and returns
// the number in out. With two sharing and three exclusive matches the result holds three. Pass an
// empty out: a miss appends to it and then caches its whole content.
int32_t ConfigManager::FindAllMatchOrBest(std::vector<FileDiscoveryConfig>& out,
                                          const std::string& dirPath,
                                          const std::string& fileName) {
    CacheShard<std::vector<FileDiscoveryConfig>>& shard = ShardOf(mMultiMatchCache, fileName);
    if (FindCachedMatches(shard, dirPath, fileName, out)) {
        return static_cast<int32_t>(out.size());
    }

    FileDiscoveryConfig best{nullptr, nullptr};
    std::vector<FileDiscoveryConfig> claimants;
    std::string allMatch;
    for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
        if (!config.first->IsMatch(dirPath, fileName)) {
            continue;
        }
        // Sharing configurations are taken as they come and skip the contest; the rest are only
        // compared, and the winner is added after the loop.
        if (config.first->IsAllowingIncludedByMultiConfigs()) {
            out.push_back(config);
            continue;
        }
        if (!fileName.empty()) {
            claimants.push_back(config);
            AppendClaimant(allMatch, config);
        }
        if (IsBetter(config, best)) {
            best = config;
        }
    }

    int32_t alarmTime = 0;
    // Two exclusive matches for the same file are a conflict. The best is still used, and the
    // recorded time makes the report come back once the answer has aged.
    if (claimants.size() >= 2 && !AppConfig::GetInstance()->GetAcceptMultiConfig()) {
        ReportMultiConfigMatch(dirPath, fileName, best, claimants, allMatch);
        alarmTime = FileServerSteadySec32();
    }
    // Appended last, so the exclusive winner follows the sharing configurations, which stand in
    // registry order. It is null when only sharing ones matched or none did.
    if (best.first != nullptr) {
        out.push_back(best);
    }

    std::lock_guard<SpinLock> lock(shard.lock);
    shard.Store(dirPath, fileName, out, alarmTime);
    return static_cast<int32_t>(out.size());
}

// Collects every matching configuration, sharing or not, up to the configured maximum for a file,
// and returns the number in out. As with FindAllMatchOrBest, out must be empty on entry, because a
// miss appends to it and caches the result.
int32_t ConfigManager::FindAllMatch(std::vector<FileDiscoveryConfig>& out,
                                    const std::string& dirPath,
                                    const std::string& fileName) {
    const int32_t maxSize = AppConfig::GetInstance()->GetMaxMultiConfigSize();
    CacheShard<std::vector<FileDiscoveryConfig>>& shard = ShardOf(mMultiMatchCache, fileName);
    if (FindCachedMatches(shard, dirPath, fileName, out)) {
        return static_cast<int32_t>(out.size());
    }

    for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
        if (config.first->IsMatch(dirPath, fileName)) {
            out.push_back(config);
        }
    }

    int32_t alarmTime = 0;
    // A negative maximum means no cap, and directory lookups are not capped. With five matches and
    // a maximum of three, the sort puts the preferred ones first, all five are reported and three
    // are kept.
    if (!fileName.empty() && maxSize >= 0 && out.size() > static_cast<size_t>(maxSize)) {
        // Stable, so that configurations of equal depth and age keep registry order.
        std::stable_sort(out.begin(), out.end(), FileDiscoveryOptions::CompareByDepthThenAge);
        // Reported before the list is cut, so that the pipelines about to be dropped receive the
        // alarm as well.
        ReportTooManyConfigs(dirPath, fileName, out, maxSize);
        out.resize(static_cast<size_t>(maxSize));
        alarmTime = FileServerSteadySec32();
    }

    std::lock_guard<SpinLock> lock(shard.lock);
    shard.Store(dirPath, fileName, out, alarmTime);
    return static_cast<int32_t>(out.size());
}

// Searches the registry on each call without touching the caches, and appends to out. The empty
// file name makes IsMatch judge the directory alone.
void ConfigManager::FindDirMatches(const std::string& dirPath, std::vector<FileDiscoveryConfig>& out) const {
    for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
        if (config.first->IsMatch(dirPath, std::string())) {
            out.push_back(config);
        }
    }
}

// Writes one log line for the file and sends the same alarm to every claimant, so each pipeline's
// owner learns of the conflict, the winner included. best.second is dereferenced, so it must be
// set; the callers ensure this by asking only with at least two claimants, each of which was
// compared for best.
void ConfigManager::ReportMultiConfigMatch(const std::string& dirPath,
                                           const std::string& fileName,
                                           const FileDiscoveryConfig& best,
                                           const std::vector<FileDiscoveryConfig>& claimants,
                                           const std::string& allMatch) const {
    const std::string file = dirPath + "/" + fileName;
    const CollectionPipelineContext& bestCtx = *best.second;
    LOG_ERROR(sLogger, ("file", file)("include in multi config", allMatch)("best", bestCtx.GetConfigName()));
    const std::string message = file + " include in multi config, best and oldest match: " + bestCtx.GetProjectName()
        + "," + bestCtx.GetLogstoreName() + "," + bestCtx.GetConfigName() + ", allmatch: " + allMatch;
    for (const FileDiscoveryConfig& claimant : claimants) {
        SendAlarmFor(claimant, MULTI_CONFIG_MATCH_ALARM, message);
    }
}

// Expects the full, sorted list of matches: the message gives its size and names each entry, and
// every listed pipeline gets the alarm.
void ConfigManager::ReportTooManyConfigs(const std::string& dirPath,
                                         const std::string& fileName,
                                         const std::vector<FileDiscoveryConfig>& matches,
                                         int32_t maxSize) const {
    std::string allConfigs;
    for (const FileDiscoveryConfig& match : matches) {
        allConfigs.append("[")
            .append(match.second->GetProjectName())
            .append(" : ")
            .append(match.second->GetLogstoreName())
            .append(" : ")
            .append(match.second->GetConfigName())
            .append("]");
    }
    const std::string file = dirPath + "/" + fileName;
    LOG_ERROR(sLogger,
              ("file", file)("include in too many configs", matches.size())("max multi config size", maxSize)(
                  "allconfigs", allConfigs));
    const std::string message = file + " include in too many configs:" + std::to_string(matches.size())
        + ", max multi config size : " + std::to_string(maxSize) + ", allmatch: " + allConfigs;
    for (const FileDiscoveryConfig& match : matches) {
        SendAlarmFor(match, TOO_MANY_CONFIG_ALARM, message);
    }
}

// Meant to be called repeatedly: each call empties a cache that has outlived its six hours or
// grown past the size flag, and otherwise leaves it. mClearLock covers the clear times, which are
// set up on the first call.
void ConfigManager::ClearConfigMatchCache() {
    std::lock_guard<SpinLock> clearLock(mClearLock);
    const int32_t now = FileServerSteadySec32();
    // The clear times are moved back by the jitter. With a jitter of 599 the first expiry comes
    // 21002 seconds after this call, with 0 after 21601, and later rounds last the full time.
    if (!mClearTimesSet) {
        std::uniform_int_distribution<int32_t> jitter(0, kClearJitterSec - 1);
        mSingleMatchClearTime = now - jitter(mClearJitter);
        mMultiMatchClearTime = now - jitter(mClearJitter);
        mClearTimesSet = true;
    }
    // Without the lower bound a negative flag would turn into a huge size_t and the size limit
    // would never apply.
    const auto maxSize = static_cast<size_t>(std::max(FLAGS_config_match_max_cache_size, 0));
    // A clear caused by size restarts the lifetime as well, since the cache is empty from that
    // moment.
    if (ClearIf(mSingleMatchCache, now - mSingleMatchClearTime > kCacheLifetimeSec, maxSize)) {
        mSingleMatchClearTime = now;
    }
    if (ClearIf(mMultiMatchCache, now - mMultiMatchClearTime > kCacheLifetimeSec, maxSize)) {
        mMultiMatchClearTime = now;
    }
}

// Cached answers are returned without consulting the registry, so a change of configurations shows
// in them only after a clear. The clear times stay as they were, and the next timed clear comes at
// its old moment.
void ConfigManager::ClearAllMatchCaches() {
    ClearIf(mSingleMatchCache, true, 0);
    ClearIf(mMultiMatchCache, true, 0);
}

size_t ConfigManager::GetSingleMatchCacheSize() {
    return SizeOf(mSingleMatchCache);
}

size_t ConfigManager::GetMultiMatchCacheSize() {
    return SizeOf(mMultiMatchCache);
}

} // namespace ferrow

namespace ferrow {

namespace {

// A search depth below 0 means no limit; the walk still stops 100 levels down.
constexpr int32_t kUnlimitedDepth = 100;

} // namespace

// Adds a slash only where one is needed: /a and b give /a/b, / and b give /b, and an empty dir
// gives the name alone.
std::string PathJoin(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() != '/') {
        std::string path;
        path.reserve(dir.size() + 1 + name.size());
        path.append(dir).push_back('/');
        path.append(name);
        return path;
    }
    return dir + name;
}

// Frees the handlers waiting for deletion, then the adopted ones, then the shared one. The set is
// needed because one handler may be adopted for several directories. A handler must not be both in
// mHandlersToDelete and in mDirHandlerMap here, because the two groups are freed independently.
ConfigManager::~ConfigManager() {
    DeleteHandlers();
    std::unordered_set<EventHandler*> owned;
    for (const auto& [dir, handler] : mDirHandlerMap) {
        if (handler != mSharedHandler) {
            owned.insert(handler);
        }
    }
    for (EventHandler* handler : owned) {
        delete handler;
    }
    delete mSharedHandler;
}

// A dispatcher set on this object takes precedence; otherwise the process-wide one is used.
EventDispatcher& ConfigManager::Dispatcher() {
    return mDispatcher != nullptr ? *mDispatcher : *EventDispatcher::GetInstance();
}

bool ConfigManager::IsHostPathBlacklisted(const std::string& path) {
    if (AppConfig::GetInstance()->IsHostPathMatchBlacklist(path)) {
        LOG_INFO(sLogger, ("ignore path matching host path blacklist", path));
        return true;
    }
    return false;
}

// The error number is passed in because errno may change in the calls made between the failed open
// and this report.
void ConfigManager::ReportOpenDirFailure(const FileDiscoveryConfig& config, const std::string& path, int err) {
    SendAlarmFor(config, LOGDIR_PERMISSION_ALARM, "Failed to open dir : " + path + ";\terrno : " + std::to_string(err));
}

// Registers the directories of all configurations, the plain ones first in the order of
// CompareByDepth, then those with wildcards. The shared handler is created on first need and
// reused by later calls. The result covers the plain paths only; wildcard walks report their
// failures through logs and alarms.
bool ConfigManager::RegisterHandlers() {
    if (mSharedHandler == nullptr) {
        if (!mSharedHandlerFactory) {
            LOG_ERROR(sLogger, ("no shared directory handler", "no directory is registered"));
            return false;
        }
        mSharedHandler = mSharedHandlerFactory();
    }
    const auto registry = FileServer::GetInstance()->GetAllFileDiscoveryConfigs();
    std::vector<FileDiscoveryConfig> plain;
    std::vector<FileDiscoveryConfig> wildcard;
    for (const auto& [name, config] : registry) {
        (config.first->GetWildcardPrefixes().empty() ? plain : wildcard).push_back(config);
    }
    std::stable_sort(plain.begin(), plain.end(), FileDiscoveryOptions::CompareByDepth);
    bool result = true;
    for (const FileDiscoveryConfig& config : plain) {
        const FileDiscoveryOptions& options = *config.first;
        if (options.IsContainerDiscoveryEnabled()) {
            if (const auto& containers = options.GetContainerInfo(); containers != nullptr) {
                for (const ContainerInfo& info : *containers) {
                    // The call stands before && so that it runs even after an earlier path failed;
                    // the other way round, one failure would skip all later containers.
                    result = RegisterHandlersForPath(info.mContainerBaseDir, config) && result;
                }
            }
        } else {
            result = RegisterHandlersForPath(options.GetBasePath(), config) && result;
        }
    }
    for (const FileDiscoveryConfig& config : wildcard) {
        const FileDiscoveryOptions& options = *config.first;
        if (options.IsContainerDiscoveryEnabled()) {
            if (const auto& containers = options.GetContainerInfo(); containers != nullptr) {
                for (const ContainerInfo& info : *containers) {
                    RegisterWildcardPath(config, info.mContainerBaseDir, 0);
                }
            }
        } else {
            // The walk starts at the first prefix, the part of the base path before any level has
            // to be resolved.
            RegisterWildcardPath(config, options.GetWildcardPrefixes()[0], 0);
        }
    }
    return result;
}

// Chooses the walk: without a preserved depth every level is watched down to the maximum, with one
// the deeper levels must also have been written recently. An unlimited search becomes 100 levels,
// which also bounds the recursion.
bool ConfigManager::RegisterByDepth(const std::string& path, const FileDiscoveryConfig& config) {
    const int32_t configured = config.first->GetMaxDirSearchDepth();
    const int32_t maxDepth = configured < 0 ? kUnlimitedDepth : configured;
    const int32_t preserved = config.first->GetPreservedDirDepth();
    if (preserved < 0) {
        return RegisterDescendants(path, config, maxDepth);
    }
    return RegisterHandlersWithinDepth(path, config, preserved, maxDepth);
}

// Starts the walk for a base path unless the dispatcher answers 0, which is taken as already
// registered. A path that does not exist is no failure: what was registered under it is removed
// and true is returned, so a later call can register it once it appears.
bool ConfigManager::RegisterHandlersForPath(const std::string& path, const FileDiscoveryConfig& config) {
    EventDispatcher& dispatcher = Dispatcher();
    if (PathExists(path)) {
        if (dispatcher.IsDirRegistered(path) == 0) {
            return true;
        }
        return RegisterByDepth(path, config);
    }
    if (dispatcher.IsRegistered(path)) {
        dispatcher.UnregisterAllDir(path);
        LOG_DEBUG(sLogger, ("logPath in config not exist, unregister existed monitor", path));
    }
    return true;
}

// Both depths fall by one per level. With preservedDepth 1 and maxDepth 3, the path and its
// children are watched regardless of age, grandchildren and their children only if written
// recently, and nothing deeper. The result tells of this directory alone; failures below are
// logged but not passed up.
bool ConfigManager::RegisterHandlersWithinDepth(const std::string& path,
                                                const FileDiscoveryConfig& config,
                                                int32_t preservedDepth,
                                                int32_t maxDepth) {
    if (maxDepth < 0) {
        return true;
    }
    if (IsHostPathBlacklisted(path)) {
        return false;
    }
    if (preservedDepth < 0) {
        // Below the preserved depth only directories written recently are watched.
        PathStatInfo statInfo;
        // A directory that cannot be examined is skipped without counting as a failure; it may
        // have been removed since the listing.
        if (!PathStatInfo::Stat(path, statInfo)) {
            return true;
        }
        // An idle directory ends this branch of the walk, so a recently written directory beneath
        // it is not found here either.
        if (FileServerNowSec() - statInfo.GetMtime() > FLAGS_timeout_interval) {
            return true;
        }
    }
    // Opened before registration, so that a directory the agent cannot read is reported and never
    // gets a handler.
    DirReader reader(path);
    if (!reader.Open()) {
        const int err = errno;
        ReportOpenDirFailure(config, path, err);
        LOG_ERROR(sLogger, ("Open dir error: ", path)("errno", err));
        return false;
    }
    EventDispatcher& dispatcher = Dispatcher();
    if (!dispatcher.RegisterEventHandler(path, config, mSharedHandler)) {
        return false;
    }
    if (maxDepth == 0) {
        return true;
    }
    std::shared_ptr<DirCheckPoint> checkpoint;
    FileCheckpointStore* store = dispatcher.GetFileCheckpointStore();
    // At the last preserved level the saved checkpoint replaces the listing. Its subdirectories
    // are passed on with depth 0 rather than -1, so they are restored even if idle, and their own
    // checkpoints are followed in turn.
    if (preservedDepth == 0 && store != nullptr && store->GetDirCheckPoint(path, checkpoint)) {
        for (const std::string& sub : checkpoint->mSubDir) {
            RegisterHandlersWithinDepth(sub, config, 0, maxDepth - 1);
        }
        return true;
    }
    for (DirReaderEntry entry = reader.ReadNext(true); !entry.name.empty(); entry = reader.ReadNext(true)) {
        if (entry.type != DirEntryType::Dir) {
            continue;
        }
        const std::string child = PathJoin(path, entry.name);
        if (!config.first->IsDirectoryInBlacklist(child)) {
            RegisterHandlersWithinDepth(child, config, preservedDepth - 1, maxDepth - 1);
        }
    }
    return true;
}

// The walk without a preserved depth: no modification time is checked, only the blacklists and
// maxDepth stop it. As in RegisterHandlersWithinDepth, a failure further down does not change the
// result.
bool ConfigManager::RegisterDescendants(const std::string& path, const FileDiscoveryConfig& config, int32_t maxDepth) {
    if (maxDepth < 0) {
        return true;
    }
    if (IsHostPathBlacklisted(path)) {
        return false;
    }
    DirReader reader(path);
    if (!reader.Open()) {
        const int err = errno;
        ReportOpenDirFailure(config, path, err);
        LOG_ERROR(sLogger, ("Open dir error: ", path)("errno", err));
        return false;
    }
    const bool result = Dispatcher().RegisterEventHandler(path, config, mSharedHandler);
    // When the directory itself is refused, its children are not tried. A maxDepth of 0 registers
    // it without listing it.
    if (result && maxDepth != 0) {
        for (DirReaderEntry entry = reader.ReadNext(true); !entry.name.empty(); entry = reader.ReadNext(true)) {
            if (entry.type != DirEntryType::Dir) {
                continue;
            }
            const std::string child = PathJoin(path, entry.name);
            if (!config.first->IsDirectoryInBlacklist(child)) {
                RegisterDescendants(child, config, maxDepth - 1);
            }
        }
    }
    return result;
}

void ConfigManager::RegisterWildcardPath(const FileDiscoveryConfig& config, const std::string& path, int32_t level) {
    if (IsHostPathBlacklisted(path)) {
        return;
    }
    const FileDiscoveryOptions& options = *config.first;
    const std::vector<std::string>& prefixes = options.GetWildcardPrefixes();
    const std::vector<std::string>& levelNames = options.GetWildcardLevelNames();
    const int32_t count = static_cast<int32_t>(prefixes.size());
    // The last prefix has no level after it, so there is nothing to resolve; the second test keeps
    // the index within levelNames.
    if (level + 1 > count - 1 || static_cast<size_t>(level) >= levelNames.size()) {
        return;
    }
    const bool finish = level + 1 == count - 1;
    EventDispatcher& dispatcher = Dispatcher();
    // A level with a fixed name needs no listing: one stat finds the directory, even among
    // thousands of siblings. This path is not subject to the subdirectory limit.
    if (!levelNames[level].empty()) {
        const std::string item = PathJoin(path, levelNames[level]);
        PathStatInfo statInfo;
        // Logged at debug level only, because a wildcard normally matches some directories that
        // lack the fixed name below them.
        if (!PathStatInfo::Stat(item, statInfo)) {
            LOG_DEBUG(sLogger,
                      ("get wildcard dir info error: ", item)(config.second->GetProjectName().c_str(),
                                                              config.second->GetLogstoreName())("error",
                                                                                                strerror(errno)));
            return;
        }
        if (!statInfo.IsDir()) {
            return;
        }
        if (!finish) {
            RegisterWildcardPath(config, item, level + 1);
        } else if (dispatcher.IsDirRegistered(item) != 0) {
            RegisterByDepth(item, config);
        }
        return;
    }
    DirReader reader(path);
    if (!reader.Open()) {
        const int err = errno;
        ReportOpenDirFailure(config, path, err);
        LOG_WARNING(sLogger, ("Open dir fail", path)("errno", err));
        return;
    }
    const std::string& current = prefixes[level];
    const size_t skip = current.size() == 1 ? 1 : current.size() + 1;
    const std::string& next = prefixes[level + 1];
    const char* pattern = next.size() > skip ? next.c_str() + skip : "";
    int32_t dirCount = 0;
    for (DirReaderEntry entry = reader.ReadNext(true); !entry.name.empty(); entry = reader.ReadNext(true)) {
        // Checked before the entry's type, so with the default limit any entry read after 1000
        // subdirectories ends the listing with an alarm. Those matched up to then stay registered.
        if (dirCount >= FLAGS_wildcard_max_sub_dir_count) {
            LOG_WARNING(sLogger,
                        ("too many sub directoried for path", path)("dirCount", dirCount)("basePath",
                                                                                          options.GetBasePath()));
            SendAlarmFor(config,
                         STAT_LIMIT_ALARM,
                         "too many sub directoried for path:" + path + " dirCount: " + std::to_string(dirCount)
                             + " basePath" + options.GetBasePath());
            break;
        }
        if (entry.type != DirEntryType::Dir) {
            continue;
        }
        ++dirCount;
        if (fnmatch(pattern, entry.name.c_str(), FNM_PATHNAME) != 0) {
            continue;
        }
        const std::string item = PathJoin(path, entry.name);
        if (!finish) {
            RegisterWildcardPath(config, item, level + 1);
            continue;
        }
        // Runs after a match is found and before it is registered, which lets the hook act on the
        // directory in between.
        if (mWildcardMatchHook) {
            mWildcardMatchHook(item);
        }
        // A directory that vanished since the listing is skipped; the later matches
        // are still registered.
        if (dispatcher.IsDirRegistered(item) != 0) {
            RegisterByDepth(item, config);
        }
    }
}

// Registers a directory and everything below it without a maximum depth; the preserved depth
// limits it only when asked for. Unlike the depth-limited walks it passes failures up, and a
// blacklisted or too deep child counts as one, though its siblings are still visited.
bool ConfigManager::RegisterHandlersRecursively(const std::string& path,
                                                const FileDiscoveryConfig& config,
                                                bool checkPreservedDepth) {
    if (IsHostPathBlacklisted(path)) {
        return false;
    }
    if (checkPreservedDepth && config.first->ExceedsPreservedDepth(path)) {
        return false;
    }
    if (config.first->IsDirectoryInBlacklist(path)) {
        return false;
    }
    // The handler is registered before the directory is opened, so a directory that cannot be
    // listed returns false but remains registered.
    if (!Dispatcher().RegisterEventHandler(path, config, mSharedHandler)) {
        return false;
    }
    DirReader reader(path);
    if (!reader.Open()) {
        const int err = errno;
        ReportOpenDirFailure(config, path, err);
        LOG_ERROR(sLogger, ("Open dir fail", path)("errno", strerror(err)));
        return false;
    }
    bool result = true;
    for (DirReaderEntry entry = reader.ReadNext(true); !entry.name.empty(); entry = reader.ReadNext(true)) {
        if (entry.type == DirEntryType::Dir
            && !RegisterHandlersRecursively(PathJoin(path, entry.name), config, checkPreservedDepth)) {
            result = false;
        }
    }
    return result;
}

// Registers one directory, without its children, for the configuration that FindBestMatch chooses
// for the name in it. False also when no configuration claims it or its blacklist excludes it.
bool ConfigManager::RegisterDirectory(const std::string& path, const std::string& name) {
    FileDiscoveryConfig config = FindBestMatch(path, name);
    if (config.first == nullptr || config.first->IsDirectoryInBlacklist(path)) {
        return false;
    }
    return Dispatcher().RegisterEventHandler(path, config, mSharedHandler);
}

// Takes ownership of the handler for dir. Adopting the same handler again changes nothing, which
// matters because it would otherwise be deleted while still in use.
void ConfigManager::AdoptDirHandler(const std::string& dir, EventHandler* handler) {
    auto [it, inserted] = mDirHandlerMap.try_emplace(dir, handler);
    if (!inserted && it->second != handler) {
        // The directory's former handler is no longer reachable from anywhere else.
        if (it->second != mSharedHandler) {
            delete it->second;
        }
        it->second = handler;
    }
}

// The handler still belongs to this object; the pointer is valid until it is replaced, removed
// with deletion or the manager is destroyed. Null when nothing was adopted for dir.
EventHandler* ConfigManager::FindAdoptedHandler(const std::string& dir) const {
    auto found = mDirHandlerMap.find(dir);
    return found == mDirHandlerMap.end() ? nullptr : found->second;
}

// Forgets the handler of dir. With deleteHandler false a handler that is not the shared one passes
// to the caller, since the destructor no longer finds it under this directory.
void ConfigManager::RemoveHandler(const std::string& dir, bool deleteHandler) {
    auto found = mDirHandlerMap.find(dir);
    if (found == mDirHandlerMap.end()) {
        return;
    }
    EventHandler* handler = found->second;
    mDirHandlerMap.erase(found);
    if (deleteHandler && handler != mSharedHandler) {
        delete handler;
    }
}

// Frees the handlers set aside for deletion. The same handler may be listed more than once, so
// each pointer is deleted only at its first appearance; the shared one is left alone because
// others still use it.
void ConfigManager::DeleteHandlers() {
    std::unordered_set<EventHandler*> deleted;
    for (EventHandler* handler : mHandlersToDelete) {
        if (handler != nullptr && handler != mSharedHandler && deleted.insert(handler).second) {
            delete handler;
        }
    }
    mHandlersToDelete.clear();
}

// A path set on this object overrides the one from the agent's configuration; saving and loading
// both ask here, so they use the same file.
std::string ConfigManager::GetDockerConfigPath() const {
    return mDockerConfigPath.empty() ? AppConfig::GetInstance()->GetDockerFilePathConfig() : mDockerConfigPath;
}

// Tells whether DoUpdateContainerPaths should run now. True uses up one update of the current
// window, so the caller should follow it with the update.
bool ConfigManager::IsUpdateContainerPaths() {
    {
        std::lock_guard<std::mutex> lock(mContainerPathMutex);
        if (mContainerPathUpdates.empty()) {
            return false;
        }
        // A deletion always counts as a change. An update counts only if its configuration exists
        // and the container data differs, so repeated identical commands cause no work.
        const bool changes = std::any_of(
            mContainerPathUpdates.begin(), mContainerPathUpdates.end(), [](const std::unique_ptr<ContainerPathCmd>& cmd) {
                if (cmd->mDeleteFlag) {
                    return true;
                }
                const FileDiscoveryConfig config = FileServer::GetInstance()->GetFileDiscoveryConfig(cmd->mConfigName);
                return config.first != nullptr && !config.first->IsContainerInfoUnchanged(cmd->mParams, config.second);
            });
        LOG_INFO(sLogger,
                 ("check container path update flag", changes ? "true" : "false")("size",
                                                                                 mContainerPathUpdates.size()));
        if (!changes) {
            // Dropped under the same lock as the check, so a command queued in the meantime cannot
            // be discarded unseen.
            mContainerPathUpdates.clear();
            return false;
        }
    }
    const int32_t now = FileServerSteadySec32();
    // Windows are fixed slots of 180 seconds: 359 and 360 fall into slots 1 and 2, and the count
    // starts again at 1. Within a slot, both the number of updates and the gap since the last one
    // are limited.
    if (now / kContainerUpdateWindowSec != mLastContainerUpdateTime / kContainerUpdateWindowSec) {
        mContainerUpdateCount = 1;
    } else if (mContainerUpdateCount >= FLAGS_max_docker_config_update_times
               || now - mLastContainerUpdateTime < FLAGS_docker_config_update_interval) {
        // The queue is kept, so commands held back by the limits are considered again at the next
        // call.
        return false;
    } else {
        ++mContainerUpdateCount;
    }
    mLastContainerUpdateTime = now;
    return true;
}

// Takes the whole queue in one swap and applies it in order of arrival with the mutex released, so
// new commands can be queued meanwhile. A command that fails or names an unknown configuration is
// logged and not retried; the result is true regardless.
bool ConfigManager::DoUpdateContainerPaths() {
    std::vector<std::unique_ptr<ContainerPathCmd>> cmds;
    {
        std::lock_guard<std::mutex> lock(mContainerPathMutex);
        cmds.swap(mContainerPathUpdates);
    }
    LOG_INFO(sLogger, ("update container path", cmds.size()));
    for (const auto& cmd : cmds) {
        const FileDiscoveryConfig config = FileServer::GetInstance()->GetFileDiscoveryConfig(cmd->mConfigName);
        if (config.first == nullptr) {
            LOG_ERROR(sLogger,
                      ("invalid container path update cmd", cmd->mConfigName)("params", cmd->mParams.toStyledString()));
        } else if (cmd->mDeleteFlag) {
            if (config.first->RemoveContainerInfo(cmd->mParams)) {
                LOG_DEBUG(sLogger,
                          ("container path delete cmd success", cmd->mConfigName)("params",
                                                                                  cmd->mParams.toStyledString()));
            } else {
                LOG_ERROR(sLogger,
                          ("container path delete cmd fail", cmd->mConfigName)("params", cmd->mParams.toStyledString()));
            }
        } else if (config.first->UpdateContainerInfo(cmd->mParams, config.second)) {
            LOG_DEBUG(sLogger,
                      ("container path update cmd success", cmd->mConfigName)("params", cmd->mParams.toStyledString()));
        } else {
            LOG_ERROR(sLogger,
                      ("container path update cmd fail", cmd->mConfigName)("params", cmd->mParams.toStyledString()));
        }
    }
    return true;
}

// Writes every known container of every configuration to the container path file, so that
// LoadDockerConfig can restore them after a restart. The parameters are stored as a string holding
// JSON, not as a nested object, and are parsed again on loading.
void ConfigManager::SaveDockerConfig() {
    Json::Value root(Json::objectValue);
    root["version"] = FLAGS_quenlo_docker_path_version;
    // Stays null when there are no containers; LoadDockerConfig finds no array then and loads
    // nothing.
    Json::Value detail;
    {
        std::lock_guard<std::mutex> lock(mContainerPathMutex);
        for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
            const auto& containers = config.first->GetContainerInfo();
            if (containers == nullptr) {
                continue;
            }
            for (ContainerInfo& info : *containers) {
                // The base directory is added to the live parameters too, so that the restored
                // command leads back to the same host directory.
                info.mParams["Path"] = info.mContainerBaseDir;
                Json::Value item(Json::objectValue);
                item["config_name"] = name;
                item["container_id"] = info.mID;
                item["params"] = info.mParams.toStyledString();
                detail.append(std::move(item));
            }
        }
    }
    root["detail"] = std::move(detail);
    const std::string path = GetDockerConfigPath();
    OverwriteFile(path, root.toStyledString());
    LOG_INFO(sLogger, ("dump docker path info", path));
}

// Turns the saved file back into update commands and applies them at once. A file that cannot be
// used leaves everything unchanged, and only invalid JSON is logged as an error.
void ConfigManager::LoadDockerConfig() {
    const std::string path = GetDockerConfigPath();
    Json::Value root;
    const int rc = ParseConfig(path, root);
    if (rc == kParseConfigInvalid) {
        LOG_ERROR(sLogger, ("invalid docker config json", rc)("file path", path));
        return;
    }
    if (rc != kParseConfigOk || !root.isObject()) {
        return;
    }
    const Json::Value* detail = root.find("detail", "detail" + 6);
    if (detail == nullptr || !detail->isArray()) {
        return;
    }
    // A missing key or a value that is not a string reads as empty, so a damaged entry is skipped
    // below while the others are still loaded.
    const auto text = [](const Json::Value& item, const char* key) {
        const Json::Value* value = item.isObject() ? item.find(key, key + strlen(key)) : nullptr;
        return value != nullptr && value->isString() ? value->asString() : std::string();
    };
    std::vector<std::unique_ptr<ContainerPathCmd>> loaded;
    for (const Json::Value& item : *detail) {
        std::string configName = text(item, "config_name");
        const std::string containerID = text(item, "container_id");
        const std::string params = text(item, "params");
        LOG_INFO(sLogger, ("load docker path, config", configName)("container id", containerID)("params", params));
        if (configName.empty() || containerID.empty() || params.empty()) {
            continue;
        }
        Json::Value parsed;
        std::string error;
        if (params.size() > 4 && ParseJsonString(params, parsed, error)) {
            loaded.push_back(std::make_unique<ContainerPathCmd>(std::move(configName), false, std::move(parsed)));
        } else {
            LOG_ERROR(sLogger, ("invalid docker container params", params)("errorMsg", error));
        }
    }
    {
        std::lock_guard<std::mutex> lock(mContainerPathMutex);
        // Commands that were already waiting go behind the loaded ones, so they are applied later
        // and the saved state does not overwrite newer news about a container.
        for (auto& cmd : mContainerPathUpdates) {
            loaded.push_back(std::move(cmd));
        }
        mContainerPathUpdates.swap(loaded);
    }
    // Called directly, without IsUpdateContainerPaths, so loading neither waits for the update
    // limits nor counts against them.
    DoUpdateContainerPaths();
}

// Drains the stopped queue and appends one event for each command whose container is known.
// Commands for an unknown configuration or container are dropped. The events are allocated here
// and pass to the caller, who must delete them.
void ConfigManager::GetContainerStoppedEvent(std::vector<Event*>& out) {
    std::vector<std::unique_ptr<ContainerPathCmd>> cmds;
    {
        std::lock_guard<std::mutex> lock(mContainerStoppedMutex);
        cmds.swap(mContainerStopped);
    }
    for (const auto& cmd : cmds) {
        const FileDiscoveryConfig config = FileServer::GetInstance()->GetFileDiscoveryConfig(cmd->mConfigName);
        if (config.first == nullptr || config.first->GetContainerInfo() == nullptr) {
            continue;
        }
        ContainerInfo parsed;
        std::string error;
        if (!ContainerInfo::ParseFromJson(cmd->mParams, parsed, error)) {
            LOG_ERROR(sLogger, ("invalid container info update param", error)("action", "ignore current cmd"));
            continue;
        }
        std::vector<ContainerInfo>& containers = *config.first->GetContainerInfo();
        // The command only identifies the container by its ID; the directory for the event comes
        // from the stored entry.
        auto found = std::find_if(
            containers.begin(), containers.end(), [&](const ContainerInfo& info) { return info.mID == parsed.mID; });
        if (found == containers.end()) {
            continue;
        }
        auto* event = new Event(found->mContainerBaseDir, "", EVENT_ISDIR | EVENT_CONTAINER_STOPPED, -1);
        event->SetConfigName(cmd->mConfigName);
        event->SetContainerID(parsed.mID);
        // Marks the stored entry itself, since containers refers to the configuration's own list
        // and not to a copy.
        found->mStopped = true;
        const auto flag = [](bool set) { return set ? "true" : "false"; };
        LOG_DEBUG(sLogger,
                  ("GetContainerStoppedEvent Type", event->GetType())("Source", event->GetSource())(
                      "Object", event->GetObject())("Config", event->GetConfigName())("IsDir", flag(event->IsDir()))(
                      "IsCreate", flag(event->IsCreate()))("IsModify", flag(event->IsModify()))(
                      "IsDeleted", flag(event->IsDeleted()))("IsMoveFrom", flag(event->IsMoveFrom()))(
                      "IsContainerStopped", flag(event->IsContainerStopped()))("IsMoveTo", flag(event->IsMoveTo())));
        out.push_back(event);
    }
}

} // namespace ferrow
