#include "file_server/ConfigManager.h"

namespace ferrow {

namespace {
std::vector<ContainerPathCmd> CopyAll(const std::vector<std::unique_ptr<ContainerPathCmd>>& cmds) {
    std::vector<ContainerPathCmd> copies;
    copies.reserve(cmds.size());
    for (const auto& cmd : cmds) {
        copies.push_back(*cmd);
    }
    return copies;
}
} // namespace

ConfigManager* ConfigManager::GetInstance() {
    // Never destroyed: host threads may queue commands until the process has ended.
    static ConfigManager* sInstance = new ConfigManager();
    return sInstance;
}

bool ConfigManager::UpdateContainerPath(std::unique_ptr<ContainerPathCmd> cmd) {
    std::lock_guard<std::mutex> lock(mUpdateMutex);
    mContainerPathUpdates.push_back(std::move(cmd));
    return true;
}

bool ConfigManager::UpdateContainerStopped(std::unique_ptr<ContainerPathCmd> cmd) {
    std::lock_guard<std::mutex> lock(mStoppedMutex);
    mContainerStopped.push_back(std::move(cmd));
    return true;
}

std::vector<ContainerPathCmd> ConfigManager::GetPendingContainerPaths() const {
    std::lock_guard<std::mutex> lock(mUpdateMutex);
    return CopyAll(mContainerPathUpdates);
}

std::vector<ContainerPathCmd> ConfigManager::GetPendingContainerStopped() const {
    std::lock_guard<std::mutex> lock(mStoppedMutex);
    return CopyAll(mContainerStopped);
}

} // namespace ferrow
