/*
 * Keeps the table of watched directories and produces the MODIFY events that make readers start on
 * files already present. RegisterEventHandler gives each directory a watch descriptor, from
 * inotify where possible and otherwise a negative number of its own, and UnregisterEventHandler
 * undoes it. Both rely on several maps keyed by path, descriptor and device and inode that must
 * change together. Directories beyond the preserved depth also carry an update time, which
 * PropagateTimeout refreshes and SendTimeoutEvents checks. At a start, AddCheckpointEvents
 * compares saved positions with the files on disk, which needs the directories registered first;
 * DumpCheckPoint collects positions from the handlers and writes them out.
 */
#include "file_server/EventDispatcher.h"

#include <gflags/gflags.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>

#include "app_config/AgentPaths.h"
#include "app_config/AppConfig.h"
#include "checkpoint/CheckPointManager.h"
#include "checkpoint/CheckpointManagerV2.h"
#include "checkpoint/PrimaryCheckpointStore.h"
#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/PipelineServices.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileHandle.h"
#include "common/FileSystemUtil.h"
#include "common/HashUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/FileServer.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "file_server/event/EventSink.h"
#include "file_server/event_handler/EventHandler.h"
#include "file_server/event_handler/TimeoutHandler.h"
#include "file_server/event_listener/EventListener.h"
#include "file_server/reader/HandedOverFiles.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

// Limits all registered directories, with or without an inotify watch. At the limit,
// RegisterEventHandler refuses further directories.
DEFINE_int32(max_watch_dir_count, 100 * 1000, "");
// Limits only the directories that hold a real inotify watch. Past it a directory is still
// registered, with a negative descriptor.
DEFINE_int32(default_max_inotify_watch_num, 3000, "the max allowed inotify watch dir number");
DEFINE_int32(existed_file_active_timeout,
             120,
             "when first monitor directory, file modified in 120 seconds will be collected");
// Counts entries of the find cache that one AddCheckpointEvents run shares between its
// checkpoints. Once it is reached, a checkpoint that would need a directory search is dropped.
DEFINE_int32(checkpoint_find_max_cache_size, 100000, "");
DEFINE_int32(search_checkpoint_default_dir_depth, 0, "0 means only search current directory");

namespace ferrow {

namespace {

// The local file systems, on which every write to a file passes through this kernel and
// so reaches inotify. On a network or FUSE file system another host or process may
// write where inotify never hears of it: such directories keep their polling.
bool InotifySeesEveryChange(const std::string& dir) {
    struct statfs info {};
    // A file system that cannot be queried counts as one inotify does not fully see, which is the
    // cautious answer: the directory is then not recorded as covered.
    if (statfs(dir.c_str(), &info) != 0) {
        return false;
    }
    static constexpr uint64_t kLocal[] = {
        0xEF53,     // ext2, ext3, ext4
        0x58465342, // xfs
        0x9123683E, // btrfs
        0x01021994, // tmpfs
        0x858458F6, // ramfs
        0x794C7630, // overlayfs
        0xF2F52010, // f2fs
        0x2FC12FC1, // zfs
        0x52654973, // reiserfs
        0x3153464A, // jfs
    };
    // Where f_type is a signed 32-bit field, a value with its top bit set, such as 0x9123683E,
    // would widen to 0xFFFFFFFF9123683E and miss the table. Going through uint32_t first keeps the
    // upper half zero.
    const auto type = static_cast<uint64_t>(static_cast<uint32_t>(info.f_type));
    return std::find(std::begin(kLocal), std::end(kLocal), type) != std::end(kLocal);
}

// Caps on the directory entries AddExistedFileEvents reads. The larger one applies as soon as one
// matching configuration has a maximum search depth of 0.
constexpr int32_t kExistedFileCap = 50;
constexpr int32_t kExistedFileCapBaseOnly = 1000;
constexpr int64_t kForceExitSleepMs = 10 * 1000;

// What validating a checkpoint reads of its pipeline's first input.
struct FirstInput {
    enum Kind { kFile, kContainerStdio, kOther } kind = kOther;
    uint16_t searchDepth = 0;
    uint32_t exactlyOnce = 0;
};

// Read as the file input reads them: a concurrency that is no unsigned integer is 0, a
// depth that is missing or mistyped is the default flag, clamped to 16 bits.
FirstInput ReadFirstInput(const CollectionPipeline& pipeline) {
    // Starts as kOther with depth 0, and every early return below for a missing or malformed input
    // leaves it so. ValidateCheckpoint treats kOther like an exactly-once input, which makes it
    // search again instead of dropping a checkpoint on a stale cache entry.
    FirstInput input;
    const auto& config = pipeline.GetConfig();
    if (config == nullptr || !config->isObject() || !(*config)["inputs"].isArray() || (*config)["inputs"].empty()) {
        return input;
    }
    const Json::Value& first = (*config)["inputs"][0];
    if (!first.isObject() || !first["Type"].isString()) {
        return input;
    }
    const std::string type = first["Type"].asString();
    if (type == "input_container_stdio") {
        input.kind = FirstInput::kContainerStdio;
        return input;
    }
    if (type != "input_file") {
        return input;
    }
    input.kind = FirstInput::kFile;
    const Json::Value& exactlyOnce = first["EnableExactlyOnce"];
    input.exactlyOnce = exactlyOnce.isUInt() ? exactlyOnce.asUInt() : 0;
    const Json::Value& depth = first["MaxCheckpointDirSearchDepth"];
    // The value is widened before clamping so that neither end wraps in the 16-bit result: a
    // configured 70000 becomes 65535 and a flag of -1 becomes 0.
    const int64_t wanted = depth.isUInt() ? static_cast<int64_t>(depth.asUInt())
                                          : static_cast<int64_t>(FLAGS_search_checkpoint_default_dir_depth);
    input.searchDepth = static_cast<uint16_t>(std::clamp<int64_t>(wanted, 0, UINT16_MAX));
    return input;
}

// The fields of every checkpoint line, of those that delete and of those that keep one.
#define CHECKPOINT_FIELDS(cp) ("config", (cp).mConfigName)("log reader queue name", (cp).mFileName)
#define CHECKPOINT_DELETE_FIELDS(cp, realPath) \
    CHECKPOINT_FIELDS(cp)("real file path", realPath)("file device", (cp).mDevInode.dev)( \
        "file inode", (cp).mDevInode.inode)
#define CHECKPOINT_KEPT_FIELDS(cp) \
    CHECKPOINT_FIELDS(cp)("file device", (cp).mDevInode.dev)("file inode", (cp).mDevInode.inode)( \
        "signature", (cp).mSignatureHash)("last file position", (cp).mOffset)( \
        "is file open when dumped", (cp).mFileOpenFlag ? "true" : "false")( \
        "is container stopped when dumped", (cp).mContainerStopped ? "true" : "false")

// The event copies the device and inode from the checkpoint, so any correction of cp.mDevInode has
// to come before this call. The caller owns the returned event until it goes through PushEvents.
Event* MakeCheckpointEvent(const CheckPoint& cp, const std::string& dir, const std::string& name, int32_t wd) {
    auto* event = new Event(dir, name, EVENT_MODIFY, wd, 0, cp.mDevInode.dev, cp.mDevInode.inode);
    event->SetConfigName(cp.mConfigName);
    return event;
}

// Byte i of source + "/" + object.
unsigned char PathByte(const Event& event, size_t i) {
    const std::string& source = event.GetSource();
    if (i < source.size()) {
        return static_cast<unsigned char>(source[i]);
    }
    return i == source.size() ? '/' : static_cast<unsigned char>(event.GetObject()[i - source.size() - 1]);
}

// Longer source + "/" + object texts first, equal lengths in descending byte order,
// without building the texts.
bool ComesFirst(const Event* a, const Event* b) {
    const size_t lengthA = a->GetSource().size() + 1 + a->GetObject().size();
    const size_t lengthB = b->GetSource().size() + 1 + b->GetObject().size();
    if (lengthA != lengthB) {
        return lengthA > lengthB;
    }
    // With equal total lengths and equal sources the objects have equal lengths too, so a plain
    // string comparison gives the same order as the byte loop below.
    if (a->GetSource() == b->GetSource()) {
        return a->GetObject() > b->GetObject();
    }
    for (size_t i = 0; i < lengthA; ++i) {
        const unsigned char byteA = PathByte(*a, i);
        const unsigned char byteB = PathByte(*b, i);
        if (byteA != byteB) {
            return byteA > byteB;
        }
    }
    return false;
}

// `path` is `base` or lies below it: /a/b covers /a/b/c, not /a/bc.
bool IsAtOrBelow(const std::string& path, const std::string& base) {
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) {
        return false;
    }
    return path.size() == base.size() || path[base.size()] == '/';
}

// `dir` is `base` or one of its sub-directories at most `depth` levels down.
bool IsWithinSearchDepthOf(const std::string& dir, const std::string& base, uint16_t depth) {
    if (!IsAtOrBelow(dir, base)) {
        return false;
    }
    // Counts the slashes after the base. For base "/a", the directory "/a/b/c" leaves "/b/c" with
    // two slashes, so it passes with depth 2 and fails with depth 1; the base itself counts 0.
    return std::count(dir.begin() + static_cast<std::ptrdiff_t>(base.size()), dir.end(), '/') <= depth;
}

} // namespace

