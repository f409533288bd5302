// What every process queue shares: the pipeline's priority and configuration name, the
// sender queues downstream of it, and the rule that it is popped only while popping is
// enabled and every downstream queue accepts data (back-pressure from the sending side).
// A pop counts the group on the pipeline registered under the configuration name.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "collection_pipeline/queue/ItemRing.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/QueueInterface.h"

namespace ferrow {

class BoundedSenderQueueInterface;
class CollectionPipeline;
class PipelineServices;

namespace test {
class QueueProbe;
}

class ProcessQueueInterface : virtual public QueueInterface<std::unique_ptr<ProcessQueueItem>> {
public:
    // The most-derived class builds the QueueInterface part (key, capacity, context)
    // first. Popping starts disabled.
    ProcessQueueInterface(uint32_t priority, const CollectionPipelineContext& ctx);

    // Gives every queued item without a pipeline this one; the others keep theirs.
    virtual void SetPipelineForItems(const std::shared_ptr<CollectionPipeline>& pipeline) = 0;

    // Null pointers are left out.
    void SetDownStreamQueues(std::vector<BoundedSenderQueueInterface*>&& queues);
    bool IsValidToPop() const;
    bool IsDownStreamQueuesValidToPush() const;
    // At exit every sender queue takes what comes (into its extra buffer), and what the
    // exit cannot send is counted there: from then on no process queue waits for one.
    static void IgnoreDownStreamFromNowOn() { sIgnoreDownStream.store(true, std::memory_order_relaxed); }
    void EnablePop() { mValidToPop = true; }
    void DisablePop() { mValidToPop = false; }

    // Hands every group, oldest first, to the queue that replaces this one under its key,
    // which keeps them all, past its capacity if need be; this one is left empty.
    void MoveItemsTo(ProcessQueueInterface& successor);

    uint32_t GetPriority() const { return mPriority; }
    void SetPriority(uint32_t priority) { mPriority = priority; }
    const std::string& GetConfigName() const { return mConfigName; }
    void SetConfigName(const std::string& configName) { mConfigName = configName; }

protected:
    using Items = ItemRing<std::unique_ptr<ProcessQueueItem>>;

    // Stamps and measures an item about to be appended; returns its size.
    size_t StampForPush(ProcessQueueItem& item) const;
    // The metrics of an accepted push, once the item is in.
    void CountPush(size_t size);
    // The pop up to the hand-over, counting the attempt: false when `hasData` is false
    // or the queue may not be popped. Otherwise the front item moves into `item`,
    // carrying the pipeline registered under the configuration name, whose in-flight
    // count it raised.
    bool PopFront(Items& items, bool hasData, std::unique_ptr<ProcessQueueItem>& item);
    // The metrics of a take-out, once the queue's size is updated.
    void CountPop(const ProcessQueueItem& item);
    static void GivePipelineToItems(Items& items, const std::shared_ptr<CollectionPipeline>& pipeline);
    // The oldest group, out of the queue without a pop; false when there is none.
    virtual bool TakeFront(std::unique_ptr<ProcessQueueItem>& item) = 0;
    // Appends a group its predecessor had accepted: neither refused nor evicted for it.
    virtual void Adopt(std::unique_ptr<ProcessQueueItem>&& item) = 0;

    CounterPtr mFetchTimesCnt;
    CounterPtr mValidFetchTimesCnt;
    // Those of the context the queue was made for: a pop finds its item's pipeline there.
    PipelineServices& mServices;

private:
    friend class test::QueueProbe;

    uint32_t mPriority;
    std::string mConfigName;
    std::vector<BoundedSenderQueueInterface*> mDownStreamQueues;
    bool mValidToPop = false;
    static inline std::atomic<bool> sIgnoreDownStream{false};
};

} // namespace ferrow
