// The watcher of the pipeline-configuration directories: the local one, which the
// application adds, and one per remote provider, added with the provider's mutex.
// A process-wide singleton, created on first use.
#pragma once

#include "config/watcher/ConfigWatcher.h"

namespace ferrow {

class PipelineConfigWatcher : public ConfigWatcher {
public:
    static PipelineConfigWatcher* GetInstance();

private:
    PipelineConfigWatcher() = default;
};

} // namespace ferrow
