/*
 * Discovers directories and files by walking the configured paths round after round.
 * PollingIteration takes the configurations without wildcards first, then those with them;
 * PollingWildcardConfigPath descends to the directories its patterns match and hands them to
 * PollingNormalConfigPath, which recurses below them. UpdateDirCache and UpdateFileCache compare
 * what the walk meets with the records of earlier rounds: a new directory goes to the event queue
 * at once, a file to the modification poller when the round's walks are over. Records leave by
 * rounds unseen or by modification age, after that hand-over.
 */
#include "file_server/polling/PollingDirFile.h"

#include <fnmatch.h>
#include <gflags/gflags.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "app_config/AppConfig.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileHandle.h"
#include "common/FileSystemUtil.h"
#include "common/ThreadName.h"
#include "file_server/ConfigManager.h"
#include "file_server/EventDispatcher.h"
#include "file_server/FileServer.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "file_server/polling/PollingEventQueue.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricRecord.h"

DEFINE_int32(dirfile_check_interval_ms, 5000, "dir file check interval, ms");
DEFINE_int32(dirfile_stat_count, 100, "sleep when dir file stat count up to");
DEFINE_int32(dirfile_stat_sleep, 30, "sleep time when dir file stat up to 1000, ms");
DEFINE_int32(polling_max_stat_count, 1000000, "max stat count in each round");
DEFINE_int32(polling_max_stat_count_per_dir, 100000, "max stat count per dir in each round");
// Crossing this raises a warning and an alarm after the walk; unlike the two limits above, it cuts
// nothing short.
DEFINE_int32(polling_max_stat_count_per_config, 100000, "max stat count per config in each round");
// The default is three hours: a directory first seen with an older modification time is recorded
// without an event.
DEFINE_int32(polling_dir_first_watch_timeout, 10800, "do not post event if modify time is up to");
DEFINE_int32(polling_file_first_watch_timeout, 10800, "do not post event if modify time is up to");
// At 10, a file handed over at second 0 is held back at second 5 and goes again at second 10,
// provided its modification is still recent.
DEFINE_int32(polling_modify_repush_interval, 10, "polling modify event repush interval, seconds");
DEFINE_int32(check_not_exist_file_dir_round, 20, "clear not exist file dir cache, round");
DEFINE_int32(delete_dir_file_round, 100, "delete not exist file dir, round");
DEFINE_int32(polling_check_timeout_interval, 600, " ");
// Exactly 500000 records do not start the clearing by polling_dir_timeout; 500001 do. The file
// limit below works the same way.
DEFINE_int32(polling_dir_upperlimit, 500000, "try to remove unchanged dir if dir count is up to");
DEFINE_int32(polling_file_upperlimit, 500000, "try to remove unchanged file if file count is up to");
DEFINE_int32(polling_dir_timeout, 43200, "remove unchanged dir if modify time is older than time");
DEFINE_int32(polling_file_timeout, 43200, "remove unchanged file if modify time is older than time");
DECLARE_int32(wildcard_max_sub_dir_count);

namespace ferrow {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Process-wide: the first time-out pass of the process always runs.
std::atomic<int64_t> sLastTimeoutCheckTime{0};

constexpr PollingThread::Names kNames{"polling discovery pause",
                                      "polling discovery resume",
                                      "polling discovery",
                                      "stop polling dir file thread failed",
                                      "PollingDirFile",
                                      "dir file polling thread done",
                                      false,
                                      "",
                                      "polling_dir"};

int64_t ModifyTimeNs(const PathStatInfo& stat) {
    int64_t sec = 0;
    int64_t nsec = 0;
    stat.GetLastWriteTime(sec, nsec);
    return sec * kNanosPerSecond + nsec;
}

// Ages in 64 bits: now and the stored nanoseconds never overflow or wrap in 2038.
bool IsOlderThan(int64_t nowSec, int64_t modifyNs, int64_t timeoutSec) {
    // Strictly older: with a time-out of 10 s, an age of exactly 10 s is kept and one nanosecond
    // more is not.
    return nowSec * kNanosPerSecond - modifyNs > timeoutSec * kNanosPerSecond;
}

const std::string& Project(const FileDiscoveryConfig& config) {
    return config.second->GetProjectName();
}

const std::string& Logstore(const FileDiscoveryConfig& config) {
    return config.second->GetLogstoreName();
}

void SendConfigAlarm(AlarmType type, const std::string& message, const FileDiscoveryConfig& config) {
    const CollectionPipelineContext& ctx = *config.second;
    AlarmManager::GetInstance()->SendAlarm(
        type, message, ctx.GetRegion(), ctx.GetProjectName(), ctx.GetConfigName(), ctx.GetLogstoreName());
}

// The warning and alarm of a directory scan cut short by a stat limit.
void ReportDirStatLimit(const char* what,
                        int32_t entryCount,
                        const std::string& path,
                        int32_t statCount,
                        const FileDiscoveryConfig& config) {
    LOG_WARNING(sLogger, (what, entryCount)(path.c_str(), statCount)(Project(config).c_str(), Logstore(config)));
    SendConfigAlarm(STAT_LIMIT_ALARM,
                    std::string(what) + ", now count:" + std::to_string(entryCount) + " total count:"
                        + std::to_string(statCount) + " path: " + path + " project:" + Project(config)
                        + " logstore:" + Logstore(config),
                    config);
}

} // namespace

