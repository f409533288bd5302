// Puts pipelines into the running-pipeline table under configuration names, as a
// pipeline update does, for tests of the code that looks pipelines up by name; takes
// out again every name it set when it goes. Header-only: only tests that link
// `collection_pipeline` include it.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"

namespace ferrow::test {

class RunningPipelines {
public:
    RunningPipelines() = default;
    ~RunningPipelines() {
        for (const auto& name : mNames) {
            Set(name, nullptr);
        }
    }
    RunningPipelines(const RunningPipelines&) = delete;
    RunningPipelines& operator=(const RunningPipelines&) = delete;

    // Runs `pipeline` under `name` in place of what ran there; null removes the name.
    void Set(const std::string& name, std::shared_ptr<CollectionPipeline> pipeline) {
        CollectionPipelineManager* manager = CollectionPipelineManager::GetInstance();
        std::lock_guard<ReadWriteLock> lock(manager->mPipelineLock);
        if (pipeline) {
            manager->mPipelineNameEntityMap[name] = std::move(pipeline);
            mNames.insert(name);
        } else {
            manager->mPipelineNameEntityMap.erase(name);
        }
    }

    // A new pipeline running under `name`.
    std::shared_ptr<CollectionPipeline> Run(const std::string& name) {
        auto pipeline = std::make_shared<CollectionPipeline>();
        Set(name, pipeline);
        return pipeline;
    }

private:
    std::set<std::string> mNames;
};

} // namespace ferrow::test