// The instance lives on the heap and is not destroyed at exit, so code running during static
// destruction can still reach it.
EventDispatcher* EventDispatcher::GetInstance() {
    static EventDispatcher* sInstance = new EventDispatcher(EventListener::GetInstance(), ConfigManager::GetInstance());
    return sInstance;
}

EventDispatcher::EventDispatcher(EventListener* listener, ConfigManager* configManager, PipelineServices* services)
    : mEventListener(listener),
      mConfigManager(configManager),
      mServices(services != nullptr ? *services : PipelineServices::Agent()),
      mCheckpointStore(CheckPointManager::Instance()) {
    mPathWdMap.max_load_factor(1.0);
    mWdDirInfoMap.max_load_factor(1.0);
    mWdUpdateTimeMap.max_load_factor(1.0);
    // Neither switched-off inotify nor a failed initialisation stops the dispatcher.
    // mListenerReady is set only in the middle branch, and without it RegisterEventHandler hands
    // out negative descriptors and adds no watches.
    if (AppConfig::GetInstance()->GetNoInotify()) {
        LOG_INFO(sLogger, ("do not use inoitfy", ""));
    } else if (mEventListener->IsReady() || mEventListener->Init()) {
        mListenerReady = true;
    } else {
        // Saved at once because building and sending the alarm may change errno before the log
        // line reads it.
        const int err = errno;
        AlarmManager::GetInstance()->SendAlarm(EPOLL_ERROR_ALARM,
                                               "faild to init inotify fd, errno:" + std::to_string(err));
        LOG_ERROR(sLogger, ("faild to init inotify fd, errno:", err));
    }
    // The listener keeps a callback that captures this object, so the destructor has to clear it
    // before the maps go away.
    mEventListener->SetPathResolver([this](int32_t wd, std::string& dir) { return GetDirPathByWd(wd, dir); });
    mTimeoutHandler = std::make_unique<TimeoutHandler>(*this);
    mConfigManager->SetEventDispatcher(this);
}

EventDispatcher::~EventDispatcher() {
    mEventListener->SetPathResolver(nullptr);
    // Frees the directory records and removes the kernel watches. The handlers the records point
    // to are not deleted here.
    for (auto& [wd, info] : mWdDirInfoMap) {
        if (wd >= 0 && mListenerReady) {
            mEventListener->RemoveWatch(wd);
        }
        delete info;
    }
}