namespace {

// The (directory, name) a file record is kept under: the parts SplitPath gives of the
// joined path, computed only when the directory is not already that part.
PollingFileName FileKey(const std::string& dir, const std::string& name) {
    // An empty directory must not reach SplitPath, which answers two empty strings for a path
    // without a slash and would lose the name.
    if (dir.empty()) {
        return {std::string(), name};
    }
    // One file must have one key however its directory is spelled: /var/log/ with a.log is kept
    // under /var/log, while the root stays "/".
    if (dir.back() == '/') {
        return SplitPath(PathJoin(dir, name));
    }
    return {dir, name};
}

} // namespace

// Cuts at the last slash: /data/a.log gives /data and a.log, /a.log gives / and a.log, and a path
// ending in a slash gives an empty name.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
    const size_t pos = path.rfind('/');
    if (pos == std::string::npos) {
        return {};
    }
    // A file right below the root keeps the root as its directory, so a hand-over of
    // it names a directory the modification poller really watches.
    return {pos == 0 ? std::string("/") : path.substr(0, pos), path.substr(pos + 1)};
}

PollingDirFile* PollingDirFile::GetInstance() {
    // The static holds a plain pointer, so no destructor runs at process exit; C++ lets one thread
    // run the initializer while others wait for it.
    static PollingDirFile* sInstance = [] {
        auto* poller = new PollingDirFile(
            *PollingEventQueue::GetInstance(), *PollingModify::GetInstance(), *ConfigManager::GetInstance());
        // The dispatcher is looked up when coverage is asked for, so building this poller does not
        // itself touch it.
        poller->SetInotifyCoverage(
            [](const std::string& dir) { return EventDispatcher::GetInstance()->InotifyCoverageStart(dir); });
        return poller;
    }();
    return sInstance;
}

// A null record stands for the file server's own metrics record; FileServer is asked for it only
// in that case.
PollingDirFile::PollingDirFile(PollingEventQueue& queue,
                               PollingModify& modify,
                               ConfigManager& configs,
                               MetricsRecordRef* record)
    : PollingThread(kNames),
      mQueue(queue),
      mModify(modify),
      mConfigs(configs),
      mMetricsRecord(record != nullptr ? record : &FileServer::GetInstance()->GetMetricsRecordRef()) {
}

void PollingDirFile::ResetTimeoutCheckTimeForTest() {
    sLastTimeoutCheckTime.store(0);
}

int64_t PollingDirFile::IntervalMs() const {
    return FLAGS_dirfile_check_interval_ms;
}

// Clearing sets mCurrentRound back to 0, so the next iteration is round 1, which records what
// exists without reporting it as new.
void PollingDirFile::OnStart() {
    ClearCache();
    mPollingDirCacheSizeGauge = mMetricsRecord->CreateIntGauge("polling_dir_cache_size");
    mPollingFileCacheSizeGauge = mMetricsRecord->CreateIntGauge("polling_file_cache_size");
}

// mFileCacheSize must go to zero together with the map, because inserts and erasures only adjust
// it. mPathStates is left alone, so a restart does not repeat a warning already given for a path.
void PollingDirFile::ClearCache() {
    mDirCacheMap.clear();
    mFileCacheMap.clear();
    mFileCacheSize = 0;
    mFilesAdded = false;
    mNewFileVec.clear();
    mStatCount = 0;
    mCurrentRound = 0;
}

const DirFileCache* PollingDirFile::FindDirForTest(const std::string& path) const {
    auto it = mDirCacheMap.find(path);
    return it == mDirCacheMap.end() ? nullptr : &it->second;
}

const DirFileCache* PollingDirFile::FindFileForTest(const std::string& path) const {
    // A bare name is looked up under the empty directory, where FileKey puts it.
    const PollingFileName key = path.find('/') == std::string::npos ? PollingFileName{std::string(), path} : SplitPath(path);
    const auto dir = mFileCacheMap.find(key.first);
    return dir == mFileCacheMap.end() ? nullptr : dir->second.Find(key.second);
}

