#include "runner/ProcessingRoad.h"

#include <algorithm>
#include <cstdint>

#include "app_config/AppConfig.h"
#include "collection_pipeline/PipelineServices.h"

namespace ferrow {

ProcessingRoad* ProcessingRoad::GetInstance() {
    // Never destroyed: the agent's pipeline manager, made before it at times, keeps it.
    static auto* sInstance = new ProcessingRoad();
    return sInstance;
}

ProcessorRunner* ProcessorRunner::GetInstance() {
    return &ProcessingRoad::GetInstance()->Runner();
}

ProcessingRoad::ProcessingRoad() {
    CollectionPipelineManager::SetAgentProcessingThreads(this);
    PipelineServices::SetAgentProcessing(this);
}

ExactlyOnceQueueManager& ProcessingRoad::ExactlyOnceQueues() {
    return *ExactlyOnceQueueManager::GetInstance();
}

ProcessQueueManager& ProcessingRoad::Queues() {
    return *ProcessQueueManager::GetInstance();
}

CollectionPipelineManager& ProcessingRoad::Pipelines() {
    return *CollectionPipelineManager::GetInstance();
}

// Made on its first use, after the peers it keeps: it is destroyed before them.
ProcessorRunner& ProcessingRoad::Runner() {
    static ProcessorRunner sInstance(
        static_cast<uint32_t>(std::max(AppConfig::GetInstance()->GetProcessThreadCount(), 0)), &Queues(), &Pipelines());
    return sInstance;
}

} // namespace ferrow