// Registers one directory and returns whether it ends up registered with a usable handler. The
// checks run from cheap to costly: blacklist, depth, stat, existing entry, same directory under
// another path, count limit. `handler` is in-out: for a directory already registered it may come
// back as the handler in place. Failure to get an inotify watch is not a failure of the
// registration, except where ForceExit ends the process.
bool EventDispatcher::RegisterEventHandler(const std::string& path,
                                           const FileDiscoveryConfig& config,
                                           EventHandler*& handler) {
    const FileDiscoveryOptions& options = *config.first;
    const CollectionPipelineContext& ctx = *config.second;
    if (AppConfig::GetInstance()->IsHostPathMatchBlacklist(path)) {
        LOG_INFO(sLogger, ("ignore path matching host path blacklist", path));
        return false;
    }
    if (!options.IsDirWithinSearchDepth(path)) {
        LOG_DEBUG(sLogger,
                  ("path is out of maxDepth", path)("logstore", ctx.GetLogstoreName())(
                      "max depth", options.GetMaxDirSearchDepth()));
        return false;
    }
    PathStatInfo statInfo;
    if (!PathStatInfo::Stat(path, statInfo)) {
        const int err = errno;
        LOG_WARNING(sLogger, ("call stat() on path fail", path)("errno", err));
        const std::string message
            = "call stat() on path fail" + path + ", errno: " + std::to_string(err) + ", will not be monitored";
        SendAlarmFor(config, REGISTER_INOTIFY_FAIL_ALARM, message);
        LOG_DEBUG(sLogger, (message.c_str(), ""));
        return false;
    }
    if (!statInfo.IsDir()) {
        LOG_DEBUG(sLogger, ("path is not directory, will not register inotify monitor", path));
        return false;
    }
    const uint64_t inode = statInfo.GetDevInode().inode;
    if (auto found = mPathWdMap.find(path); found != mPathWdMap.end()) {
        const int32_t wd = found->second;
        // Indexing without a check relies on AddWatchEntry and RemoveWatchEntry keeping both maps
        // in step: a path in one has its descriptor in the other.
        DirInfo* info = mWdDirInfoMap[wd];
        if (info->mInode != inode) {
            LOG_INFO(sLogger, ("dir's inode was changed", path)("inode_before", info->mInode)("inode_now", inode));
        }
        if (info->mInode != inode && !AppConfig::GetInstance()->GetIgnoreDirInodeChanged()) {
            LOG_INFO(sLogger,
                     ("dir's inode was changed, unregister this path recursively",
                      path)("inode_before", info->mInode)("inode_now", inode));
            // Another directory now has this name, so everything registered at or below it is
            // stale. Control then falls through to a fresh registration; `found` and `info` must
            // not be used after this call, because their entries may be gone.
            UnregisterAllDir(path);
        } else if (handler == mConfigManager->GetSharedHandler()) {
            LOG_DEBUG(sLogger,
                      ("ignore replace handler",
                       "both path and inode of dir is registered, handler is sharedHandler")("path", path)("wd", wd));
            return true;
        } else if (info->mHandler == mConfigManager->GetSharedHandler()) {
            LOG_DEBUG(sLogger,
                      ("replace handler", "both path and inode of dir is registered, just replace EventHandler")(
                          "path", path)("wd", wd));
            // A directory held by the shared handler may be taken over by a specific one. The
            // reverse does not happen: the branch above returns before a shared handler could
            // replace anything.
            info->mHandler = handler;
            return true;
        } else {
            LOG_DEBUG(sLogger, ("still use current hander, dir", path)("inode", inode)("wd", wd));
            // Two specific handlers: the first one stays. The caller's pointer is redirected to
            // it, and the handler passed in is not stored.
            handler = info->mHandler;
            return true;
        }
    }

    // Keeps one directory from being collected twice under two names. It comes after the lookup by
    // path, so a directory already registered under this very name is not affected.
    if (const std::string other = ReachedElsewhere(path, statInfo.GetDevInode(), options); !other.empty()) {
        LOG_INFO(sLogger,
                 ("dir is collected under another path, not registered again", path)("other path", other)(
                     "config", ctx.GetConfigName()));
        return false;
    }

    if (mWatchNum >= FLAGS_max_watch_dir_count) {
        LOG_WARNING(sLogger, ("fail to monitor dir, max_watch_dir_count", FLAGS_max_watch_dir_count)("dir", path));
        SendAlarmFor(config,
                     DIR_EXCEED_LIMIT_ALARM,
                     "dir: " + path + " will not monitored, dir count should less than "
                         + std::to_string(FLAGS_max_watch_dir_count));
        return false;
    }

    int32_t wd = -1;
    // This limit only withholds the inotify watch. `wd` stays -1 and the registration continues
    // with a negative descriptor.
    if (mNotifyNum >= FLAGS_default_max_inotify_watch_num) {
        LOG_INFO(sLogger,
                 ("failed to add inotify watcher for dir", path)("max allowed inotify watchers",
                                                                 FLAGS_default_max_inotify_watch_num));
        SendAlarmFor(config, INOTIFY_DIR_NUM_LIMIT_ALARM, "failed to register inotify watcher for dir" + path);
    } else if (mListenerReady && !AppConfig::GetInstance()->IsInInotifyBlackList(path)) {
        wd = mEventListener->AddWatch(path);
        if (wd >= 0) {
            // inotify returns the same descriptor when the same inode is added through a second
            // path. The watch belongs to the directory already in the map, so this one gets a
            // negative descriptor, and neither the count nor the existing watch is touched.
            if (mWdDirInfoMap.find(wd) != mWdDirInfoMap.end()) {
                LOG_DEBUG(sLogger,
                          ("can not register inotify monitor", path)("inode", inode)("wd", wd)(
                              "reason", "there is already a dir in inotify watch list shard the same inode"));
                wd = -1;
            } else {
                ++mNotifyNum;
            }
        } else {
            // Copied before strerror and the log call, since the choice of a forced exit below
            // depends on it.
            const int err = errno;
            const std::string text = strerror(err);
            LOG_WARNING(sLogger, ("failed to register dir", path)("reason", text));
            // These two errors can mean that the inotify descriptor itself is unusable, which
            // would affect every later watch. Others, such as ENOSPC for the kernel's watch limit,
            // only cost this directory its watch.
            if (err == EINVAL || err == EBADF) {
                ForceExit(path, err, text);
            }
            std::string message = "Failed to register dir: " + path + ", reason: " + text;
            if (options.ExceedsPreservedDepth(path)) {
                message += ", project: " + ctx.GetProjectName() + ", logstore: " + ctx.GetLogstoreName();
            } else {
                message += ", no timeout";
            }
            SendAlarmFor(config, REGISTER_INOTIFY_FAIL_ALARM, message);
            wd = -1;
        }
    }
    // Only directories deeper than the preserved depth may expire. The others get no entry in
    // mWdUpdateTimeMap, so SendTimeoutEvents does not see them.
    const bool canTimeout = options.ExceedsPreservedDepth(path);
    if (wd < 0) {
        wd = TakeNonInotifyWd();
    }
    // The stat above followed a link to its target, so a separate lstat is needed to learn whether
    // the path itself is a link. The result decides whether CheckSymbolicLinks looks at this
    // directory.
    PathStatInfo linkInfo;
    const bool isSymbolicLink = PathStatInfo::Lstat(path, linkInfo) && linkInfo.IsLink();
    mBrokenLinkSet.erase(path);
    LOG_INFO(sLogger,
             ("add a new watcher for dir", path)("wd", wd)("dir inode", inode)("isSymbolicLink",
                                                                               isSymbolicLink ? "true" : "false"));
    // The record is owned by mWdDirInfoMap through a raw pointer. UnregisterEventHandler frees it,
    // or the destructor for directories still registered then.
    AddWatchEntry(wd, new DirInfo{path, inode, isSymbolicLink, handler, statInfo.GetDevInode().dev});
    ++mWatchNum;
    // Listing the directory only after the watch was added leaves no gap: a file created in
    // between shows up in the listing, through inotify, or in both.
    AddExistedFileEvents(path, wd);
    if (canTimeout) {
        // Must follow AddWatchEntry, because AddTimeoutWatch finds the descriptor through the path
        // map.
        AddTimeoutWatch(path);
        LOG_DEBUG(sLogger,
                  ("AddTimeoutWatch, source", path)("config, basepath", options.GetBasePath())(
                      "preseveDepth", options.GetPreservedDirDepth())("maxDepth", options.GetMaxDirSearchDepth()));
    }
    return true;
}

// Returns the name under which this configuration reaches `dir` without symbolic links, or an
// empty string. If base "/logs" links to "/data/logs" and "/logs/cur" links to "/data/logs/app",
// the resolved path is rewritten to "/logs/app" and returned if the options match it. For
// "/logs/app" itself the rewritten path equals `dir`, so the result is empty.
std::string EventDispatcher::PathInTreeWithoutLinks(const FileDiscoveryOptions& options, const std::string& dir) {
    // With a null buffer realpath allocates the result with malloc, hence free as the deleter. A
    // path that cannot be resolved counts as having no other name.
    const std::unique_ptr<char, decltype(&free)> resolved(realpath(dir.c_str(), nullptr), &free);
    if (resolved == nullptr || dir == resolved.get()) {
        return {};
    }
    // Seen from the base path, which may itself lie behind a link.
    std::string inTree = resolved.get();
    const std::string& base = options.GetBasePath();
    if (const std::unique_ptr<char, decltype(&free)> realBase(realpath(base.c_str(), nullptr), &free);
        realBase != nullptr && IsAtOrBelow(inTree, realBase.get())) {
        inTree = base + inTree.substr(strlen(realBase.get()));
    }
    if (inTree == dir || !options.IsMatch(inTree, "")) {
        return {};
    }
    return inTree;
}

// Tries two ways to find a second name. Resolving links finds the direct path even if it is not
// registered yet; the identity map then finds registered directories with the same device and
// inode, as with a bind mount, where there is no link to resolve. Another path counts only if this
// configuration matches it too, since otherwise its files would not be collected there for it.
std::string EventDispatcher::ReachedElsewhere(const std::string& path,
                                              const DevInode& identity,
                                              const FileDiscoveryOptions& options) const {
    std::string other = PathInTreeWithoutLinks(options, path);
    if (!other.empty()) {
        return other;
    }
    const auto [from, to] = mDirIdentities.equal_range(identity);
    for (auto it = from; it != to; ++it) {
        if (it->second != path && options.IsMatch(it->second, "")) {
            return it->second;
        }
    }
    return {};
}

// Does not return. The alarm is pushed out before the ten-second wait, and _exit then ends the
// process with status 1 without running destructors or exit handlers, so nothing still held in
// memory is saved here.
void EventDispatcher::ForceExit(const std::string& path, int err, const std::string& text) {
    LOG_ERROR(sLogger,
              ("failed to register dir", path)("errno", err)("error", text)("force exit", "wait 10 seconds."));
    AlarmManager::GetInstance()->SendAlarm(FERROW_CRASH_ALARM,
                                           "Failed to register dir:  " + path + ", errno: " + std::to_string(err)
                                               + ", error: " + text + ", force exit");
    AlarmManager::GetInstance()->ForceToSend();
    FileServerSleepMs(kForceExitSleepMs);
    _exit(1);
}

