#include "file_server/EventDispatcher.h"

#include <gflags/gflags.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fnmatch.h>

#include "app_config/AppConfig.h"
#include "checkpoint/CheckPointManager.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/FerrowCommonFlags.h"
#include "common/FileHandle.h"
#include "common/FileSystemUtil.h"
#include "file_server/ConfigManager.h"
#include "file_server/FileServerClock.h"
#include "file_server/event/Event.h"
#include "file_server/event/EventSink.h"
#include "file_server/event_handler/EventHandler.h"
#include "file_server/event_handler/TimeoutHandler.h"
#include "file_server/event_listener/EventListener.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

DEFINE_int32(max_watch_dir_count, 100 * 1000, "");
DEFINE_int32(default_max_inotify_watch_num, 3000, "the max allowed inotify watch dir number");
DEFINE_int32(existed_file_active_timeout,
             120,
             "when first monitor directory, file modified in 120 seconds will be collected");
DEFINE_int32(checkpoint_find_max_cache_size, 100000, "");

namespace ferrow {

namespace {

constexpr int32_t kExistedFileCap = 50;
constexpr int32_t kExistedFileCapBaseOnly = 1000;
constexpr int64_t kForceExitSleepMs = 10 * 1000;

void SendAlarmFor(const FileDiscoveryConfig& config, AlarmType type, const std::string& message) {
    const CollectionPipelineContext& ctx = *config.second;
    ctx.GetAlarm().SendAlarm(
        type, message, ctx.GetRegion(), ctx.GetProjectName(), ctx.GetConfigName(), ctx.GetLogstoreName());
}

// `path` is `base` or lies below it: /a/b covers /a/b/c, not /a/bc.
bool IsAtOrBelow(const std::string& path, const std::string& base) {
    if (path.size() < base.size() || path.compare(0, base.size(), base) != 0) {
        return false;
    }
    return path.size() == base.size() || path[base.size()] == '/';
}

} // namespace

EventDispatcher* EventDispatcher::GetInstance() {
    static EventDispatcher* sInstance = new EventDispatcher(EventListener::GetInstance(), ConfigManager::GetInstance());
    return sInstance;
}

EventDispatcher::EventDispatcher(EventListener* listener, ConfigManager* configManager)
    : mEventListener(listener), mConfigManager(configManager), mCheckpointStore(CheckPointManager::Instance()) {
    mPathWdMap.max_load_factor(1.0);
    mWdDirInfoMap.max_load_factor(1.0);
    mWdUpdateTimeMap.max_load_factor(1.0);
    if (AppConfig::GetInstance()->GetNoInotify()) {
        LOG_INFO(sLogger, ("do not use inoitfy", ""));
    } else if (mEventListener->IsReady() || mEventListener->Init()) {
        mListenerReady = true;
    } else {
        const int err = errno;
        AlarmManager::GetInstance()->SendAlarm(EPOLL_ERROR_ALARM,
                                               "faild to init inotify fd, errno:" + std::to_string(err));
        LOG_ERROR(sLogger, ("faild to init inotify fd, errno:", err));
    }
    mEventListener->SetPathResolver([this](int32_t wd, std::string& dir) { return GetDirPathByWd(wd, dir); });
    mTimeoutHandler = std::make_unique<TimeoutHandler>(*this);
    mConfigManager->SetEventDispatcher(this);
}

EventDispatcher::~EventDispatcher() {
    mEventListener->SetPathResolver(nullptr);
    for (auto& [wd, info] : mWdDirInfoMap) {
        if (wd >= 0 && mListenerReady) {
            mEventListener->RemoveWatch(wd);
        }
        delete info;
    }
}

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
        DirInfo* info = mWdDirInfoMap[wd];
        if (info->mInode != inode) {
            LOG_INFO(sLogger, ("dir's inode was changed", path)("inode_before", info->mInode)("inode_now", inode));
        }
        if (info->mInode != inode && !AppConfig::GetInstance()->GetIgnoreDirInodeChanged()) {
            LOG_INFO(sLogger,
                     ("dir's inode was changed, unregister this path recursively",
                      path)("inode_before", info->mInode)("inode_now", inode));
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
            info->mHandler = handler;
            return true;
        } else {
            LOG_DEBUG(sLogger, ("still use current hander, dir", path)("inode", inode)("wd", wd));
            handler = info->mHandler;
            return true;
        }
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
    if (mNotifyNum >= FLAGS_default_max_inotify_watch_num) {
        LOG_INFO(sLogger,
                 ("failed to add inotify watcher for dir", path)("max allowed inotify watchers",
                                                                 FLAGS_default_max_inotify_watch_num));
        SendAlarmFor(config, INOTIFY_DIR_NUM_LIMIT_ALARM, "failed to register inotify watcher for dir" + path);
    } else if (mListenerReady && !AppConfig::GetInstance()->IsInInotifyBlackList(path)) {
        wd = mEventListener->AddWatch(path);
        if (wd >= 0) {
            if (mWdDirInfoMap.find(wd) != mWdDirInfoMap.end()) {
                LOG_DEBUG(sLogger,
                          ("can not register inotify monitor", path)("inode", inode)("wd", wd)(
                              "reason", "there is already a dir in inotify watch list shard the same inode"));
                wd = -1;
            } else {
                ++mNotifyNum;
            }
        } else {
            const int err = errno;
            const std::string text = strerror(err);
            LOG_WARNING(sLogger, ("failed to register dir", path)("reason", text));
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
    const bool canTimeout = options.ExceedsPreservedDepth(path);
    if (wd < 0) {
        wd = TakeNonInotifyWd();
    }
    PathStatInfo linkInfo;
    const bool isSymbolicLink = PathStatInfo::Lstat(path, linkInfo) && linkInfo.IsLink();
    mBrokenLinkSet.erase(path);
    LOG_INFO(sLogger,
             ("add a new watcher for dir", path)("wd", wd)("dir inode", inode)("isSymbolicLink",
                                                                               isSymbolicLink ? "true" : "false"));
    AddWatchEntry(wd, new DirInfo{path, inode, isSymbolicLink, handler});
    ++mWatchNum;
    AddExistedFileEvents(path, wd);
    if (canTimeout) {
        AddTimeoutWatch(path);
        LOG_DEBUG(sLogger,
                  ("AddTimeoutWatch, source", path)("config, basepath", options.GetBasePath())(
                      "preseveDepth", options.GetPreservedDirDepth())("maxDepth", options.GetMaxDirSearchDepth()));
    }
    return true;
}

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
        const int32_t wd = mNonInotifyWd;
        mNonInotifyWd = wd == INT_MIN ? -1 : wd - 1;
        if (mWdDirInfoMap.find(wd) == mWdDirInfoMap.end()) {
            return wd;
        }
    }
}

