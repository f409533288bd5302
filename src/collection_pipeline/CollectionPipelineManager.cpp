#include "collection_pipeline/CollectionPipelineManager.h"

#include <mutex>
#include <shared_mutex>

#include "collection_pipeline/CollectionPipeline.h"

namespace ferrow {

CollectionPipelineManager* CollectionPipelineManager::GetInstance() {
    static CollectionPipelineManager sInstance;
    return &sInstance;
}

std::shared_ptr<CollectionPipeline> CollectionPipelineManager::FindConfigByName(const std::string& configName) const {
    std::shared_lock<ReadWriteLock> lock(mPipelineLock);
    auto it = mPipelineNameEntityMap.find(configName);
    return it == mPipelineNameEntityMap.end() ? nullptr : it->second;
}

} // namespace ferrow