int32_t EventDispatcher::TakeNonInotifyWd() {
    // After INT_MIN the counter starts again at -1; values still in use are skipped so
    // that no registered directory loses its record.
    for (;;) {
        // The numbers run -1, -2, -3 and so on, which keeps them apart from inotify descriptors,
        // which are not negative. Testing for INT_MIN before subtracting avoids signed overflow.
        const int32_t wd = mNonInotifyWd;
        mNonInotifyWd = wd == INT_MIN ? -1 : wd - 1;
        if (mWdDirInfoMap.find(wd) == mWdDirInfoMap.end()) {
            return wd;
        }
    }
}

// Enters the directory in every table that names it, so registration has to go through here and
// removal through RemoveWatchEntry. Only mCoveredDirs is guarded by a lock, the one
// InotifyCoverageStart takes for reading.
void EventDispatcher::AddWatchEntry(int32_t wd, DirInfo* info) {
    mPathWdMap[info->mPath] = wd;
    mWdDirInfoMap[wd] = info;
    mDirIdentities.emplace(DevInode(info->mDev, info->mInode), info->mPath);
    // A directory is covered only if it has a real watch and lies on a local file system. The
    // stored second tells from when on changes are reported; anything earlier may have been
    // missed.
    if (EventListener::IsWatchValid(wd) && InotifySeesEveryChange(info->mPath)) {
        std::unique_lock<std::shared_mutex> lock(mCoveredMutex);
        mCoveredDirs[info->mPath] = FileServerSteadySec();
    }
}

// Removes the directory from the tables but does not free its record. The caller must fetch the
// pointer beforehand, as UnregisterEventHandler does.
void EventDispatcher::RemoveWatchEntry(const std::string& path, int32_t wd) {
    mPathWdMap.erase(path);
    if (auto info = mWdDirInfoMap.find(wd); info != mWdDirInfoMap.end()) {
        // The device and inode come from the record, so this lookup has to precede the erase from
        // mWdDirInfoMap. Several paths can share one identity, so only the entry with this path is
        // removed, and the loop stops because its iterator is then invalid.
        const auto [from, to] = mDirIdentities.equal_range(DevInode(info->second->mDev, info->second->mInode));
        for (auto it = from; it != to; ++it) {
            if (it->second == path) {
                mDirIdentities.erase(it);
                break;
            }
        }
        mWdDirInfoMap.erase(info);
    }
    std::unique_lock<std::shared_mutex> lock(mCoveredMutex);
    mCoveredDirs.erase(path);
}

// Gives the steady-clock second since which inotify has reported the changes in `dir`, or -1 if
// that cannot be relied on. An overflow of the event queue loses events without telling for which
// directory, so it revokes the answer for all of them.
int64_t EventDispatcher::InotifyCoverageStart(const std::string& dir) const {
    if (mEventListener->HasOverflowed()) {
        return -1;
    }
    std::shared_lock<std::shared_mutex> lock(mCoveredMutex);
    const auto found = mCoveredDirs.find(dir);
    return found == mCoveredDirs.end() ? -1 : found->second;
}

// Returns 0 if the path cannot be examined, 1 if it is registered with its present inode, and 2 if
// it is unregistered or now names another directory. CheckSymbolicLinks registers again on 2.
int EventDispatcher::IsDirRegistered(const std::string& path) {
    PathStatInfo statInfo;
    if (!PathStatInfo::Stat(path, statInfo)) {
        LOG_WARNING(sLogger, ("call stat() on path fail", path)("errno", errno));
        return 0;
    }
    auto found = mPathWdMap.find(path);
    if (found != mPathWdMap.end() && mWdDirInfoMap[found->second]->mInode == statInfo.GetDevInode().inode) {
        return 1;
    }
    return 2;
}

bool EventDispatcher::GetDirPathByWd(int32_t wd, std::string& path) const {
    auto found = mWdDirInfoMap.find(wd);
    if (found == mWdDirInfoMap.end()) {
        return false;
    }
    path = found->second->mPath;
    return true;
}

bool EventDispatcher::GetWd(const std::string& path, int32_t& wd) const {
    auto found = mPathWdMap.find(path);
    if (found == mPathWdMap.end()) {
        return false;
    }
    wd = found->second;
    return true;
}

EventHandler* EventDispatcher::FindDirHandler(const std::string& path) const {
    auto found = mPathWdMap.find(path);
    if (found == mPathWdMap.end()) {
        return nullptr;
    }
    auto info = mWdDirInfoMap.find(found->second);
    return info == mWdDirInfoMap.end() ? nullptr : info->second->mHandler;
}

int EventDispatcher::GetInotifyFd() const {
    return mListenerReady ? mEventListener->GetFd() : -1;
}

void EventDispatcher::ReadInotifyEvents(std::vector<Event*>& events) {
    mEventListener->ReadEvents(events);
}

void EventDispatcher::SetQueuedModifyCheck(std::function<void(std::span<const int64_t> keys, std::span<uint8_t> queued)> check) {
    mEventListener->SetQueuedModifyCheck(std::move(check));
}

// Removes the watch, the table entries and the record of one directory; an unknown path is
// ignored. `path` must not refer to the string inside the record, because the record is deleted
// before the final log line reads it.
void EventDispatcher::UnregisterEventHandler(const std::string& path) {
    auto found = mPathWdMap.find(path);
    if (found == mPathWdMap.end()) {
        return;
    }
    const int32_t wd = found->second;
    DirInfo* record = nullptr;
    if (auto info = mWdDirInfoMap.find(wd); info != mWdDirInfoMap.end()) {
        record = info->second;
        PathStatInfo linkInfo;
        // The link itself still exists, so its target may come back. Remembering the path lets
        // CheckSymbolicLinks register it again later.
        if (record->mIsSymbolicLink && PathStatInfo::Lstat(path, linkInfo)) {
            mBrokenLinkSet.insert(path);
        }
    }
    RemoveWatchEntry(path, wd);
    delete record;
    mWdUpdateTimeMap.erase(wd);
    // Negative descriptors have no kernel watch and were not counted in mNotifyNum, so only the
    // total count below drops for them.
    if (wd >= 0 && mListenerReady) {
        mEventListener->RemoveWatch(wd);
        --mNotifyNum;
    }
    --mWatchNum;
    LOG_INFO(sLogger, ("remove the watcher for dir", path)("wd", wd));
}

// Walks the whole path table and returns copies, so callers may unregister directories while going
// through the result. `base` itself is included, and a directory without a record is returned with
// a null handler.
std::vector<std::pair<std::string, EventHandler*>>
EventDispatcher::FindAllSubDirAndHandler(const std::string& base) const {
    LOG_DEBUG(sLogger, ("Find all sub dir", base));
    std::vector<std::pair<std::string, EventHandler*>> found;
    for (const auto& [path, wd] : mPathWdMap) {
        if (!IsAtOrBelow(path, base)) {
            continue;
        }
        auto info = mWdDirInfoMap.find(wd);
        found.emplace_back(path, info == mWdDirInfoMap.end() ? nullptr : info->second->mHandler);
    }
    return found;
}

// Sends each directory through the timeout handler, the same route SendTimeoutEvents uses for
// expired ones, instead of removing the entries directly.
void EventDispatcher::UnregisterAllDir(const std::string& base) {
    LOG_DEBUG(sLogger, ("Remove all sub dir", base));
    for (const auto& [path, handler] : FindAllSubDirAndHandler(base)) {
        Event event(path, "", 0, 0);
        mTimeoutHandler->Handle(event);
    }
}

