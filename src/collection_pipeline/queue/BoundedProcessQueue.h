// The process queue of a pipeline whose inputs can be held back: it refuses groups at
// its high watermark and, once popped down to its low watermark, tells each upstream
// receiver (for file inputs the blocked-event manager) with its key. Items come out in
// the order they went in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "collection_pipeline/queue/BoundedQueueInterface.h"
#include "collection_pipeline/queue/FeedbackInterface.h"
#include "collection_pipeline/queue/ItemRing.h"
#include "collection_pipeline/queue/ProcessQueueInterface.h"

namespace ferrow {

namespace test {
class QueueProbe;
}

class BoundedProcessQueue : public BoundedQueueInterface<std::unique_ptr<ProcessQueueItem>>,
                            public ProcessQueueInterface {
public:
    // Popping starts disabled; the record is published complete.
    BoundedProcessQueue(size_t cap,
                        size_t low,
                        size_t high,
                        QueueKey key,
                        uint32_t priority,
                        const CollectionPipelineContext& ctx,
                        WallClock clock = nullptr);

    // False while the queue is full; the item then stays with the caller, untouched.
    bool Push(std::unique_ptr<ProcessQueueItem>&& item) override;
    // False, with the argument unchanged, when the queue is empty or may not be popped.
    // Otherwise the oldest item, carrying the pipeline whose in-flight count the pop
    // raised (see ProcessQueueItem).
    bool Pop(std::unique_ptr<ProcessQueueItem>& item) override;
    size_t Size() const override { return mQueue.size(); }
    void SetPipelineForItems(const std::shared_ptr<CollectionPipeline>& pipeline) override;

    // Replaces the receivers, in order; null pointers are left out.
    void SetUpStreamFeedbacks(std::vector<FeedbackInterface*>&& feedbacks);
    void GiveFeedback() const override;

private:
    friend class test::QueueProbe;

    bool TakeFront(std::unique_ptr<ProcessQueueItem>& item) override;
    // Past the high watermark the queue stays closed until popped down to the low one.
    void Adopt(std::unique_ptr<ProcessQueueItem>&& item) override;

    ItemRing<std::unique_ptr<ProcessQueueItem>> mQueue;
    std::vector<FeedbackInterface*> mUpStreamFeedbacks;
};

} // namespace ferrow