// Runs one round. The stat budget is shared by the whole round, so once earlier configurations
// have used it up the later ones are left out until another round.
void PollingDirFile::PollingIteration() {
    LOG_DEBUG(sLogger, ("start dir file polling, mCurrentRound", mCurrentRound));
    PollingIterationScope scope(*this);
    mNewFileVec.clear();
    mStatCount = 0;
    ++mCurrentRound;

    std::vector<FileDiscoveryConfig> normal;
    std::vector<FileDiscoveryConfig> wildcard;
    const FileDiscoveryConfigMap registry = FileServer::GetInstance()->GetAllFileDiscoveryConfigs();
    for (const auto& [name, config] : registry) {
        (config.first->GetWildcardPrefixes().empty() ? normal : wildcard).push_back(config);
    }
    // The order matters beyond the budget: the first configuration to record a directory or file
    // fixes its mBeyondPreservedDepth, and later ones leave that mark as it is.
    std::sort(normal.begin(), normal.end(), FileDiscoveryOptions::CompareByDepth);

    SetIntGauge(HarvaneMonitor::GetInstance()->GetPipelineConfigTotalGauge(), registry.size());
    {
        // The gauges show the sizes before this round's walks add anything.
        std::lock_guard<SpinLock> lock(mCacheLock);
        SetIntGauge(mPollingDirCacheSizeGauge, mDirCacheMap.size());
        SetIntGauge(mPollingFileCacheSizeGauge, mFileCacheSize);
    }

    // A cut walk leaves the count one above the limit: with 1000000, entry 1000001 makes this
    // false and the loops below end. A count of exactly 1000000 still lets the next configuration
    // start.
    auto mayGoOn = [this] { return mStatCount <= FLAGS_polling_max_stat_count && ShouldGoOn(); };
    // Configurations gone since the last iteration leave their states.
    for (auto it = mPathStates.begin(); it != mPathStates.end();) {
        // The registry's keys and the configuration names used as keys in NotePathState have to be
        // the same strings: a state missing from the registry is erased here, and its warning
        // would then come back every round.
        it = registry.count(it->first) == 0 ? mPathStates.erase(it) : std::next(it);
    }
    for (const FileDiscoveryConfig& config : normal) {
        if (!mayGoOn()) {
            break;
        }
        const FileDiscoveryOptions& opts = *config.first;
        // Cleared for each configuration, since two of them may want different files of one
        // directory. The container directories of one configuration share the set, so a directory
        // reached from two of them is walked once.
        mWalkedDirs.clear();
        mConfigFoundFile = false;
        mConfigWalkCut = false;
        auto pollBase = [&](const std::string& base, const char* statError, const char* missing, bool container) {
            PathStatInfo stat;
            if (!PathStatInfo::Stat(base, stat)) {
                LOG_DEBUG(sLogger, (statError, base)(Project(config).c_str(), Logstore(config)));
                // Path states are kept for configurations with a fixed base path; a missing
                // container directory changes none.
                if (!container) {
                    NotePathState(config, PathState::kBaseMissing);
                }
                return;
            }
            const int32_t before = mStatCount;
            // The base is passed as the directory with an empty name at depth 0, so its own path
            // is polled and subdirectories count from 1.
            if (!PollingNormalConfigPath(config, base, std::string(), stat, 0)) {
                LOG_DEBUG(sLogger, (missing, base)(Project(config).c_str(), Logstore(config)));
            }
            CheckConfigPollingStatCount(before, config, container);
            // A walk cut short by a limit or a stop tells nothing.
            if (!container && mayGoOn()) {
                NotePathState(config, mConfigFoundFile ? PathState::kMatches : PathState::kNoFile);
            }
        };
        if (opts.IsContainerDiscoveryEnabled()) {
            // With container discovery on but no container info, nothing is polled, not even the
            // base path.
            if (opts.GetContainerInfo() != nullptr) {
                for (const ContainerInfo& info : *opts.GetContainerInfo()) {
                    pollBase(info.mContainerBaseDir,
                             "get docker base dir info error: ",
                             "docker logPath in config not exist",
                             true);
                }
            }
        } else {
            pollBase(opts.GetBasePath(), "get base dir info error: ", "logPath in config not exist", false);
        }
    }
    for (const FileDiscoveryConfig& config : wildcard) {
        if (!mayGoOn()) {
            break;
        }
        const FileDiscoveryOptions& opts = *config.first;
        mWalkedDirs.clear();
        if (opts.IsContainerDiscoveryEnabled()) {
            if (opts.GetContainerInfo() != nullptr) {
                for (const ContainerInfo& info : *opts.GetContainerInfo()) {
                    const int32_t before = mStatCount;
                    if (!PollingWildcardConfigPath(config, info.mContainerBaseDir, 0)) {
                        LOG_DEBUG(sLogger,
                                  ("can not find matched path in config, Wildcard begin logPath ",
                                   info.mContainerBaseDir)(Project(config).c_str(), Logstore(config)));
                    }
                    CheckConfigPollingStatCount(before, config, true);
                }
            }
        } else {
            const int32_t before = mStatCount;
            mConfigFoundFile = false;
            mConfigWalkCut = false;
            // Index 0 exists because only configurations with a non-empty prefix list were sorted
            // into this vector.
            const bool found = PollingWildcardConfigPath(config, opts.GetWildcardPrefixes()[0], 0);
            if (!found) {
                LOG_DEBUG(sLogger,
                          ("can not find matched path in config, Wildcard begin logPath",
                           opts.GetBasePath())(Project(config).c_str(), Logstore(config)));
            }
            CheckConfigPollingStatCount(before, config, false);
            if (mayGoOn()) {
                // A directory that fits the patterns but holds no matching file gives kNoFile;
                // kBaseMissing is for a walk that found no directory to enter.
                NotePathState(config,
                              mConfigFoundFile ? PathState::kMatches
                                  : found      ? PathState::kNoFile
                                               : PathState::kBaseMissing);
            }
        }
    }

    if (std::exchange(mFilesAdded, false)) {
        // Records are made with room reserved ahead; a round that found thousands of
        // files gives it back.
        for (auto& [dir, files] : mFileCacheMap) {
            files.ShrinkToFit();
        }
    }
    // Handed over with its buffer: a round that found thousands of files keeps no room
    // for them until the next one.
    mModify.AddNewFile(std::exchange(mNewFileVec, {}));
    const int32_t round = FLAGS_check_not_exist_file_dir_round;
    // At the default this runs in rounds 20, 40, 60 and so on. Zero or a negative value turns it
    // off, which also keeps the modulo from dividing by zero.
    if (round > 0 && mCurrentRound % static_cast<uint64_t>(round) == 0) {
        ClearUnavailableFileAndDir();
    }
    // Comes after AddNewFile, so a file both found and aged out in one round is handed over first
    // and reported as dropped second.
    ClearTimeoutFileAndDirCache();
}

