#include "file_server/ConfigManager.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <mutex>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "file_server/FileServer.h"
#include "file_server/FileServerClock.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

DEFINE_int32(config_match_max_cache_size, 1000000, "");
DEFINE_int32(multi_config_alarm_interval, 600, "second");

namespace ferrow {

namespace {

constexpr int32_t kCacheLifetimeSec = 21600;
constexpr int32_t kClearJitterSec = 600;

int32_t NowSec() {
    return static_cast<int32_t>(FileServerNowSec());
}

// Better than the current best: a longer base path, or at equal length an older
// pipeline; otherwise the earlier one in registry order stays.
bool IsBetter(const FileDiscoveryConfig& candidate, const FileDiscoveryConfig& best) {
    if (best.first == nullptr) {
        return true;
    }
    const size_t candidateLength = candidate.first->GetBasePath().size();
    const size_t bestLength = best.first->GetBasePath().size();
    if (candidateLength != bestLength) {
        return candidateLength > bestLength;
    }
    return candidate.second->GetCreateTime() < best.second->GetCreateTime();
}

void AppendClaimant(std::string& allMatch, const FileDiscoveryConfig& config) {
    allMatch.append("logstore:")
        .append(config.second->GetLogstoreName())
        .append(",config:")
        .append(config.second->GetConfigName())
        .append(" ");
}

void SendAlarmFor(const FileDiscoveryConfig& config, AlarmType type, const std::string& message) {
    const CollectionPipelineContext& ctx = *config.second;
    ctx.GetAlarm().SendAlarm(
        type, message, ctx.GetRegion(), ctx.GetProjectName(), ctx.GetConfigName(), ctx.GetLogstoreName());
}

std::vector<ContainerPathCmd> CopyAll(const std::vector<std::unique_ptr<ContainerPathCmd>>& cmds) {
    std::vector<ContainerPathCmd> copies;
    copies.reserve(cmds.size());
    for (const auto& cmd : cmds) {
        copies.push_back(*cmd);
    }
    return copies;
}

} // namespace

bool ConfigManager::UpdateContainerPath(std::unique_ptr<ContainerPathCmd> cmd) {
    std::lock_guard<std::mutex> lock(mContainerPathMutex);
    mContainerPathUpdates.push_back(std::move(cmd));
    return true;
}

bool ConfigManager::UpdateContainerStopped(std::unique_ptr<ContainerPathCmd> cmd) {
    std::lock_guard<std::mutex> lock(mContainerStoppedMutex);
    mContainerStopped.push_back(std::move(cmd));
    return true;
}

std::vector<ContainerPathCmd> ConfigManager::GetPendingContainerPaths() const {
    std::lock_guard<std::mutex> lock(mContainerPathMutex);
    return CopyAll(mContainerPathUpdates);
}

std::vector<ContainerPathCmd> ConfigManager::GetPendingContainerStopped() const {
    std::lock_guard<std::mutex> lock(mContainerStoppedMutex);
    return CopyAll(mContainerStopped);
}

const ConfigManager::CacheKey& ConfigManager::MakeKey(const std::string& dirPath, const std::string& fileName) {
    // One buffer per thread, so that a cache hit allocates nothing.
    thread_local CacheKey key;
    key.text.assign(dirPath);
    key.text.push_back('\0');
    key.text.append(fileName);
    key.hash = std::hash<std::string>()(key.text);
    return key;
}

template <typename Entry>
bool ConfigManager::ClearIf(Cache<Entry>& cache, bool expired, size_t maxSize) {
    for (CacheShard<Entry>& shard : cache) {
        shard.lock.lock();
    }
    size_t size = 0;
    for (CacheShard<Entry>& shard : cache) {
        size += shard.entries.size();
    }
    const bool clear = expired || size > maxSize;
    for (CacheShard<Entry>& shard : cache) {
        if (clear) {
            shard.entries.clear();
        }
        shard.lock.unlock();
    }
    return clear;
}

template <typename Entry>
size_t ConfigManager::SizeOf(Cache<Entry>& cache) {
    size_t size = 0;
    for (CacheShard<Entry>& shard : cache) {
        std::lock_guard<SpinLock> lock(shard.lock);
        size += shard.entries.size();
    }
    return size;
}

ConfigManager* ConfigManager::GetInstance() {
    static ConfigManager* sInstance = new ConfigManager();
    return sInstance;
}

ConfigManager::ConfigManager() : mClearJitter(static_cast<std::minstd_rand::result_type>(FileServerNowUs())) {
    for (auto& shard : mSingleMatchCache) {
        shard.entries.max_load_factor(1.0);
    }
    for (auto& shard : mMultiMatchCache) {
        shard.entries.max_load_factor(1.0);
    }
}

bool ConfigManager::IsFresh(int32_t alarmTime) {
    // The clock is read only for the rare answers that raised an alarm.
    return alarmTime == 0 || NowSec() - alarmTime < FLAGS_multi_config_alarm_interval;
}

FileDiscoveryConfig ConfigManager::FindBestMatch(const std::string& dirPath, const std::string& fileName) {
    const CacheKey& key = MakeKey(dirPath, fileName);
    CacheShard<SingleMatch>& shard = ShardOf(mSingleMatchCache, key);
    {
        std::lock_guard<SpinLock> lock(shard.lock);
        auto it = shard.entries.find(key);
        if (it != shard.entries.end()
            && (AppConfig::GetInstance()->GetAcceptMultiConfig() || IsFresh(it->second.alarmTime))) {
            return {it->second.options, it->second.context};
        }
    }

    FileDiscoveryConfig best{nullptr, nullptr};
    std::vector<FileDiscoveryConfig> claimants;
    std::string allMatch;
    for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
        if (!config.first->IsMatch(dirPath, fileName)) {
            continue;
        }
        if (!fileName.empty() && !config.first->IsAllowingIncludedByMultiConfigs()) {
            claimants.push_back(config);
            AppendClaimant(allMatch, config);
        }
        if (IsBetter(config, best)) {
            best = config;
        }
    }

