// What every process queue shares: the pipeline's priority and configuration name, the
// sender queues downstream of it, and the rule that it is popped only while popping is
// enabled and every downstream queue accepts data (back-pressure from the sending side).
// A pop counts the group on the pipeline registered under the configuration name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/QueueInterface.h"

namespace ferrow {

class BoundedSenderQueueInterface;
class CollectionPipeline;

class ProcessQueueInterface : virtual public QueueInterface<std::unique_ptr<ProcessQueueItem>> {
public:
    // The most-derived class builds the QueueInterface part first. Popping starts disabled.
    ProcessQueueInterface(uint32_t priority, const CollectionPipelineContext& ctx);

    // Gives every queued item without a pipeline this one; the others keep theirs.
    virtual void SetPipelineForItems(const std::shared_ptr<CollectionPipeline>& pipeline) = 0;

    // Null pointers are left out.
    void SetDownStreamQueues(std::vector<BoundedSenderQueueInterface*>&& queues);
    bool IsValidToPop() const;
    bool IsDownStreamQueuesValidToPush() const;
    void EnablePop() { mValidToPop = true; }
    void DisablePop() { mValidToPop = false; }

    uint32_t GetPriority() const { return mPriority; }
    void SetPriority(uint32_t priority) { mPriority = priority; }
    const std::string& GetConfigName() const { return mConfigName; }

protected:
    // The pop's hand-over of the front item: raises the in-flight count of the pipeline
    // registered under the configuration name and records it in the item.
    void CountInProcess(ProcessQueueItem& item) const;

    CounterPtr mFetchTimesCnt;
    CounterPtr mValidFetchTimesCnt;

private:
    uint32_t mPriority;
    std::string mConfigName;
    std::vector<BoundedSenderQueueInterface*> mDownStreamQueues;
    bool mValidToPop = false;
};

} // namespace ferrow