// Speaks only when the state changes, so a path that stays empty gives one warning and not one a
// round. From kUnknown to kNoFile it warns, from kNoFile to kBaseMissing it warns again with the
// other reason, and a later kMatches is logged; a path that matches from the start stays silent.
void PollingDirFile::NotePathState(const FileDiscoveryConfig& config, PathState state) {
    // Only a whole walk tells that nothing matched.
    if (mConfigWalkCut && state != PathState::kMatches) {
        return;
    }
    const CollectionPipelineContext& ctx = *config.second;
    const FileDiscoveryOptions& opts = *config.first;
    const std::string path = PathJoin(opts.GetBasePath(), opts.GetFilePattern());
    // A configuration changed to another path starts afresh.
    auto [entry, added] = mPathStates.try_emplace(ctx.GetConfigName(), path, PathState::kUnknown);
    if (entry->second.first != path) {
        entry->second = {path, PathState::kUnknown};
    }
    PathState& said = entry->second.second;
    if (said == state) {
        return;
    }
    const bool warnedBefore = said == PathState::kBaseMissing || said == PathState::kNoFile;
    said = state;
    if (state == PathState::kMatches) {
        if (warnedBefore) {
            LOG_INFO(sLogger, ("file input path matches files again", path)("config", ctx.GetConfigName()));
        }
        return;
    }
    const std::string reason = state == PathState::kBaseMissing
        ? "its base directory " + opts.GetBasePath() + " does not exist"
        : std::string("no file matches it");
    LOG_WARNING(sLogger,
                ("file input path matches nothing", path)("reason", reason)("config", ctx.GetConfigName())(
                    "project", ctx.GetProjectName())("logstore", ctx.GetLogstoreName())(
                    "action", "read its files once they appear"));
    SendConfigAlarm(CATEGORY_CONFIG_ALARM, "file input path matches nothing: " + path + ": " + reason, config);
}

// Counts directory entries, including those later skipped without a stat. The pauses spread the
// load: at the defaults, 1000 entries cost ten sleeps of 30 ms, 300 ms together. A count flag of
// zero or less means no pauses.
void PollingDirFile::CountStat() {
    ++mStatCount;
    const int32_t every = FLAGS_dirfile_stat_count;
    if (every > 0 && mStatCount % every == 0) {
        FileServerSleepMs(FLAGS_dirfile_stat_sleep);
    }
}

