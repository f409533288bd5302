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
    // One map operation under the exclusive lock; the replaced handle is dropped after
    // the lock is released, as the table's own changes do.
    void Set(const std::string& name, std::shared_ptr<CollectionPipeline> pipeline) {
        CollectionPipelineManager* manager = CollectionPipelineManager::GetInstance();
        auto& table = manager->mPipelineNameEntityMap;
        if (pipeline) {
            mNames.insert(name);
        }
        std::lock_guard<ReadWriteLock> lock(manager->mPipelineLock);
        if (pipeline) {
            table[name].swap(pipeline);
        } else if (auto it = table.find(name); it != table.end()) {
            pipeline.swap(it->second);
            table.erase(it);
        }
        // `pipeline` now holds what ran there; a parameter, it outlives the guard.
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
