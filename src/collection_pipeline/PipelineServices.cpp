#include "collection_pipeline/PipelineServices.h"

#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/batch/TimeoutFlushManager.h"
#include "collection_pipeline/queue/ExactlyOnceQueueManager.h"
#include "collection_pipeline/queue/ProcessQueueManager.h"
#include "collection_pipeline/queue/QueueKeyManager.h"
#include "collection_pipeline/queue/SenderQueueManager.h"

namespace ferrow {

namespace {

class AgentServices final : public PipelineServices {
public:
    ProcessQueueManager& ProcessQueues() override { return *ProcessQueueManager::GetInstance(); }
    ExactlyOnceQueueManager& ExactlyOnceQueues() override { return *ExactlyOnceQueueManager::GetInstance(); }
    SenderQueueManager& SenderQueues() override { return *SenderQueueManager::GetInstance(); }
    QueueKeyManager& QueueKeys() override { return *QueueKeyManager::GetInstance(); }
    TimeoutFlushManager& TimeoutFlushes() override { return *TimeoutFlushManager::GetInstance(); }
    const CollectionPipelineManager& Pipelines() override { return *CollectionPipelineManager::GetInstance(); }
};

} // namespace

PipelineServices& PipelineServices::Agent() {
    // Never destroyed: contexts of the process's statics may ask it as they end.
    static auto* sAgent = new AgentServices();
    return *sAgent;
}

} // namespace ferrow
