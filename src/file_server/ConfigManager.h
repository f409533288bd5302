// Maps files and directories to the file-collecting configurations of the file
// server's discovery registry, with a cache per question (best match, all matches),
// and raises the alarms when several configurations claim one file. Called for every
// file event from the event-handling, polling and main threads.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/SpinLock.h"
#include "file_server/FileDiscoveryOptions.h"

namespace ferrow {

class ConfigManager {
public:
    static ConfigManager* GetInstance();

    // Tests make instances of their own; the agent uses GetInstance.
    ConfigManager();
    virtual ~ConfigManager() = default;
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

private:
    struct SingleMatch {
        FileDiscoveryOptions* options = nullptr;
        const CollectionPipelineContext* context = nullptr;
        // 0, or when the answer was computed for a file several configurations claimed.
        int32_t alarmTime = 0;
    };
    struct MultiMatch {
        std::vector<FileDiscoveryConfig> configs;
        int32_t alarmTime = 0;
    };

    // A cached answer that raised the multi-configuration alarm is reused only within
    // multi_config_alarm_interval.
    static bool IsFresh(int32_t alarmTime, int32_t now);
    void ReportMultiConfigMatch(const std::string& dirPath,
                                const std::string& fileName,
                                const FileDiscoveryConfig& best,
                                const std::vector<FileDiscoveryConfig>& claimants,
                                const std::string& allMatch) const;
    void ReportTooManyConfigs(const std::string& dirPath,
                              const std::string& fileName,
                              const std::vector<FileDiscoveryConfig>& matches,
                              int32_t maxSize) const;

    SpinLock mSingleMatchLock;
    std::unordered_map<std::string, SingleMatch> mSingleMatchCache;
    SpinLock mMultiMatchLock;
    std::unordered_map<std::string, MultiMatch> mMultiMatchCache;

    // The clearing reference times, drawn at the first ClearConfigMatchCache and guarded
    // by the single-match lock; the draws come from a generator of our own so that no
    // other user of the process generator is reseeded.
    bool mClearTimesSet = false;
    int32_t mSingleMatchClearTime = 0;
    int32_t mMultiMatchClearTime = 0;
    std::minstd_rand mClearJitter;
};

} // namespace ferrow
