// The watcher of the instance-configuration directories: the local one, which the
// application adds, and one per remote provider, added with the provider's mutex.
// A process-wide singleton, created on first use.
#pragma once

#include "config/watcher/ConfigWatcher.h"

namespace ferrow {

class InstanceConfigWatcher : public ConfigWatcher {
public:
    static InstanceConfigWatcher* GetInstance();

private:
    InstanceConfigWatcher() = default;
};

} // namespace ferrow
