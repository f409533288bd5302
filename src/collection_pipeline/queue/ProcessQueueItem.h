// One event group on its way from an input to a processing thread: created by the
// producer, owned by its process queue while queued, moved to the processing thread by
// the pop.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "models/PipelineEventGroup.h"

namespace ferrow {

class CollectionPipeline;

struct ProcessQueueItem {
    ProcessQueueItem(PipelineEventGroup&& group, size_t inputIndex)
        : mEventGroup(std::move(group)), mInputIndex(inputIndex) {}

    PipelineEventGroup mEventGroup;
    // When set, the pipeline that must process the item (it was queued before its
    // pipeline was replaced) and keeps alive; when empty, the processing thread looks
    // the pipeline up by configuration name.
    std::shared_ptr<CollectionPipeline> mPipeline;
    // The producing input's position in its pipeline: whose inner processors run.
    size_t mInputIndex = 0;
    // Set by the queue's push.
    std::chrono::system_clock::time_point mEnqueTime{};
    // The group's DataSize as the push measured it; the group does not change while
    // queued, so the take-out subtracts the same amount without measuring again.
    size_t mDataSize = 0;
    // Set by the pop: the pipeline whose in-flight count the pop raised (the one
    // registered under the queue's configuration name then), empty when none was. The
    // processing thread releases exactly this one, whatever pipeline processes the item.
    std::shared_ptr<CollectionPipeline> mInProcessPipeline;
};

} // namespace ferrow
