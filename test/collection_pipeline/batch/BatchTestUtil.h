// Building batches in tests: a whole group taken over as the batcher opens a batch,
// and an event of type 0 (none), which no producer makes but a batch may still meet.
#pragma once

#include <memory>
#include <utility>

#include "collection_pipeline/batch/BatchedEvents.h"
#include "models/PipelineEvent.h"

namespace ferrow::test {

// The group's events, tags, buffer and checkpoint as one batch; the group is left
// without events.
inline BatchedEvents TakeBatch(PipelineEventGroup& group, StringView packId = StringView()) {
    std::shared_ptr<SourceBuffer> buffer = group.GetSourceBuffer();
    std::shared_ptr<RangeCheckpoint> checkpoint = group.GetExactlyOnceCheckpoint();
    return BatchedEvents(std::move(group.MutableEvents()), SizedMap(group.GetTags()), std::move(buffer), packId,
                         std::move(checkpoint));
}

class NoneEvent : public PipelineEvent {
public:
    NoneEvent() : PipelineEvent(static_cast<Type>(0), nullptr) {}
    std::unique_ptr<PipelineEvent> Copy() const override { return std::make_unique<NoneEvent>(); }
};

} // namespace ferrow::test