// Walks one directory and, depth first, those below it. False means it was not walked: too deep,
// too old, blacklisted, already walked or gone. True also covers a directory that exists but
// cannot be opened and a walk cut short, which is why cuts are told through mConfigWalkCut
// instead.
bool PollingDirFile::PollingNormalConfigPath(const FileDiscoveryConfig& config,
                                             const std::string& dir,
                                             const std::string& name,
                                             const PathStatInfo& stat,
                                             int32_t depth) {
    const FileDiscoveryOptions& opts = *config.first;
    // The base has depth 0, so a maximum of 0 reads the base directory alone; a negative maximum
    // sets no limit.
    if (opts.GetMaxDirSearchDepth() >= 0 && depth > opts.GetMaxDirSearchDepth()) {
        return false;
    }
    // With a preserved depth of 1, levels 0 and 1 are walked whatever their age, while level 2
    // needs a modification within FLAGS_timeout_interval. A directory's time moves when entries
    // are added, removed or renamed, not when a file in it grows.
    const bool beyond = opts.GetPreservedDirDepth() >= 0 && depth > opts.GetPreservedDirDepth();
    if (beyond) {
        const int64_t now = FileServerNowSec();
        const int64_t writeTime = stat.GetMtime();
        LOG_DEBUG(sLogger, ("PollingNormalConfigPath", dir + "/" + name)("curTime", now)("writeTime", writeTime));
        if (now - writeTime > FLAGS_timeout_interval) {
            return false;
        }
    }
    const std::string path = name.empty() ? dir : PathJoin(dir, name);
    // Depth, age and blacklist are tested before the directory is marked as walked: one refused as
    // too deep through a link can still be walked when a shorter path leads to it.
    if (AppConfig::GetInstance()->IsHostPathMatchBlacklist(path)) {
        LOG_INFO(sLogger, ("ignore path matching host path blacklist", path));
        return false;
    }
    // A directory is walked once per configuration, however many links lead to it: a
    // loop of links ends at its first repeat.
    if (!mWalkedDirs.insert(stat.GetDevInode()).second) {
        LOG_DEBUG(sLogger, ("dir already walked under another path", path));
        return false;
    }
    bool isNew = false;
    // Recorded before it is opened, so a directory that cannot be read still counts as seen and is
    // not reported as deleted later.
    UpdateDirCache(path, stat, beyond, isNew);
    if (isNew) {
        // UpdateDirCache has released mCacheLock by now, so the queue is not entered with the spin
        // lock held.
        mQueue.PushEvent(new Event(dir, name, EVENT_CREATE | EVENT_ISDIR, -1));
    }

    DirReader reader(path);
    if (!reader.Open()) {
        // Saved at once, since logging and building strings may change errno.
        const int err = errno;
        // The directory was there for its stat, so it vanished in between; that is ordinary and
        // raises no alarm.
        if (err == ENOENT) {
            LOG_DEBUG(sLogger, ("Open dir error, ENOENT, dir", path));
            return false;
        }
        SendConfigAlarm(LOGDIR_PERMISSION_ALARM,
                        "Failed to open dir : " + path + ";\terrno : " + std::to_string(err),
                        config);
        LOG_ERROR(sLogger, ("Open dir error", path)("error", strerror(err)));
        return true;
    }

    // inotify reports every change to the files of a covered directory: handing them to
    // the modification poller would only cost a stat each second (links still point
    // elsewhere).
    const bool covered = IsCoveredByInotify(path);
    int32_t entryCount = 0;
    std::string entryPath;
    // Asked before each entry, so a stop does not wait until a large directory has been read to
    // its end.
    while (ShouldGoOn()) {
        DirReaderEntry entry = reader.ReadNext(false);
        if (entry.name.empty()) {
            break;
        }
        CountStat();
        // The entry that passes the limit is not handled. The walks of the parent directories meet
        // the same test at their next entry, so the whole recursion unwinds.
        if (mStatCount > FLAGS_polling_max_stat_count) {
            ReportDirStatLimit("total dir's polling stat count is exceeded", entryCount, path, mStatCount, config);
            mConfigWalkCut = true;
            break;
        }
        // This count belongs to one directory: with 100000, entry 100001 ends its loop, but the
        // parent goes on with its next entry.
        if (++entryCount > FLAGS_polling_max_stat_count_per_dir) {
            ReportDirStatLimit("this dir's polling stat count is exceeded", entryCount, path, mStatCount, config);
            mConfigWalkCut = true;
            break;
        }
        // Until the walk has seen one file of the configuration: a name's test, no stat.
        if (!mConfigFoundFile && entry.type != DirEntryType::Dir && opts.IsMatch(path, entry.name)) {
            mConfigFoundFile = true;
        }
        // The name test above has to come before this skip, or a configuration whose files all lie
        // in covered directories would be warned about as matching nothing. Files skipped here are
        // not marked as seen, so records they had from before the coverage run out in
        // ClearUnavailableFileAndDir.
        if (covered && !entry.isSymbolicLink && entry.type == DirEntryType::RegFile) {
            continue;
        }
        entryPath = PathJoin(path, entry.name);
        bool linked = false;
        if (entry.isSymbolicLink) {
            linked = true;
        } else if (entry.type == DirEntryType::Dir) {
            if (opts.IsDirectoryInBlacklist(entryPath)) {
                continue;
            }
        } else if (entry.type == DirEntryType::RegFile) {
            // Asked before the stat, so a file without a matching configuration costs none.
            if (mConfigs.FindBestMatch(path, entry.name).first == nullptr) {
                continue;
            }
        } else {
            LOG_DEBUG(sLogger, ("should ignore, other type file", entryPath));
            continue;
        }
        PathStatInfo entryStat;
        if (!PathStatInfo::Stat(entryPath, entryStat)) {
            LOG_DEBUG(sLogger, ("get file info error", entryPath)("errno", errno));
            continue;
        }
        // Plain directories met the blacklist above, before their stat. For a link it is known
        // only here that the target is a directory, so its test waits until now.
        if (entryStat.IsDir() && !(linked && opts.IsDirectoryInBlacklist(entryPath))) {
            // A link back into the tree: its target is walked under its own path.
            if (linked && !EventDispatcher::PathInTreeWithoutLinks(opts, entryPath).empty()) {
                continue;
            }
            PollingNormalConfigPath(config, path, entry.name, entryStat, depth + 1);
        } else if (entryStat.IsRegFile()) {
            // Collected here and handed over in one call at the end of the round.
            if (UpdateFileCache(path, entry.name, entryStat, linked, beyond)) {
                LOG_DEBUG(sLogger, ("add to modify event", entryPath)("round", mCurrentRound));
                mNewFileVec.emplace_back(path, entry.name);
            }
        } else {
            LOG_DEBUG(sLogger, ("other type file is linked by a symbolic link, should ignore", entryPath));
        }
    }
    return true;
}

