// The watcher of the instance-configuration directories: the local one, which the
// agent configuration adds while it loads, and one per remote provider, added with
// the provider's mutex. Each scan returns what changed relative to what the instance
// manager holds. A process-wide singleton, created on first use; main thread only.
#pragma once

#include <string>

#include "config/watcher/ConfigWatcher.h"
#include "config/watcher/InstanceConfigManager.h"

namespace ferrow {

class InstanceConfigWatcher : public ConfigWatcher {
public:
    static InstanceConfigWatcher* GetInstance();

    InstanceConfigDiff CheckConfigDiff();

protected:
    // Tests build watchers of their own.
    InstanceConfigWatcher();

private:

    void HandleFile(const WalkedFile& file, InstanceConfigDiff& diff);

    InstanceConfigManager* mInstanceConfigManager;
};

// The start-up step of the agent configuration for its local instance directory: adds
// `dir` as a source without a mutex, scans once and applies what was found. The agent
// configuration calls it through the hook the application installs.
void LoadLocalInstanceConfigDir(const std::string& dir);

} // namespace ferrow
