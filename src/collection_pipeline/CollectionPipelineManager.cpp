#include "collection_pipeline/CollectionPipelineManager.h"

#include <mutex>
#include <shared_mutex>

#include "collection_pipeline/CollectionPipeline.h"

namespace ferrow {

CollectionPipelineManager* CollectionPipelineManager::GetInstance() {
    static CollectionPipelineManager sInstance;
    return &sInstance;
}

CollectionPipelineManager::~CollectionPipelineManager() = default;

std::shared_ptr<CollectionPipeline> CollectionPipelineManager::FindConfigByName(const std::string& configName) const {
    std::shared_lock<ReadWriteLock> lock(mPipelineLock);
    auto it = mPipelineNameEntityMap.find(configName);
    return it == mPipelineNameEntityMap.end() ? nullptr : it->second;
}

std::vector<std::string> CollectionPipelineManager::GetAllConfigNames() const {
    std::shared_lock<ReadWriteLock> lock(mPipelineLock);
    std::vector<std::string> names;
    names.reserve(mPipelineNameEntityMap.size());
    for (const auto& entry : mPipelineNameEntityMap) {
        names.push_back(entry.first);
    }
    return names;
}

void CollectionPipelineManager::ClearAllPipelines() {
    // The last handles are dropped after the lock is released: a pipeline's teardown
    // never holds up the readers, and may itself look pipelines up.
    std::unordered_map<std::string, std::shared_ptr<CollectionPipeline>> dropped;
    {
        std::lock_guard<ReadWriteLock> lock(mPipelineLock);
        dropped.swap(mPipelineNameEntityMap);
    }
}

} // namespace ferrow
