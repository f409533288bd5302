#include "config/watcher/InstanceConfigWatcher.h"

namespace ferrow {

InstanceConfigWatcher* InstanceConfigWatcher::GetInstance() {
    static InstanceConfigWatcher sInstance;
    return &sInstance;
}

} // namespace ferrow