bool PollingDirFile::PollingWildcardConfigPath(const FileDiscoveryConfig& config,
                                               const std::string& dir,
                                               size_t level) {
    if (AppConfig::GetInstance()->IsHostPathMatchBlacklist(dir)) {
        LOG_INFO(sLogger, ("ignore path matching host path blacklist", dir));
        return false;
    }
    const FileDiscoveryOptions& opts = *config.first;
    const std::vector<std::string>& prefixes = opts.GetWildcardPrefixes();
    const std::vector<std::string>& names = opts.GetWildcardLevelNames();
    const int64_t n = static_cast<int64_t>(prefixes.size());
    const int64_t l = static_cast<int64_t>(level);
    if (l - n > opts.GetMaxDirSearchDepth()) {
        return false;
    }
    // The last level is the one whose next prefix ends the list: with three prefixes, level 0 is
    // not last, level 1 is, and level 2 is refused. The check below keeps names[level] and
    // prefixes[level + 1] within their vectors, and refuses a list of a single prefix.
    const bool last = !(l + 1 < n - 1);
    if ((last && l + 2 != n) || level >= names.size()) {
        LOG_ERROR(sLogger, ("PollingWildcardConfigPath error: ", dir)(Project(config).c_str(), Logstore(config)));
        return false;
    }

    // A level with a fixed name needs one stat instead of a read of the whole directory. The
    // answer is true even if that name is missing, so the path is then reported as having no file
    // rather than no base.
    if (!names[level].empty()) {
        const std::string sub = PathJoin(dir, names[level]);
        PathStatInfo stat;
        if (PathStatInfo::Stat(sub, stat)) {
            if (stat.IsDir()) {
                if (last) {
                    PollingNormalConfigPath(config, sub, std::string(), stat, 0);
                } else {
                    PollingWildcardConfigPath(config, sub, level + 1);
                }
            }
        } else {
            LOG_DEBUG(sLogger,
                      ("get wildcard dir info error: ", opts.GetBasePath())("stat path", sub)(Project(config).c_str(),
                                                                                              Logstore(config))(
                          "error", strerror(errno)));
        }
        return true;
    }

    DirReader reader(dir);
    if (!reader.Open()) {
        const int err = errno;
        if (err == ENOENT) {
            LOG_DEBUG(sLogger, ("Open dir fail, ENOENT, dir", dir));
            return false;
        }
        SendConfigAlarm(LOGDIR_PERMISSION_ALARM, "Failed to open dir : " + dir + ";\terrno : " + std::to_string(err), config);
        LOG_WARNING(sLogger, ("Open dir fail", dir)("errno", err));
        return true;
    }

    const std::string& current = prefixes[level];
    const std::string& next = prefixes[level + 1];
    // The part of the next prefix after the separator is the pattern: /data has 5 characters, so 6
    // are skipped and /data/app* leaves app*. The root "/" already ends in the separator, so there
    // 1 is skipped, not 2.
    size_t skip = current.size() + 1;
    if (skip == 2) {
        skip = 1;
    }
    // With root collection on, a separator is skipped only where the next prefix really has one at
    // that position; "/" followed by "/app*" again leaves app*.
    if (FLAGS_enable_root_path_collection) {
        skip = current.size() + (next.size() > current.size() && next[current.size()] == '/' ? 1 : 0);
    }
    // A next prefix that is not longer gives an empty pattern, which matches no entry.
    const std::string pattern = next.size() > skip ? next.substr(skip) : std::string();

    bool result = false;
    int32_t dirCount = 0;
    std::string entryPath;
    while (ShouldGoOn()) {
        DirReaderEntry entry = reader.ReadNext(false);
        if (entry.name.empty()) {
            break;
        }
        // Counts subdirectories, whether they match or not, and is tested before the entry's kind
        // is known: at a limit of 100, whatever entry follows the hundredth directory ends the
        // loop.
        if (dirCount >= FLAGS_wildcard_max_sub_dir_count) {
            mConfigWalkCut = true;
            LOG_WARNING(sLogger,
                        ("too many sub directoried for path", dir)("dirCount", dirCount)("basePath", opts.GetBasePath()));
            SendConfigAlarm(STAT_LIMIT_ALARM,
                            "too many sub directoried for path:" + dir + " dirCount: " + std::to_string(dirCount)
                                + " basePath" + opts.GetBasePath(),
                            config);
            break;
        }
        CountStat();
        if (mStatCount > FLAGS_polling_max_stat_count) {
            mConfigWalkCut = true;
            LOG_WARNING(sLogger,
                        ("total dir's polling stat count is exceeded", "")(dir.c_str(), mStatCount)(Project(config).c_str(),
                                                                                          Logstore(config)));
            SendConfigAlarm(STAT_LIMIT_ALARM,
                            "total dir's polling stat count is exceeded, total count:" + std::to_string(mStatCount)
                                + " path: " + dir + " project:" + Project(config) + " logstore:" + Logstore(config),
                            config);
            break;
        }
        entryPath = PathJoin(dir, entry.name);
        PathStatInfo stat;
        if (!PathStatInfo::Stat(entryPath, stat)) {
            LOG_WARNING(sLogger, ("get file info fail", entryPath)("errno", errno));
            continue;
        }
        if (!stat.IsDir()) {
            continue;
        }
        ++dirCount;
        // Without FNM_PERIOD a leading dot is nothing special, so * also matches hidden
        // directories.
        if (fnmatch(pattern.c_str(), entry.name.c_str(), FNM_PATHNAME) == 0) {
            if (last) {
                PollingNormalConfigPath(config, entryPath, std::string(), stat, 0);
                // Set for the match itself, whatever the normal walk answers.
                result = true;
            } else {
                // The call stands before the "||" on purpose of order: the other way round, one
                // earlier match would keep the remaining directories from being walked.
                result = PollingWildcardConfigPath(config, entryPath, level + 1) || result;
            }
        }
    }
    return result;
}