// Tells the handlers at or below `base` that the container stopped. Nothing is unregistered here;
// the event carries the container ID so that a handler can tell which container is meant.
void EventDispatcher::StopAllDir(const std::string& base, const std::string& containerID) {
    LOG_DEBUG(sLogger, ("Stop all sub dir", base));
    for (const auto& [path, handler] : FindAllSubDirAndHandler(base)) {
        if (handler == nullptr) {
            continue;
        }
        Event event(path, "", EVENT_ISDIR | EVENT_CONTAINER_STOPPED, -1);
        event.SetContainerID(containerID);
        handler->Handle(event);
    }
}

// An entry in mWdUpdateTimeMap is what makes a directory able to expire, and this is the method
// that creates one. It returns false for a path that is not registered.
bool EventDispatcher::AddTimeoutWatch(const std::string& path) {
    auto found = mPathWdMap.find(path);
    if (found == mPathWdMap.end()) {
        return false;
    }
    mWdUpdateTimeMap[found->second] = FileServerSteadySec();
    return true;
}

// Marks a directory and its ancestors as active, so that a parent does not expire while a
// directory below it is in use. For "/logs/a/b" with base "/logs", it refreshes "/logs/a/b" and
// "/logs/a" and stops at "/logs", which has no time. The climb also ends at the first ancestor
// that is not registered.
void EventDispatcher::PropagateTimeout(const std::string& dir) {
    auto found = mPathWdMap.find(dir);
    if (found == mPathWdMap.end()) {
        AlarmManager::GetInstance()->SendAlarm(INVALID_MEMORY_ACCESS_ALARM,
                                               "PropagateTimeout access invalid key of mPathWdMap, path : " + dir);
        LOG_ERROR(sLogger, ("PropagateTimeout access invalid key of mPathWdMap, path", dir));
        return;
    }
    const int64_t now = FileServerSteadySec();
    // Only a directory that can time out has a time to refresh; adding one would let a
    // base directory time out and lose its watch.
    if (auto time = mWdUpdateTimeMap.find(found->second); time != mWdUpdateTimeMap.end()) {
        time->second = now;
    }
    std::string path = dir;
    for (;;) {
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            break;
        }
        // Cuts the last component off in place. For a top-level path such as "/a" this leaves an
        // empty string, which is not in the map, so the loop ends there.
        path.resize(slash);
        auto parent = mPathWdMap.find(path);
        if (parent == mPathWdMap.end()) {
            break;
        }
        auto time = mWdUpdateTimeMap.find(parent->second);
        if (time == mWdUpdateTimeMap.end()) {
            break;
        }
        time->second = now;
    }
}

// Gives each directory that can expire a full timeout interval from now, whatever its last
// activity was.
void EventDispatcher::RefreshAllWatchTimes() {
    const int64_t now = FileServerSteadySec();
    for (auto& [wd, time] : mWdUpdateTimeMap) {
        time = now;
    }
}

void EventDispatcher::SendTimeoutEvents() {
    const int64_t now = FileServerSteadySec();
    // The paths are collected before any is handled, since handling may unregister directories and
    // erase from the map this loop walks. The comparison is strict: a directory idle for exactly
    // the interval stays.
    std::vector<std::string> timedOut;
    for (const auto& [wd, time] : mWdUpdateTimeMap) {
        if (now - time > FLAGS_timeout_interval) {
            auto info = mWdDirInfoMap.find(wd);
            if (info != mWdDirInfoMap.end()) {
                timedOut.push_back(info->second->mPath);
            }
        }
    }
    for (const std::string& path : timedOut) {
        Event event(path, "", EVENT_DELETE_SELF, 0);
        mTimeoutHandler->Handle(event);
    }
}

// Iterates over the live map, so a handler's HandleTimeOut must not register or unregister
// directories; that could invalidate the iterator.
void EventDispatcher::CheckAllHandlersTimeout() {
    for (const auto& [wd, info] : mWdDirInfoMap) {
        if (info->mHandler != nullptr) {
            info->mHandler->HandleTimeOut();
        }
    }
}

// Stops at the first handler with unread data. Directories without a handler do not count, and
// with nothing registered the answer is true.
bool EventDispatcher::IsAllFileRead() {
    for (const auto& [wd, info] : mWdDirInfoMap) {
        if (info->mHandler != nullptr && !info->mHandler->IsAllFileRead()) {
            return false;
        }
    }
    return true;
}

// Follows links whose target vanished, came back or changed. The candidates are links remembered
// as broken and registered directories that are links. The first loop sorts them out and
// unregisters dead ones; the second registers those that lead to a directory again.
void EventDispatcher::CheckSymbolicLinks() {
    // A copy, because the loop below inserts into and erases from mBrokenLinkSet.
    std::vector<std::string> candidates(mBrokenLinkSet.begin(), mBrokenLinkSet.end());
    for (const auto& [path, wd] : mPathWdMap) {
        auto info = mWdDirInfoMap.find(wd);
        if (info == mWdDirInfoMap.end()) {
            LOG_WARNING(sLogger,
                        ("maybe something wrong, path in mPathWdMap", path)("but wd not exist in mWdDirInfoMap", wd));
            continue;
        }
        if (info->second->mIsSymbolicLink) {
            candidates.push_back(path);
        }
    }
    std::vector<std::string> kept;
    for (const std::string& path : candidates) {
        PathStatInfo linkInfo;
        PathStatInfo targetInfo;
        if (!PathStatInfo::Lstat(path, linkInfo)) {
            LOG_WARNING(sLogger, ("path not exist, remove inotify monitor", path));
            // The link itself is gone, so it is forgotten as well as unregistered. In the next
            // branch only the target is missing, and the path stays in the set to be tried again.
            mBrokenLinkSet.erase(path);
            UnregisterAllDir(path);
        } else if (!PathStatInfo::Stat(path, targetInfo)) {
            LOG_WARNING(sLogger, ("existed symbolic link invalid, remove inotify monitor", path));
            UnregisterAllDir(path);
            mBrokenLinkSet.insert(path);
        } else if (targetInfo.IsDir()) {
            mBrokenLinkSet.erase(path);
            kept.push_back(path);
        }
    }
    for (const std::string& path : kept) {
        FileDiscoveryConfig config = mConfigManager->FindBestMatch(path, "");
        // The value 2 covers both a link that was broken until now and one that points to a
        // different directory than at registration. An unchanged link gives 1 and is left alone.
        if (config.first != nullptr && IsDirRegistered(path) == 2) {
            mConfigManager->RegisterHandlersRecursively(path, config, true);
        }
    }
}

