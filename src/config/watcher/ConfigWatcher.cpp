#include "config/watcher/ConfigWatcher.h"

#include <fcntl.h>
#include <json/value.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/ForeignWritable.h"
#include "config/ConfigUtil.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace fs = std::filesystem;

namespace {

// The stem of the last component of a path string, as std::filesystem::path::stem
// gives it, without building paths: "a.b.json" -> "a.b", ".json" -> ".json".
std::string_view StemOf(std::string_view path) {
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") {
        return name;
    }
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

} // namespace

ConfigWatcher::ConfigWatcher() : mLoadDetail(LoadConfigDetailFromFile) {
}

void ConfigWatcher::AddSource(const std::string& dir, std::mutex* mutex) {
    mSourceDirs.emplace_back(dir);
    if (mutex != nullptr) {
        mDirMutexes[dir] = mutex;
    }
}

std::mutex* ConfigWatcher::GetDirMutex(const std::string& dir) const {
    auto it = mDirMutexes.find(dir);
    return it == mDirMutexes.end() ? nullptr : it->second;
}

void ConfigWatcher::SetDetailLoader(DetailLoader loader) {
    mLoadDetail = loader ? std::move(loader) : DetailLoader(LoadConfigDetailFromFile);
}

bool ConfigWatcher::LoadDetail(const fs::path& path, Json::Value& detail) {
    if (mLoadDetail(path, detail)) {
        return true;
    }
    // A file that could not be opened now (out of descriptors, an I/O error) is read
    // again at the next scan, as if this scan had not looked at it; one that opens was
    // refused for its content and waits for its next change.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    const int error = errno;
    if (error != ENOENT && mWalkedPath != nullptr && path == *mWalkedPath) {
        if (mWalkedInfo) {
            mFileInfos[path.native()] = *mWalkedInfo;
        } else {
            mFileInfos.erase(path.native());
        }
        LOG_WARNING(sLogger,
                    ("config file cannot be read now", "keep its config as it is and read it at the next scan")(
                        "filepath", path.string())("error code", error)("error msg", std::strerror(error)));
    }
    return false;
}

void ConfigWatcher::Walk(SeenNames& seen,
                         std::vector<ShadowedConfig>& shadowed,
                         const std::function<void(const WalkedFile&)>& visit,
                         const char* ignored) {
    for (size_t index = 0; index < mSourceDirs.size(); ++index) {
        const fs::path& dir = mSourceDirs[index];
        std::error_code ec;
        const fs::file_status status = fs::status(dir, ec);
        // A missing directory also sets the error code: test the type first. Only a
        // missing one holds no configuration; any other failure of the status (a loop of
        // links, an I/O error, no right on a parent) tells nothing of what it holds.
        if (status.type() == fs::file_type::not_found) {
            LOG_WARNING(sLogger, ("config dir path not existed", "skip current object")("dir path", dir.string()));
            continue;
        }
        if (ec) {
            LOG_WARNING(sLogger,
                        ("failed to get config dir path info", "keep the configs of the dir as they are")(
                            "dir path", dir.string())("error code", ec.value())("error msg", ec.message()));
            KeepPreviousNames(index, seen);
            continue;
        }
        if (!fs::is_directory(status)) {
            LOG_WARNING(sLogger,
                        ("config dir path is not a directory", "skip current object")("dir path", dir.string()));
            continue;
        }
        if (Refused(dir.string())) {
            // What was loaded from it while it was safe runs on; nothing new is read.
            KeepPreviousNames(index, seen);
            continue;
        }
        if (!WalkDir(index, seen, shadowed, visit, ignored)) {
            KeepPreviousNames(index, seen);
        }
    }
    mLastSeen = seen;
}

void ConfigWatcher::KeepPreviousNames(size_t index, SeenNames& seen) const {
    // Only a complete listing tells that a file has gone: until then every name the
    // directory gave at the last scan stays, with what runs under it.
    for (const auto& [name, from] : mLastSeen) {
        if (from == index) {
            seen.emplace(name, index);
        }
    }
}

