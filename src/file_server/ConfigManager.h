// The file server's configuration side. For now it holds the container path commands
// that the plug-in host sends, in two pending lists under their own mutexes: path
// updates (commands 1 to 3) and stopped containers (command 4); applying them comes
// with file discovery. A singleton created on first use and never destroyed.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "go_pipeline/ContainerPathCmd.h"

namespace ferrow {

class ConfigManager {
public:
    static ConfigManager* GetInstance();

    ConfigManager() = default;
    ConfigManager(const ConfigManager&) = delete;
    ConfigManager& operator=(const ConfigManager&) = delete;

    // Both take ownership and queue the command; always true. Safe on any thread.
    bool UpdateContainerPath(std::unique_ptr<ContainerPathCmd> cmd);
    bool UpdateContainerStopped(std::unique_ptr<ContainerPathCmd> cmd);

    // Copies of the queued commands, oldest first.
    std::vector<ContainerPathCmd> GetPendingContainerPaths() const;
    std::vector<ContainerPathCmd> GetPendingContainerStopped() const;

private:
    mutable std::mutex mUpdateMutex;
    std::vector<std::unique_ptr<ContainerPathCmd>> mContainerPathUpdates;
    mutable std::mutex mStoppedMutex;
    std::vector<std::unique_ptr<ContainerPathCmd>> mContainerStopped;
};

} // namespace ferrow