// inotify reports only changes made after the watch was added, so files already there need made-up
// MODIFY events. A file gets one if its name matches a configuration for this directory and it
// either changed recently or that configuration tails all files.
void EventDispatcher::AddExistedFileEvents(const std::string& dir, int32_t wd) {
    DirReader reader(dir);
    if (!reader.Open()) {
        // A directory that disappeared between registration and this call is ordinary and not
        // logged as an error.
        if (errno != ENOENT) {
            LOG_ERROR(sLogger, ("Open dir fail", dir)("error", strerror(errno)));
        }
        return;
    }
    std::vector<FileDiscoveryConfig> related;
    mConfigManager->FindDirMatches(dir, related);
    int32_t cap = kExistedFileCap;
    for (const FileDiscoveryConfig& config : related) {
        if (config.first->GetMaxDirSearchDepth() == 0) {
            cap = kExistedFileCapBaseOnly;
            break;
        }
    }
    const int64_t now = FileServerNowSec();
    std::vector<Event*> events;
    int32_t count = 0;
    for (DirReaderEntry entry = reader.ReadNext(false); !entry.name.empty(); entry = reader.ReadNext(false)) {
        // Counts every entry read, before the filters, so the cap limits the work spent on the
        // directory and not the number of events. With a cap of 50 the 51st entry ends the loop.
        if (++count > cap) {
            LOG_DEBUG(sLogger,
                      ("tail existed files for dir", dir)("too many files", "ignore the rest")("max file count", cap));
            break;
        }
        if (!HasValidLogSuffix(entry.name)) {
            continue;
        }
        bool matched = false;
        bool tailAll = false;
        for (const FileDiscoveryConfig& config : related) {
            if (fnmatch(config.first->GetFilePattern().c_str(), entry.name.c_str(), 0) == 0) {
                matched = true;
                // One matching configuration that tails everything is enough to skip the age test.
                // The loop therefore does not stop at the first match.
                tailAll = tailAll || config.first->IsTailingAllMatchedFiles();
            }
        }
        if (!matched) {
            continue;
        }
        PathStatInfo statInfo;
        if (!PathStatInfo::Stat(PathJoin(dir, entry.name), statInfo) || !statInfo.IsRegFile()) {
            continue;
        }
        // With the default of 120 seconds, a file modified 119 seconds ago is taken and one
        // modified exactly 120 seconds ago is not. A modification time in the future gives a
        // negative age and is taken too.
        if (tailAll || now - statInfo.GetMtime() < FLAGS_existed_file_active_timeout) {
            events.push_back(new Event(dir, entry.name, EVENT_MODIFY, wd));
        }
    }
    for (const Event* event : events) {
        LOG_INFO(sLogger,
                 ("generate MODIFY event for the recently updated existing file",
                  PathJoin(event->GetSource(), event->GetObject())));
    }
    if (events.empty()) {
        return;
    }
    PushEvents(events);
}

// Callers do not touch the events after this call. Without a sink nobody would take them over, so
// they are deleted here and the list is emptied.
void EventDispatcher::PushEvents(std::vector<Event*>& events) {
    if (mEventSink == nullptr) {
        for (Event* event : events) {
            delete event;
        }
        events.clear();
        return;
    }
    mEventSink->PushEventQueue(events);
}

// Decides whether a saved position still belongs to a file that is to be collected. It first
// checks the configuration and directory, then the file under its last known path, then a
// handed-over descriptor, and last searches for the inode. Each result that keeps the checkpoint
// adds one event; a result that drops it adds none. On the way it may correct `cp` and fill
// `cache`.
int EventDispatcher::ValidateCheckpoint(const std::shared_ptr<CheckPoint>& checkpoint,
                                        FileFindCache& cache,
                                        std::vector<Event*>& events) {
    CheckPoint& cp = *checkpoint;
    const std::shared_ptr<CollectionPipeline> pipeline
        = mServices.Pipelines().FindConfigByName(cp.mConfigName);
    if (pipeline == nullptr) {
        LOG_INFO(sLogger, ("delete checkpoint", "the corresponding config is deleted") CHECKPOINT_FIELDS(cp));
        return kCheckpointConfigRemoved;
    }
    const std::string realPath = cp.mRealFileName.empty() ? cp.mFileName : cp.mRealFileName;
    const size_t slash = cp.mFileName.rfind('/');
    // A name without a slash has no directory, and one whose only slash is the first character,
    // such as "/a.log", would give an empty directory name.
    if (slash == std::string::npos || slash == 0) {
        LOG_INFO(sLogger,
                 ("delete checkpoint", "invalid log reader queue name") CHECKPOINT_DELETE_FIELDS(cp, realPath));
        return kCheckpointInvalidName;
    }
    const std::string dir = cp.mFileName.substr(0, slash);
    const std::string name = cp.mFileName.substr(slash + 1);

    std::vector<FileDiscoveryConfig> matches;
    if (AppConfig::GetInstance()->GetAcceptMultiConfig()) {
        mConfigManager->FindAllMatch(matches, dir, name);
    } else {
        mConfigManager->FindAllMatchOrBest(matches, dir, name);
    }
    const bool stillMatches = std::any_of(matches.begin(), matches.end(), [&](const FileDiscoveryConfig& config) {
        return config.second != nullptr && config.second->GetConfigName() == cp.mConfigName;
    });
    if (!stillMatches) {
        LOG_INFO(sLogger,
                 ("delete checkpoint", "original config no more matches the file path")
                     CHECKPOINT_DELETE_FIELDS(cp, realPath));
        return kCheckpointConfigNoLongerMatches;
    }

    const FirstInput input = ReadFirstInput(*pipeline);
    // The event needs the directory's descriptor, so the directories have to be registered before
    // checkpoints are validated; a directory missing here costs the checkpoint.
    auto registered = mPathWdMap.find(dir);
    if (registered == mPathWdMap.end()) {
        LOG_INFO(sLogger, ("delete checkpoint", "file path no longer exists") CHECKPOINT_DELETE_FIELDS(cp, realPath));
        return kCheckpointDirNotRegistered;
    }
    const int32_t wd = registered->second;

    // Matters only further down, when a cached path carries the wrong signature: an exactly-once
    // checkpoint then gets a fresh search instead of being dropped.
    const bool exactlyOnce
        = (input.kind == FirstInput::kFile && input.exactlyOnce > 0) || input.kind == FirstInput::kOther;
    const DevInode current = GetFileDevInode(realPath);
    // Only the inode is compared, because the device number of the same file system can change
    // with a remount or reboot. The signature check then confirms the content, and a new device
    // number is stored before the event copies it.
    if (current.IsValid() && current.inode == cp.mDevInode.inode) {
        if (!CheckFileSignature(realPath, cp.mSignatureHash, cp.mSignatureSize)) {
            // This applies only while the file is read under its queue name. For a rotated file
            // with another real path, different content means the inode was reused, and the
            // checkpoint is dropped below.
            if (realPath == cp.mFileName) {
                // Truncated and written again in place since the checkpoint (copytruncate):
                // its lines now begin at 0, and the tail start of a file no checkpoint
                // names would skip them. An exactly-once file's stored ranges name bytes of
                // the old content, so its primary checkpoint goes and the kept entry only
                // says where to begin; the reader saw none of the new content, since it
                // stores the new head's signature as soon as it sees the cut.
                cp.mOffset = 0;
                cp.mSignatureHash = 0;
                cp.mSignatureSize = 0;
                cp.mCache.clear();
                LOG_INFO(sLogger,
                         ("generate MODIFY event for file with checkpoint", "file rewritten in place, read from its start")
                             CHECKPOINT_KEPT_FIELDS(cp));
                events.push_back(MakeCheckpointEvent(cp, dir, name, wd));
                return kCheckpointRewritten;
            }
            LOG_INFO(sLogger,
                     ("delete checkpoint", "file device & inode remains the same but signature has changed")
                         CHECKPOINT_DELETE_FIELDS(cp, realPath));
            return kCheckpointSignatureChanged;
        }
        if (current.dev != cp.mDevInode.dev) {
            cp.mDevInode.dev = current.dev;
        }
        LOG_INFO(sLogger,
                 ("generate MODIFY event for file with checkpoint", "nothing changed on the file")
                     CHECKPOINT_KEPT_FIELDS(cp));
        events.push_back(MakeCheckpointEvent(cp, dir, name, wd));
        return kCheckpointUnchanged;
    }
    // Tried before the search because a kept descriptor can reach the file even if no name leads
    // to it any more.
    if (HandedOverFiles::Instance().Claim(cp.mConfigName, cp.mDevInode, cp.mSignatureHash, cp.mSignatureSize)) {
        // No longer under its name, and its reader's descriptor was kept for the next one.
        LOG_INFO(sLogger,
                 ("generate MODIFY event for file with checkpoint", "file no longer under its name, its open file is handed over")
                     CHECKPOINT_KEPT_FIELDS(cp));
        events.push_back(MakeCheckpointEvent(cp, dir, name, wd));
        return kCheckpointHandedOver;
    }
    // A signature of size 0 (a reader never opened, as during an outage) matches any
    // file: the file is looked for by its identity like any renamed one.

    const auto renamed = [&](const std::string& newPath) {
        // Only the real path changes. The event still carries the directory and name taken from
        // mFileName, so the reader stays in the queue it was in before the rename.
        cp.mRealFileName = newPath;
        LOG_INFO(sLogger,
                 ("generate MODIFY event for file with checkpoint", "file has been renamed, but still in the same dir")
                     CHECKPOINT_KEPT_FIELDS(cp)("original real file path", realPath)("new real file path", newPath));
        events.push_back(MakeCheckpointEvent(cp, dir, name, wd));
        return kCheckpointRenamed;
    };
    const uint16_t depth = input.kind == FirstInput::kFile ? input.searchDepth : 0;
    // An earlier checkpoint's search may already have come across this file, which saves reading
    // the directory again. The cached location can lie outside this checkpoint's own search range,
    // hence the depth test before it is used.
    if (auto cached = cache.find(cp.mDevInode); cached != cache.end()) {
        const std::string candidate = cached->second.first + "/" + cached->second.second;
        if (!IsWithinSearchDepthOf(cached->second.first, dir, depth)) {
            LOG_INFO(sLogger,
                     ("delete checkpoint", "file has been moved to other dir") CHECKPOINT_DELETE_FIELDS(cp, realPath)(
                         "original real file path", realPath)("new real file path", candidate));
            return kCheckpointMovedToOtherDir;
        }
        if (CheckFileSignature(candidate, cp.mSignatureHash, cp.mSignatureSize)) {
            return renamed(candidate);
        }
        if (!exactlyOnce) {
            LOG_INFO(sLogger,
                     ("ignore check point, file signature has changed", cp.mFileName)("old real path", realPath)(
                         "inode", cp.mDevInode.inode) CHECKPOINT_FIELDS(cp));
            return kCheckpointSignatureChanged;
        }
        LOG_INFO(sLogger,
                 ("exactly once checkpoint", "delete cache and retry search")("old real path", realPath)(
                     "inode", cp.mDevInode.inode) CHECKPOINT_FIELDS(cp));
        // Drops the stale entry so that the search below has to find the file on disk. `cached` is
        // invalid from here on.
        cache.erase(cached);
    }

    // The flag is raised to at least 0 before the cast, since a negative value would turn into a
    // huge limit. At 0 every search is refused.
    if (cache.size() >= static_cast<size_t>(std::max(FLAGS_checkpoint_find_max_cache_size, 0))) {
        LOG_WARNING(sLogger,
                    ("delete checkpoint", "cannot find the file because of full find cache")
                        CHECKPOINT_DELETE_FIELDS(cp, realPath));
        const CollectionPipelineContext& ctx = pipeline->GetContext();
        AlarmManager::GetInstance()->SendAlarm(CHECKPOINT_ALARM,
                                               "cannot find the file because of full find cache, delete the "
                                               "checkpoint, log reader queue name: "
                                                   + cp.mFileName + ", real file path: " + realPath,
                                               ctx.GetRegion(),
                                               ctx.GetProjectName(),
                                               cp.mConfigName,
                                               ctx.GetLogstoreName());
        return kCheckpointFindCacheFull;
    }
    const std::optional<std::string> found = SearchFilePathByDevInodeInDirectory(dir, depth, cp.mDevInode, &cache);
    if (!found) {
        LOG_INFO(sLogger, ("delete checkpoint", "cannot find the file any more") CHECKPOINT_DELETE_FIELDS(cp, realPath));
        return kCheckpointFileNotFound;
    }
    // An inode can be reused by another file after a deletion, so a match by device and inode
    // still has to pass the signature check.
    if (CheckFileSignature(*found, cp.mSignatureHash, cp.mSignatureSize)) {
        return renamed(*found);
    }
    LOG_INFO(sLogger,
             ("delete checkpoint", "file has been renamed but signature has changed") CHECKPOINT_DELETE_FIELDS(
                 cp, realPath)("original real file path", realPath)("new real file path", *found));
    return kCheckpointSignatureChanged;
}

