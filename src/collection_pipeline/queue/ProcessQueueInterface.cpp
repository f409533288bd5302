#include "collection_pipeline/queue/ProcessQueueInterface.h"

#include <algorithm>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"

namespace ferrow {

ProcessQueueInterface::ProcessQueueInterface(uint32_t priority, const CollectionPipelineContext& ctx)
    : mPriority(priority), mConfigName(ctx.GetConfigName()) {
    mMetricsRecordRef.AddLabels({{METRIC_LABEL_KEY_COMPONENT_NAME, "process_queue"}});
    mFetchTimesCnt = mMetricsRecordRef.CreateCounter(METRIC_COMPONENT_FETCH_TIMES_TOTAL);
    mValidFetchTimesCnt = mMetricsRecordRef.CreateCounter(METRIC_COMPONENT_VALID_FETCH_TIMES_TOTAL);
}

void ProcessQueueInterface::SetDownStreamQueues(std::vector<BoundedSenderQueueInterface*>&& queues) {
    queues.erase(std::remove(queues.begin(), queues.end(), nullptr), queues.end());
    mDownStreamQueues = std::move(queues);
}

bool ProcessQueueInterface::IsValidToPop() const {
    return mValidToPop && IsDownStreamQueuesValidToPush();
}

bool ProcessQueueInterface::IsDownStreamQueuesValidToPush() const {
    return std::all_of(mDownStreamQueues.begin(), mDownStreamQueues.end(), [](const BoundedSenderQueueInterface* q) {
        return q->IsValidToPush();
    });
}

void ProcessQueueInterface::CountInProcess(ProcessQueueItem& item) const {
    // Under the queue manager's lock: the pipeline manager's read lock comes after it.
    item.mInProcessPipeline = CollectionPipelineManager::GetInstance()->FindConfigByName(mConfigName);
    if (item.mInProcessPipeline) {
        item.mInProcessPipeline->AddInProcessCount();
    }
}

} // namespace ferrow
