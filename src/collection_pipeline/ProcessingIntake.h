// Where an input hands an event group to the processing threads, waiting for room: the
// agent's processing road, which sits above the pipeline framework, or a test's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "collection_pipeline/queue/QueueKey.h"

namespace ferrow {

class PipelineEventGroup;

class ProcessingIntake {
public:
    virtual ~ProcessingIntake() = default;

    // Offers the group to the key's process queue up to `retryTimes` times, pausing
    // between two; true when it was queued, false with the group moved back into
    // `group` untouched. Without `wake` an accepted group's wake-up is owed
    // (ProcessQueueManager::PushWaitingForRoom says more).
    virtual bool PushQueue(QueueKey key, size_t inputIndex, PipelineEventGroup&& group, uint32_t retryTimes, bool wake)
        = 0;
};

} // namespace ferrow
