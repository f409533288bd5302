#include "config/watcher/ConfigWatcher.h"

namespace ferrow {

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

} // namespace ferrow
