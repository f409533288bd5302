#include "config/watcher/PipelineConfigWatcher.h"

namespace ferrow {

PipelineConfigWatcher* PipelineConfigWatcher::GetInstance() {
    static PipelineConfigWatcher sInstance;
    return &sInstance;
}

} // namespace ferrow