// Validates the file checkpoints and then the exactly-once ones, and queues one sorted batch of
// events for all that survive. Both passes share the find cache, the event list and the open
// claims on handed-over files, so claims begin before the first pass and unclaimed descriptors are
// closed only after the second.
void EventDispatcher::AddCheckpointEvents() {
    CheckPointManager* store = CheckPointManager::Instance();
    // A reference to the store's own map: erasing an entry in the loop below removes the
    // checkpoint from the store.
    CheckPointManager::CheckPointMap& checkpoints = store->GetAllFileCheckPoint();
    LOG_INFO(sLogger, ("start to verify existed checkpoints, total checkpoint count", checkpoints.size()));
    FileFindCache cache;
    std::vector<Event*> events;
    size_t deleted = 0;
    HandedOverFiles& handedOver = HandedOverFiles::Instance();
    handedOver.BeginClaims();
    for (auto it = checkpoints.begin(); it != checkpoints.end();) {
        const int code = ValidateCheckpoint(it->second, cache, events);
        if (code == kCheckpointUnchanged || code == kCheckpointRenamed || code == kCheckpointRewritten
            || code == kCheckpointHandedOver) {
            ++it;
        } else {
            if (code == kCheckpointSignatureChanged) {
                // Its inode went to another file, which a reader under the queue name must
                // not take for this one and start at its tail.
                store->ForgetLoadedInode(it->second->mConfigName, it->second->mFileName, it->second->mDevInode.inode);
            }
            it = checkpoints.erase(it);
            ++deleted;
        }
    }
    LOG_INFO(sLogger,
             ("checkpoint verification ends, generated event count", events.size())("checkpoint deletion count",
                                                                                     deleted));

    const std::vector<std::string> names = FileServer::GetInstance()->GetExactlyOnceConfigs();
    if (!names.empty()) {
        // The store is fetched on first need, so without exactly-once configurations this method
        // does not ask for it.
        if (mPrimaryCheckpointStore == nullptr) {
            mPrimaryCheckpointStore = CheckpointManagerV2::GetInstance();
        }
        PrimaryCheckpointList scanned = mPrimaryCheckpointStore->ScanCheckpoints(names);
        LOG_INFO(sLogger,
                 ("start add exactly once checkpoint events", "")("config size", names.size())(
                     "scanned checkpoint size", scanned.size()));
        const size_t eventsBefore = events.size();
        PrimaryCheckpointList updates;
        PrimaryCheckpointList deletes;
        for (auto& [key, message] : scanned) {
            // Wraps the primary record in a temporary CheckPoint so that ValidateCheckpoint can
            // judge both kinds. Its changes to the wrapper reach the stores only through the
            // branches below.
            auto cp = std::make_shared<CheckPoint>(message.log_path(),
                                                   0,
                                                   message.sig_size(),
                                                   message.sig_hash(),
                                                   DevInode(message.dev(), message.inode()),
                                                   message.config_name(),
                                                   message.real_path(),
                                                   true,
                                                   false,
                                                   "",
                                                   false);
            const int code = ValidateCheckpoint(cp, cache, events);
            if (code == kCheckpointUnchanged || code == kCheckpointHandedOver) {
                continue;
            }
            if (code == kCheckpointRewritten) {
                // Its reader begins at 0 from this entry, also when no file checkpoint of
                // it was dumped before the kill.
                std::shared_ptr<CheckPoint> existing;
                // An entry that already exists went through the first pass, so it is left as it
                // is. The added copy carries the zero offset and cleared signature that
                // ValidateCheckpoint has just set.
                if (!store->GetCheckPoint(cp->mDevInode, cp->mConfigName, existing)) {
                    store->AddCheckPoint(new CheckPoint(*cp));
                }
            }
            // A renamed file keeps its primary record under the same key with the new path. The
            // other codes, including that of a rewritten file, lead to its deletion, because the
            // stored ranges no longer fit a file.
            if (code == kCheckpointRenamed) {
                LOG_INFO(sLogger,
                         ("exactly once file rotate", key)("old checkpoint", message.ShortDebugString())(
                             "new path", cp->mRealFileName));
                message.set_real_path(cp->mRealFileName);
                updates.emplace_back(key, message);
            } else {
                LOG_WARNING(sLogger,
                            ("delete invalid exactly once checkpoint", code)("key", key)("checkpoint",
                                                                                     message.ShortDebugString()));
                deletes.emplace_back(key, message);
            }
        }
        // Changes are collected during the loop and written in one call each; an empty list skips
        // the call.
        const uint64_t updateMs = updates.empty() ? 0 : mPrimaryCheckpointStore->UpdatePrimaryCheckpoints(updates);
        const uint64_t deleteMs = deletes.empty() ? 0 : mPrimaryCheckpointStore->DeletePrimaryCheckpoints(deletes);
        LOG_INFO(sLogger,
                 ("finish add exactly once checkpoint events", "")("cache size", cache.size())(
                     "update size", updates.size())("update used time", updateMs)(
                     "event size", events.size() - eventsBefore)("delete size", deletes.size())("delete used time",
                                                                                                  deleteMs));
    }

    // A descriptor no checkpoint kept belongs to a file nothing collects any more.
    handedOver.CloseUnclaimed();

    for (size_t i = 0; i < events.size(); ++i) {
        LOG_DEBUG(sLogger,
                  ("event from checkpoint", i)("file", events[i]->GetObject())("inode", events[i]->GetInode())(
                      "config", events[i]->GetConfigName()));
    }
    if (events.empty()) {
        return;
    }
    // Sorting comes after both passes so that rotated and live files from either kind of
    // checkpoint end up in one order, with the longer rotated names first.
    std::sort(events.begin(), events.end(), ComesFirst);
    PushEvents(events);
}

