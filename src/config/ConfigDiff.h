// What one scan of the pipeline-configuration directories found, relative to what runs:
// configurations to build, running ones to rebuild from a new version, and names to
// stop. Handed by move from the watcher to the managers, which move the
// configurations out.
#pragma once

#include <string>
#include <vector>

#include "config/CollectionConfig.h"
#include "config/TaskConfig.h"

namespace ferrow {

struct PipelineConfigDiff {
    std::vector<CollectionConfig> mAdded;
    std::vector<CollectionConfig> mModified;
    std::vector<std::string> mRemoved;

    bool IsEmpty() const { return mAdded.empty() && mModified.empty() && mRemoved.empty(); }
};

struct TaskConfigDiff {
    std::vector<TaskConfig> mAdded;
    std::vector<TaskConfig> mModified;
    std::vector<std::string> mRemoved;

    bool IsEmpty() const { return mAdded.empty() && mModified.empty() && mRemoved.empty(); }
};

} // namespace ferrow
