// The table of running pipelines by configuration name, which the processing threads,
// the queues and the flusher side read for every group and batch. Lookups take the
// shared side of a writer-preferring lock; a change of the table holds the exclusive
// side for one map operation only.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "monitor/ReadWriteLock.h"

namespace ferrow {

class CollectionPipeline;

namespace test {
class RunningPipelines;
}

class CollectionPipelineManager {
public:
    static CollectionPipelineManager* GetInstance();

    CollectionPipelineManager(const CollectionPipelineManager&) = delete;
    CollectionPipelineManager& operator=(const CollectionPipelineManager&) = delete;

    // The pipeline running under the name; empty when none runs. The handle keeps the
    // pipeline alive after it was removed or replaced.
    std::shared_ptr<CollectionPipeline> FindConfigByName(const std::string& configName) const;

private:
    CollectionPipelineManager() = default;

    // Tests put pipelines into the table as a pipeline update does.
    friend class test::RunningPipelines;

    mutable ReadWriteLock mPipelineLock;
    std::unordered_map<std::string, std::shared_ptr<CollectionPipeline>> mPipelineNameEntityMap;
};

} // namespace ferrow