    int32_t alarmTime = 0;
    if (claimants.size() >= 2) {
        if (!fileName.empty() && !AppConfig::GetInstance()->GetAcceptMultiConfig()) {
            ReportMultiConfigMatch(dirPath, fileName, best, claimants, allMatch);
        }
        alarmTime = fileName.empty() ? 0 : NowSec();
    }

    // The walk does not touch the thread's key buffer; the key is copied into the cache.
    std::lock_guard<SpinLock> lock(shard.lock);
    shard.entries[key] = {best.first, best.second, alarmTime};
    return best;
}

bool ConfigManager::FindCachedMatches(CacheShard<MultiMatch>& shard,
                                      const CacheKey& key,
                                      std::vector<FileDiscoveryConfig>& out) {
    std::lock_guard<SpinLock> lock(shard.lock);
    auto it = shard.entries.find(key);
    if (it == shard.entries.end() || !IsFresh(it->second.alarmTime)) {
        return false;
    }
    out = it->second.configs;
    return true;
}

int32_t ConfigManager::FindAllMatchOrBest(std::vector<FileDiscoveryConfig>& out,
                                          const std::string& dirPath,
                                          const std::string& fileName) {
    const CacheKey& key = MakeKey(dirPath, fileName);
    CacheShard<MultiMatch>& shard = ShardOf(mMultiMatchCache, key);
    if (FindCachedMatches(shard, key, out)) {
        return static_cast<int32_t>(out.size());
    }

    FileDiscoveryConfig best{nullptr, nullptr};
    std::vector<FileDiscoveryConfig> claimants;
    std::string allMatch;
    for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
        if (!config.first->IsMatch(dirPath, fileName)) {
            continue;
        }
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
    if (claimants.size() >= 2 && !AppConfig::GetInstance()->GetAcceptMultiConfig()) {
        ReportMultiConfigMatch(dirPath, fileName, best, claimants, allMatch);
        alarmTime = NowSec();
    }
    if (best.first != nullptr) {
        out.push_back(best);
    }

    std::lock_guard<SpinLock> lock(shard.lock);
    shard.entries[key] = {out, alarmTime};
    return static_cast<int32_t>(out.size());
}

int32_t ConfigManager::FindAllMatch(std::vector<FileDiscoveryConfig>& out,
                                    const std::string& dirPath,
                                    const std::string& fileName) {
    const int32_t maxSize = AppConfig::GetInstance()->GetMaxMultiConfigSize();
    const CacheKey& key = MakeKey(dirPath, fileName);
    CacheShard<MultiMatch>& shard = ShardOf(mMultiMatchCache, key);
    if (FindCachedMatches(shard, key, out)) {
        return static_cast<int32_t>(out.size());
    }

    for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
        if (config.first->IsMatch(dirPath, fileName)) {
            out.push_back(config);
        }
    }

    int32_t alarmTime = 0;
    if (!fileName.empty() && maxSize >= 0 && out.size() > static_cast<size_t>(maxSize)) {
        // Stable, so that configurations of equal depth and age keep registry order.
        std::stable_sort(out.begin(), out.end(), FileDiscoveryOptions::CompareByDepthThenAge);
        ReportTooManyConfigs(dirPath, fileName, out, maxSize);
        out.resize(static_cast<size_t>(maxSize));
        alarmTime = NowSec();
    }

    std::lock_guard<SpinLock> lock(shard.lock);
    shard.entries[key] = {out, alarmTime};
    return static_cast<int32_t>(out.size());
}

void ConfigManager::FindDirMatches(const std::string& dirPath, std::vector<FileDiscoveryConfig>& out) const {
    for (const auto& [name, config] : FileServer::GetInstance()->GetAllFileDiscoveryConfigs()) {
        if (config.first->IsMatch(dirPath, std::string())) {
            out.push_back(config);
        }
    }
}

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

void ConfigManager::ClearConfigMatchCache() {
    std::lock_guard<SpinLock> clearLock(mClearLock);
    const int32_t now = NowSec();
    if (!mClearTimesSet) {
        std::uniform_int_distribution<int32_t> jitter(0, kClearJitterSec - 1);
        mSingleMatchClearTime = now - jitter(mClearJitter);
        mMultiMatchClearTime = now - jitter(mClearJitter);
        mClearTimesSet = true;
    }
    const auto maxSize = static_cast<size_t>(std::max(FLAGS_config_match_max_cache_size, 0));
    if (ClearIf(mSingleMatchCache, now - mSingleMatchClearTime > kCacheLifetimeSec, maxSize)) {
        mSingleMatchClearTime = now;
    }
    if (ClearIf(mMultiMatchCache, now - mMultiMatchClearTime > kCacheLifetimeSec, maxSize)) {
        mMultiMatchClearTime = now;
    }
}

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
