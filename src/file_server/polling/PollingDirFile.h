// The directory and file poller: about once per dirfile_check_interval_ms it walks the
// directories of every registered file discovery configuration (wildcard paths
// included), reports each new directory as a CREATE|ISDIR event, hands new and
// recently modified files to the modification poller, and keeps one record per
// directory and per candidate file seen. Its two clean-up passes drop records that
// vanished or went stale and report vanished directories as DELETE_SELF|ISDIR.
//
// Threads: the caches are used on the poller's thread, or by others only while it is
// held or before it runs (ClearCache). Events and hand-overs leave through the polling
// event queue and the modification poller's queues.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/DevInode.h"
#include "common/SpinLock.h"
#include "file_server/FileDiscoveryOptions.h"
#include "file_server/FileNameTable.h"
#include "file_server/polling/PollingModify.h"
#include "file_server/polling/PollingThread.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

class ConfigManager;
class MetricsRecordRef;
class PathStatInfo;
class PollingEventQueue;

// What the poller remembers of one directory or file.
struct DirFileCache {
    // An event was made for the directory, or the file was handed over, at least once.
    bool mEventFlag = false;
    // Always true for directories; for a linked file, whether a configuration matches.
    bool mConfigMatched = false;
    // Found below its configuration's preserved depth: subject to timeout_interval.
    bool mBeyondPreservedDepth = false;
    // Seconds since the epoch of that last event or hand-over.
    int64_t mLastEventTime = 0;
    uint64_t mLastSeenRound = 0;
    // Nanoseconds since the epoch, as of the last iteration that saw the path.
    int64_t mLastModifyTime = 0;
};

// (directory, file name) of a full path, split at its last "/": ("/", name) for a
// file right below the root, two empty parts when there is no separator.
std::pair<std::string, std::string> SplitPath(const std::string& path);

class PollingDirFile : public PollingThread {
public:
    // Over the process's event queue, modification poller and config manager; created
    // on first use, never destroyed.
    static PollingDirFile* GetInstance();

    // `record` holds the gauges (null: the file server's record).
    PollingDirFile(PollingEventQueue& queue,
                   PollingModify& modify,
                   ConfigManager& configs,
                   MetricsRecordRef* record = nullptr);

    // Forgets both caches; the next iteration is number 1 again. Only while held or
    // before the thread runs.
    void ClearCache() override;
    // One iteration; waits while the poller is held.
    void PollingIteration();

    // Tests: a record (null when none) and the cache sizes, while no iteration runs.
    const DirFileCache* FindDirForTest(const std::string& path) const;
    const DirFileCache* FindFileForTest(const std::string& path) const;
    size_t GetDirCacheSizeForTest() const { return mDirCacheMap.size(); }
    size_t GetFileCacheSizeForTest() const { return mFileCacheSize; }
    uint64_t GetCurrentRoundForTest() const { return mCurrentRound; }
    // Tests: back to the process's start, when the first time-out pass always runs.
    static void ResetTimeoutCheckTimeForTest();

private:
    void OnStart() override;
    void RunIteration() override { PollingIteration(); }
    int64_t IntervalMs() const override;

    bool PollingNormalConfigPath(const FileDiscoveryConfig& config,
                                 const std::string& dir,
                                 const std::string& name,
                                 const PathStatInfo& stat,
                                 int32_t depth);
    bool PollingWildcardConfigPath(const FileDiscoveryConfig& config, const std::string& dir, size_t level);
    // Records the directory; true in `isNew` when it makes a CREATE event.
    void UpdateDirCache(const std::string& path, const PathStatInfo& stat, bool beyond, bool& isNew);
    // True when the file is to be handed over.
    bool UpdateFileCache(const std::string& dir,
                         const std::string& name,
                         const PathStatInfo& stat,
                         bool linked,
                         bool beyond);
    void CheckConfigPollingStatCount(int32_t lastStatCount, const FileDiscoveryConfig& config, bool isContainer);
    // What a whole walk of a configuration's path found; a change to a base directory
    // that is missing or to no matching file is a warning and an alarm naming the path.
    enum class PathState { kUnknown, kMatches, kBaseMissing, kNoFile };
    void NotePathState(const FileDiscoveryConfig& config, PathState state);
    // One more entry read; pauses after every dirfile_stat_count of them.
    void CountStat();
    void ClearUnavailableFileAndDir();
    void ClearTimeoutFileAndDirCache();
    // Drops file records older than `timeoutSec` (only those beyond the preserved depth
    // when `beyondOnly`), collecting the handed-over ones into `dropped`.
    void EraseOldFiles(int64_t nowSec, int64_t timeoutSec, bool beyondOnly, std::vector<PollingFileName>& dropped);
    void EraseOldDirs(int64_t nowSec, int64_t timeoutSec, bool beyondOnly);
    // Drops the file records `old` picks; the handed-over ones among them go into
    // `dropped` when it is given.
    void EraseFiles(const std::function<bool(const DirFileCache&)>& old, std::vector<PollingFileName>* dropped);

    PollingEventQueue& mQueue;
    PollingModify& mModify;
    ConfigManager& mConfigs;
    MetricsRecordRef* mMetricsRecord;

    SpinLock mCacheLock;
    std::unordered_map<std::string, DirFileCache> mDirCacheMap;
    // Files by directory, then by name (the directory and name of the joined path): a
    // directory of thousands of files keeps its path once, and its records in a few
    // blocks.
    std::unordered_map<std::string, FileNameTable<DirFileCache>> mFileCacheMap;
    // Files in all.
    size_t mFileCacheSize = 0;
    // Records were made this iteration: the tables give back their spare room after it.
    bool mFilesAdded = false;
    int32_t mStatCount = 0;
    std::vector<PollingFileName> mNewFileVec;
    // The directories the walk of the current configuration went through.
    std::unordered_set<DevInode, DevInodeHash> mWalkedDirs;
    // The walk of the current configuration saw a file it matches; a limit cut it short.
    bool mConfigFoundFile = false;
    bool mConfigWalkCut = false;
    // By configuration name, its path and the last state said of it.
    std::unordered_map<std::string, std::pair<std::string, PathState>> mPathStates;
    uint64_t mCurrentRound = 0;
    IntGaugePtr mPollingDirCacheSizeGauge;
    IntGaugePtr mPollingFileCacheSizeGauge;
};

} // namespace ferrow
