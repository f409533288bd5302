/*
 * Supplies the shared steps from which a concrete process queue builds its push and pop. A push
 * stamps the item before the append and counts it afterwards; a pop goes through PopFront, then
 * CountPop once the size is updated. The size measured at the push travels in the item, so the
 * data-size gauge drops by what it rose.
 */
#include "collection_pipeline/queue/ProcessQueueInterface.h"

#include <algorithm>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineManager.h"
#include "collection_pipeline/PipelineServices.h"
#include "collection_pipeline/queue/BoundedSenderQueueInterface.h"

namespace ferrow {

ProcessQueueInterface::ProcessQueueInterface(uint32_t priority, const CollectionPipelineContext& ctx)
    : mServices(ctx.GetServices()), mPriority(priority), mConfigName(ctx.GetConfigName()) {
    mMetricsRecordRef.AddLabels({{METRIC_LABEL_KEY_COMPONENT_NAME, "process_queue"}});
    mFetchTimesCnt = mMetricsRecordRef.CreateCounter(METRIC_COMPONENT_FETCH_TIMES_TOTAL);
    mValidFetchTimesCnt = mMetricsRecordRef.CreateCounter(METRIC_COMPONENT_VALID_FETCH_TIMES_TOTAL);
}

// The queue keeps bare pointers it doesn't own, and the pop check dereferences each, so nulls must
// go here.
void ProcessQueueInterface::SetDownStreamQueues(std::vector<BoundedSenderQueueInterface*>&& queues) {
    queues.erase(std::remove(queues.begin(), queues.end(), nullptr), queues.end());
    mDownStreamQueues = std::move(queues);
}

bool ProcessQueueInterface::IsValidToPop() const {
    // The queue's own switch comes first: a disabled queue stays shut even once downstream queues
    // are ignored.
    return mValidToPop && (sIgnoreDownStream.load(std::memory_order_relaxed) || IsDownStreamQueuesValidToPush());
}

bool ProcessQueueInterface::IsDownStreamQueuesValidToPush() const {
    // One full queue holds back the pop for all; with no downstream queues the test is true.
    return std::all_of(mDownStreamQueues.begin(), mDownStreamQueues.end(), [](const BoundedSenderQueueInterface* q) {
        return q->IsValidToPush();
    });
}

size_t ProcessQueueInterface::StampForPush(ProcessQueueItem& item) const {
    item.mEnqueTime = mClock();
    item.mDataSize = item.mEventGroup.DataSize();
    return item.mDataSize;
}

void ProcessQueueInterface::CountPush(size_t size) {
    AddCounter(mInItemsTotal, 1);
    AddCounter(mInItemDataSizeBytes, size);
    SetIntGauge(mQueueSizeTotal, Size());
    AddIntGauge(mQueueDataSizeByte, size);
}

bool ProcessQueueInterface::PopFront(Items& items, bool hasData, std::unique_ptr<ProcessQueueItem>& item) {
    AddCounter(mFetchTimesCnt, 1);
    if (!hasData) {
        return false;
    }
    // Counted before the gate: an empty, a blocked and a successful call give three fetches, two
    // of them valid.
    AddCounter(mValidFetchTimesCnt, 1);
    if (!IsValidToPop()) {
        return false;
    }
    item = std::move(items.front());
    items.pop_front();
    // Under the queue manager's lock: the pipeline manager's read lock comes after it.
    item->mInProcessPipeline = mServices.Pipelines().FindConfigByName(mConfigName);
    // With no pipeline under the name, the item is still handed out, its pointer null and no count
    // raised.
    if (item->mInProcessPipeline) {
        item->mInProcessPipeline->AddInProcessCount();
    }
    return true;
}

void ProcessQueueInterface::CountPop(const ProcessQueueItem& item) {
    AddCounter(mOutItemsTotal, 1);
    AddTimeCounter(mTotalDelayMs, mClock() - item.mEnqueTime);
    SetIntGauge(mQueueSizeTotal, Size());
    SubIntGauge(mQueueDataSizeByte, item.mDataSize);
}

void ProcessQueueInterface::MoveItemsTo(ProcessQueueInterface& successor) {
    std::unique_ptr<ProcessQueueItem> item;
    // TakeFront bypasses the pop gate and raises no in-process count, so a disabled queue can be
    // emptied too.
    while (TakeFront(item)) {
        successor.Adopt(std::move(item));
    }
}

void ProcessQueueInterface::GivePipelineToItems(Items& items, const std::shared_ptr<CollectionPipeline>& pipeline) {
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i]->mPipeline) {
            items[i]->mPipeline = pipeline;
        }
    }
}

} // namespace ferrow