// Refreshes the record of a directory or makes one. isNew is set only for a record made after
// round 1 whose directory was modified recently, so neither a start nor an old tree floods the
// queue with create events.
void PollingDirFile::UpdateDirCache(const std::string& path, const PathStatInfo& stat, bool beyond, bool& isNew) {
    const int64_t modifyNs = ModifyTimeNs(stat);
    std::lock_guard<SpinLock> lock(mCacheLock);
    auto [it, inserted] = mDirCacheMap.try_emplace(path);
    DirFileCache& record = it->second;
    record.mLastSeenRound = mCurrentRound;
    record.mLastModifyTime = modifyNs;
    isNew = false;
    if (!inserted) {
        return;
    }
    // Set for directories without a further check, since the walk got here through a
    // configuration; ClearUnavailableFileAndDir needs it to report the deletion.
    record.mConfigMatched = true;
    record.mBeyondPreservedDepth = beyond;
    if (mCurrentRound != 1 && FileServerNowSec() - stat.GetMtime() <= FLAGS_polling_dir_first_watch_timeout) {
        record.mEventFlag = true;
        record.mLastEventTime = FileServerSteadySec();
        isNew = true;
    }
}

// Refreshes or makes the record of a file and answers whether to hand it to the modification
// poller now.
bool PollingDirFile::UpdateFileCache(const std::string& dir,
                                     const std::string& name,
                                     const PathStatInfo& stat,
                                     bool linked,
                                     bool beyond) {
    // The age is of the file's wall-clock time; the event times are the intervals' own.
    const int64_t age = FileServerNowSec() - stat.GetMtime();
    const int64_t now = FileServerSteadySec();
    // The lookup uses the key FileKey would give, but for an ordinary directory without first
    // building copies of both strings.
    auto [found, inserted] = [&] {
        if (dir.empty() || dir.back() == '/') {
            PollingFileName key = FileKey(dir, name);
            // Only the directory part is moved from, so key.second can still be read in the same
            // expression.
            return mFileCacheMap[std::move(key.first)].TryEmplace(key.second);
        }
        return mFileCacheMap[dir].TryEmplace(name);
    }();
    mFileCacheSize += inserted ? 1 : 0;
    mFilesAdded = mFilesAdded || inserted;
    DirFileCache& record = *found;
    record.mLastSeenRound = mCurrentRound;
    record.mLastModifyTime = ModifyTimeNs(stat);
    if (!inserted) {
        // A file first met in round 1 has no event flag yet, so it can go in round 2 if its
        // modification is recent. After that it goes again at intervals while it stays recent;
        // once it is too old, it waits for a new modification.
        bool handOver = false;
        if (age < FLAGS_polling_file_first_watch_timeout
            && (!record.mEventFlag || now - record.mLastEventTime >= FLAGS_polling_modify_repush_interval)) {
            record.mEventFlag = true;
            record.mLastEventTime = now;
            handOver = true;
        }
        return handOver && record.mConfigMatched;
    }
    // The walk has already matched a regular file before its stat, so only links are asked about
    // here. The answer stays in the record: a link without a configuration is not asked about
    // again while its record lives.
    const bool matched = !linked || mConfigs.FindBestMatch(dir, name).first != nullptr;
    record.mConfigMatched = matched;
    record.mBeyondPreservedDepth = beyond;
    if (mCurrentRound == 1 || age > FLAGS_polling_file_first_watch_timeout) {
        return false;
    }
    record.mEventFlag = true;
    record.mLastEventTime = now;
    return matched;
}

// Reports after the fact: the walk is over and the entries it met keep their records. With the
// default, a difference of 100000 passes and 100001 raises the alarm. For containers the count is
// that of one container directory.
void PollingDirFile::CheckConfigPollingStatCount(int32_t lastStatCount,
                                                 const FileDiscoveryConfig& config,
                                                 bool isContainer) {
    const int32_t diff = mStatCount - lastStatCount;
    if (diff <= FLAGS_polling_max_stat_count_per_config) {
        return;
    }
    const std::string message
        = std::string("The polling stat count of this ") + (isContainer ? "docker " : "") + "config has exceeded limit";
    const std::string& base = config.first->GetBasePath();
    LOG_WARNING(sLogger, (message.c_str(), diff)(base.c_str(), mStatCount)(Project(config).c_str(), Logstore(config)));
    SendConfigAlarm(STAT_LIMIT_ALARM,
                    message + ", current count: " + std::to_string(diff) + " total count:" + std::to_string(mStatCount)
                        + " path: " + base,
                    config);
}

// Removes what the walks have not met for more than delete_dir_file_round rounds. With limit 100
// and a record last seen in round 5, round 100 keeps it (95) and round 120 erases it (115).
void PollingDirFile::ClearUnavailableFileAndDir() {
    std::vector<Event*> events;
    // A negative flag is taken as 0; cast directly, it would become a huge unsigned limit and
    // nothing would be removed.
    const uint64_t limit = static_cast<uint64_t>(std::max(0, FLAGS_delete_dir_file_round));
    {
        std::lock_guard<SpinLock> lock(mCacheLock);
        for (auto it = mDirCacheMap.begin(); it != mDirCacheMap.end();) {
            if (mCurrentRound - it->second.mLastSeenRound > limit) {
                if (it->second.mConfigMatched) {
                    // Built before the erase below, because it reads the path from the record's
                    // key.
                    events.push_back(new Event(it->first, std::string(), EVENT_DELETE_SELF | EVENT_ISDIR, 0));
                }
                it = mDirCacheMap.erase(it);
            } else {
                ++it;
            }
        }
        // No list is passed, so files leave here without a delete hand-over, unlike in the
        // clearing by age.
        EraseFiles([&](const DirFileCache& record) { return mCurrentRound - record.mLastSeenRound > limit; },
                   nullptr);
    }
    // Pushed after mCacheLock is released, as the spin lock should be held briefly.
    if (!events.empty()) {
        mQueue.PushEvent(events);
    }
}

