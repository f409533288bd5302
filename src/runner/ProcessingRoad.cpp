#include "runner/ProcessingRoad.h"

#include <algorithm>
#include <cstdint>

#include "app_config/AppConfig.h"

namespace ferrow {

ProcessingRoad* ProcessingRoad::GetInstance() {
    static ProcessingRoad sInstance;
    return &sInstance;
}

// The agent's processing side is its road's.
ExactlyOnceQueueManager* ExactlyOnceQueueManager::GetInstance() {
    return &ProcessingRoad::GetInstance()->ExactlyOnceQueues();
}

ProcessQueueManager* ProcessQueueManager::GetInstance() {
    return &ProcessingRoad::GetInstance()->Queues();
}

CollectionPipelineManager* CollectionPipelineManager::GetInstance() {
    return &ProcessingRoad::GetInstance()->Pipelines();
}

ProcessorRunner* ProcessorRunner::GetInstance() {
    return &ProcessingRoad::GetInstance()->Runner();
}

// Each made on its first use, after the peers it keeps: it is destroyed before them.
// The pipeline manager keeps only the road, which never ends before it.
CollectionPipelineManager& ProcessingRoad::Pipelines() {
    static CollectionPipelineManager sInstance(this);
    return sInstance;
}

ExactlyOnceQueueManager& ProcessingRoad::ExactlyOnceQueues() {
    static ExactlyOnceQueueManager sInstance(&Pipelines());
    return sInstance;
}

ProcessQueueManager& ProcessingRoad::Queues() {
    static ProcessQueueManager sInstance(&ExactlyOnceQueues(), &Pipelines());
    return sInstance;
}

ProcessorRunner& ProcessingRoad::Runner() {
    static ProcessorRunner sInstance(
        static_cast<uint32_t>(std::max(AppConfig::GetInstance()->GetProcessThreadCount(), 0)), &Queues(), &Pipelines());
    return sInstance;
}

} // namespace ferrow