void EventDispatcher::AddWatchEntry(int32_t wd, DirInfo* info) {
    mPathWdMap[info->mPath] = wd;
    mWdDirInfoMap[wd] = info;
}

void EventDispatcher::RemoveWatchEntry(const std::string& path, int32_t wd) {
    mPathWdMap.erase(path);
    mWdDirInfoMap.erase(wd);
}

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

void EventDispatcher::ReadInotifyEvents(std::vector<Event*>& events) {
    mEventListener->ReadEvents(events);
}

void EventDispatcher::UnregisterEventHandler(const std::string& path) {
    auto found = mPathWdMap.find(path);
    if (found == mPathWdMap.end()) {
        return;
    }
    const int32_t wd = found->second;
    auto info = mWdDirInfoMap.find(wd);
    if (info != mWdDirInfoMap.end()) {
        PathStatInfo linkInfo;
        if (info->second->mIsSymbolicLink && PathStatInfo::Lstat(path, linkInfo)) {
            mBrokenLinkSet.insert(path);
        }
        delete info->second;
    }
    RemoveWatchEntry(path, wd);
    mWdUpdateTimeMap.erase(wd);
    if (wd >= 0 && mListenerReady) {
        mEventListener->RemoveWatch(wd);
        --mNotifyNum;
    }
    --mWatchNum;
    LOG_INFO(sLogger, ("remove the watcher for dir", path)("wd", wd));
}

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

void EventDispatcher::UnregisterAllDir(const std::string& base) {
    LOG_DEBUG(sLogger, ("Remove all sub dir", base));
    for (const auto& [path, handler] : FindAllSubDirAndHandler(base)) {
        Event event(path, "", 0, 0);
        mTimeoutHandler->Handle(event);
    }
}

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

bool EventDispatcher::AddTimeoutWatch(const std::string& path) {
    auto found = mPathWdMap.find(path);
    if (found == mPathWdMap.end()) {
        return false;
    }
    mWdUpdateTimeMap[found->second] = FileServerNowSec();
    return true;
}

void EventDispatcher::PropagateTimeout(const std::string& dir) {
    auto found = mPathWdMap.find(dir);
    if (found == mPathWdMap.end()) {
        AlarmManager::GetInstance()->SendAlarm(INVALID_MEMORY_ACCESS_ALARM,
                                               "PropagateTimeout access invalid key of mPathWdMap, path : " + dir);
        LOG_ERROR(sLogger, ("PropagateTimeout access invalid key of mPathWdMap, path", dir));
        return;
    }
    const int64_t now = FileServerNowSec();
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

void EventDispatcher::RefreshAllWatchTimes() {
    const int64_t now = FileServerNowSec();
    for (auto& [wd, time] : mWdUpdateTimeMap) {
        time = now;
    }
}

void EventDispatcher::SendTimeoutEvents() {
    const int64_t now = FileServerNowSec();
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

void EventDispatcher::CheckAllHandlersTimeout() {
    for (const auto& [wd, info] : mWdDirInfoMap) {
        if (info->mHandler != nullptr) {
            info->mHandler->HandleTimeOut();
        }
    }
}

bool EventDispatcher::IsAllFileRead() {
    for (const auto& [wd, info] : mWdDirInfoMap) {
        if (info->mHandler != nullptr && !info->mHandler->IsAllFileRead()) {
            return false;
        }
    }
    return true;
}

void EventDispatcher::CheckSymbolicLinks() {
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
        if (config.first != nullptr && IsDirRegistered(path) == 2) {
            mConfigManager->RegisterHandlersRecursively(path, config, true);
        }
    }
}

void EventDispatcher::AddExistedFileEvents(const std::string& dir, int32_t wd) {
    DirReader reader(dir);
    if (!reader.Open()) {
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
    if (mEventSink == nullptr) {
        for (Event* event : events) {
            delete event;
        }
        return;
    }
    mEventSink->PushEventQueue(events);
}

} // namespace ferrow