bool ConfigWatcher::WalkDir(size_t index,
                            SeenNames& seen,
                            std::vector<ShadowedConfig>& shadowed,
                            const std::function<void(const WalkedFile&)>& visit,
                            const char* ignored) {
    const fs::path& dir = mSourceDirs[index];
    const std::string dirString = dir.string();
    std::mutex* mutex = GetDirMutex(dirString);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::unique_lock<std::mutex> lock;
        if (mutex != nullptr) {
            lock = std::unique_lock<std::mutex>(*mutex);
        }
        const fs::path& path = it->path();
        const std::string name(StemOf(path.native()));
        if (ignored != nullptr && name == ignored) {
            continue;
        }
        std::error_code fileEc;
        const fs::file_status fileStatus = fs::status(path, fileEc);
        if (fileEc && fileStatus.type() != fs::file_type::not_found) {
            // Unknown, not absent: whatever runs under the name stays as it is.
            LOG_WARNING(sLogger,
                        ("failed to get config file info", "keep its config as it is")("filepath", path.string())(
                            "error code", fileEc.value())("error msg", fileEc.message()));
            seen.emplace(name, index);
            continue;
        }
        if (!fs::is_regular_file(fileStatus)) {
            LOG_DEBUG(sLogger, ("config file is not a regular file", "skip current object")("filepath", path.string()));
            continue;
        }
        if (Refused(path.native())) {
            // Whatever runs under the name stays as it is.
            seen.emplace(name, index);
            continue;
        }
        const auto [first, added] = seen.emplace(name, index);
        if (!added) {
            LOG_WARNING(sLogger,
                        ("more than 1 config with the same name is found", "skip current config")("filepath",
                                                                                                 path.string()));
            // A provider's file of a name taken before is never loaded: its provider
            // must not take the other file's status for its own.
            if (mutex != nullptr) {
                shadowed.push_back({name, dirString, mSourceDirs[first->second].string()});
            }
            continue;
        }
        const uint64_t size = fs::file_size(path, fileEc);
        if (fileEc) {
            continue; // gone since the listing; its name stays reserved for this scan
        }
        const fs::file_time_type mtime = fs::last_write_time(path, fileEc);
        if (fileEc) {
            continue;
        }
        FileState state = FileState::kNew;
        std::optional<FileInfo> previous;
        if (auto info = mFileInfos.find(path.native()); info == mFileInfos.end()) {
            mFileInfos.emplace(path.native(), std::make_pair(size, mtime));
        } else if (info->second.first == size && info->second.second == mtime) {
            state = FileState::kUnchanged;
            previous = info->second;
        } else {
            previous = info->second;
            info->second = {size, mtime};
            state = FileState::kChanged;
        }
        mWalkedPath = &path;
        mWalkedInfo = previous;
        visit(WalkedFile{name, path, dirString, state});
        mWalkedPath = nullptr;
    }
    if (ec) {
        // Out of descriptors, an I/O error, the directory gone during the scan: what the
        // listing did not show may still be there.
        LOG_WARNING(sLogger,
                    ("failed to list config dir", "keep the configs of the dir as they are")("dir path", dirString)(
                        "error code", ec.value())("error msg", ec.message()));
        return false;
    }
    return true;
}

bool ConfigWatcher::Refused(const std::string& path) {
    std::string why;
    if (!IsForeignWritablePath(path, why)) {
        if (mRefused.erase(path) != 0) {
            LOG_INFO(sLogger, ("config path no longer writable by other users, read again", path));
        }
        return false;
    }
    auto [it, added] = mRefused.try_emplace(path, why);
    if (added || it->second != why) {
        it->second = why;
        LOG_ERROR(sLogger,
                  ("config path refused, a user other than the agent's may write it", path)("reason", why)(
                      "action", "nothing in it is read until only the agent's user or root may write it"));
        AlarmManager::GetInstance()->SendAlarm(CATEGORY_CONFIG_ALARM,
                                               "config path refused, a user other than the agent's may write it: "
                                                   + path + ": " + why);
    }
    return true;
}

void ConfigWatcher::EraseUnseenFileInfos(const SeenNames& seen) {
    for (auto it = mFileInfos.begin(); it != mFileInfos.end();) {
        if (seen.count(std::string(StemOf(it->first))) == 0) {
            it = mFileInfos.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace ferrow