// Collects the reader state of all handlers and records the directories. The first pass reaches
// every handler before the second begins. With `remove` set, the directories are also unregistered
// and their handlers queued for deletion, and a directory is recorded only if a configuration
// still matches it.
void EventDispatcher::DumpAllHandlersMeta(bool remove) {
    std::vector<int32_t> wds;
    wds.reserve(mWdDirInfoMap.size());
    for (const auto& [wd, info] : mWdDirInfoMap) {
        if (info->mHandler != nullptr) {
            info->mHandler->DumpReaderMeta(true, remove);
        }
    }
    for (const auto& [wd, info] : mWdDirInfoMap) {
        if (info->mHandler != nullptr) {
            info->mHandler->DumpReaderMeta(false, remove);
        }
        wds.push_back(wd);
        if (remove && info->mHandler != nullptr) {
            mConfigManager->AddHandlerToDelete(info->mHandler);
        }
    }
    // Goes by the saved descriptors because UnregisterEventHandler erases from mWdDirInfoMap. Each
    // one is looked up anew, in case an earlier step already removed it.
    for (const int32_t wd : wds) {
        auto found = mWdDirInfoMap.find(wd);
        if (found == mWdDirInfoMap.end()) {
            continue;
        }
        // Must be a copy: UnregisterEventHandler deletes the record that holds the string and
        // still reads the path afterwards.
        const std::string path = found->second->mPath;
        if (remove) {
            UnregisterEventHandler(path);
            mConfigManager->RemoveHandler(path, false);
            if (mConfigManager->FindBestMatch(path, "").first == nullptr) {
                continue;
            }
        }
        mCheckpointStore->AddDirCheckPoint(path);
    }
    LOG_INFO(sLogger, ("save log reader status", "succeeded"));
}

// Pauses collection, gathers the readers' state, writes it to disk and resumes. The pause keeps
// the state still between gathering and writing. A failed write does not return early, since
// Resume has to follow every Pause.
void EventDispatcher::DumpCheckPoint() {
    LOG_INFO(sLogger, ("checkpoint dump", "starts"));
    FileServer* server = FileServer::GetInstance();
    server->Pause(false);
    CheckPointManager* store = CheckPointManager::Instance();
    // Comes before the handlers add their state, so that the store can tell this dump's entries
    // from those loaded earlier when RemoveDumpedCheckPoints clears up.
    store->BeginPeriodicDump();
    DumpAllHandlersMeta(false);
    const bool written = store->DumpCheckPointToLocal();
    if (written) {
        LOG_DEBUG(sLogger, ("dump checkpoint to local", "succeeded"));
    } else {
        LOG_WARNING(sLogger, ("dump checkpoint to local", "failed"));
    }
    // The live readers hand their state in again at the next dump; a failed write left
    // the old file whole. Entries loaded at a start or a configuration change whose
    // readers are not made yet stay: a dump soon after must not lose their positions.
    store->RemoveDumpedCheckPoints();
    server->Resume(false);
    if (written) {
        LOG_INFO(sLogger, ("checkpoint dump", "succeeded"));
    } else {
        LOG_WARNING(sLogger, ("checkpoint dump", "failed"));
    }
}

void EventDispatcher::DumpCheckPointPeriod() {
    if (CheckPointManager::Instance()->NeedDump()) {
        DumpCheckPoint();
    }
}

void EventDispatcher::DumpInotifyWatcherDirs() {
    DumpInotifyWatcherDirs(GetInotifyWatcherDirsDumpFileName());
}

// Writes a line of counters and then a table of watched directories for diagnosis. The counters
// cover all directories, the rows only those with a positive descriptor: with five directories of
// which two have negative ones, PathWdMap reads 5 and three rows follow.
void EventDispatcher::DumpInotifyWatcherDirs(const std::string& path) {
    std::string text = "WatchNum: " + std::to_string(mWatchNum) + ", NotifyNum: " + std::to_string(mNotifyNum)
        + ", WdUpdateTimeMap: " + std::to_string(mWdUpdateTimeMap.size())
        + ", PathWdMap: " + std::to_string(mPathWdMap.size()) + ", WdDirInfoMap: "
        + std::to_string(mWdDirInfoMap.size()) + ", BrokenLinkSet: " + std::to_string(mBrokenLinkSet.size()) + "\n";
    text += "directory\twatch_descriptor\n";
    for (const auto& [dir, wd] : mPathWdMap) {
        if (wd > 0) {
            text.append(dir).append("\t").append(std::to_string(wd)).append("\n");
        }
    }
    std::string error;
    // The text is complete before the file is touched, and a failed write is only logged, because
    // nothing in this class depends on the file.
    if (!AtomicWriteFile(path, text, error, 0644)) {
        LOG_WARNING(sLogger, ("open file (dump inotify watcher dirs) failed", path)("errno", error));
    }
}

} // namespace ferrow