// Called with mCacheLock held. A directory that still exists gets a new record at its next walk;
// at the defaults, one dropped after 43200 s is past the 10800 s that would raise a create event.
void PollingDirFile::EraseOldDirs(int64_t nowSec, int64_t timeoutSec, bool beyondOnly) {
    std::erase_if(mDirCacheMap, [&](const auto& entry) {
        return (!beyondOnly || entry.second.mBeyondPreservedDepth)
            && IsOlderThan(nowSec, entry.second.mLastModifyTime, timeoutSec);
    });
}

// Appends to dropped rather than replacing it, so two calls in one pass can share the list. Needs
// mCacheLock like EraseOldDirs.
void PollingDirFile::EraseOldFiles(int64_t nowSec,
                                   int64_t timeoutSec,
                                   bool beyondOnly,
                                   std::vector<PollingFileName>& dropped) {
    EraseFiles(
        [&](const DirFileCache& record) {
            return (!beyondOnly || record.mBeyondPreservedDepth)
                && IsOlderThan(nowSec, record.mLastModifyTime, timeoutSec);
        },
        &dropped);
}

// Erases the files the predicate names and keeps mFileCacheSize equal to the records left. A null
// dropped means that nobody is told.
void PollingDirFile::EraseFiles(const std::function<bool(const DirFileCache&)>& old,
                                std::vector<PollingFileName>* dropped) {
    for (auto dir = mFileCacheMap.begin(); dir != mFileCacheMap.end();) {
        auto& files = dir->second;
        mFileCacheSize -= files.EraseIf([&](size_t, std::string_view name, const DirFileCache& record) {
            if (!old(record)) {
                return false;
            }
            // Both marks together mean the file was handed to the modification poller at some
            // time; others it never got from here, so their removal is not reported.
            if (dropped != nullptr && record.mConfigMatched && record.mEventFlag) {
                // The name is a view into the entry about to be erased, so it is copied first.
                dropped->emplace_back(dir->first, std::string(name));
                LOG_INFO(sLogger,
                         ("delete file cache", PathJoin(dir->first, dropped->back().second))("vec size", dropped->size()));
            }
            return true;
        });
        // A directory without files left goes too, or the outer map would grow with empty entries.
        dir = files.Empty() ? mFileCacheMap.erase(dir) : std::next(dir);
    }
}

// Drops records by the age of their modification time, at most once per interval across the
// process. Records beyond the preserved depth go first, by FLAGS_timeout_interval; the rest are
// touched only when a cache is still above its upper limit afterwards.
void PollingDirFile::ClearTimeoutFileAndDirCache() {
    const int64_t steadyNow = FileServerSteadySec();
    // Measured on the steady clock, so setting the wall clock neither delays nor repeats a pass.
    if (steadyNow - sLastTimeoutCheckTime.load() < FLAGS_polling_check_timeout_interval) {
        return;
    }
    sLastTimeoutCheckTime.store(steadyNow);
    // The caches' times are the files' modification times.
    const int64_t now = FileServerNowSec();
    std::vector<PollingFileName> dropped;
    {
        std::lock_guard<SpinLock> lock(mCacheLock);
        size_t before = mDirCacheMap.size();
        EraseOldDirs(now, FLAGS_timeout_interval, true);
        if (mDirCacheMap.size() != before) {
            LOG_INFO(sLogger, ("After clear DirCache size", mDirCacheMap.size()));
        }
        before = mFileCacheSize;
        EraseOldFiles(now, FLAGS_timeout_interval, true, dropped);
        if (mFileCacheSize != before) {
            LOG_INFO(sLogger, ("After clear FileCache size", mFileCacheSize));
        }
        // The size after the first clearing counts. Directories younger than polling_dir_timeout
        // stay, so the cache may remain above the limit.
        if (static_cast<int64_t>(mDirCacheMap.size()) > FLAGS_polling_dir_upperlimit) {
            LOG_INFO(sLogger, ("start clear dir cache", mDirCacheMap.size()));
            EraseOldDirs(now, FLAGS_polling_dir_timeout, false);
            LOG_INFO(sLogger, ("After clear DirCache size", mDirCacheMap.size()));
        }
        if (static_cast<int64_t>(mFileCacheSize) > FLAGS_polling_file_upperlimit) {
            LOG_INFO(sLogger, ("start clear file cache", mFileCacheSize));
            EraseOldFiles(now, FLAGS_polling_file_timeout, false, dropped);
            LOG_INFO(sLogger, ("After clear FileCache size", mFileCacheSize));
        }
    }
    // Told after the lock is released, with the files of both clearings in one call.
    if (!dropped.empty()) {
        mModify.AddDeleteFile(dropped);
    }
}

} // namespace ferrow
