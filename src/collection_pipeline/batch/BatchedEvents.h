// One batch that a batcher hands to a serializer: events of one kind taken over from
// event groups, the group tags they share, the source buffers their strings point
// into, a size estimate, the exactly-once range checkpoint and the pack-id prefix.
// Handed on by move; a dying batch gives its pooled events back to their pools.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "models/PipelineEventGroup.h"
#include "models/SizedContainer.h"
#include "models/SourcePosition.h"
#include "models/SourceBuffer.h"
#include "models/StringView.h"

namespace ferrow {

struct RangeCheckpoint;

struct BatchedEvents {
    BatchedEvents() = default;
    // Takes over the events, tags and checkpoint of one group and holds its buffer;
    // the size is 72 + the tags' byte count + the events' data sizes.
    BatchedEvents(EventsContainer&& events,
                  SizedMap&& tags,
                  std::shared_ptr<SourceBuffer>&& sourceBuffer,
                  StringView packIdPrefix,
                  std::shared_ptr<RangeCheckpoint>&& exactlyOnceCheckpoint);
    BatchedEvents(BatchedEvents&& other) noexcept = default;
    // The target's own events are given back as by the destructor first.
    BatchedEvents& operator=(BatchedEvents&& other) noexcept;
    BatchedEvents(const BatchedEvents&) = delete;
    BatchedEvents& operator=(const BatchedEvents&) = delete;
    // Pooled events go back to their pools, each to the pool of its own kind; the
    // others are deleted after the buffers they point into are released.
    ~BatchedEvents();

    // Empties the batch for reuse. Events still held are deleted, pooled ones too:
    // the batcher calls it on a batch whose events were moved out.
    void Clear();

    EventsContainer mEvents;
    SizedMap mTags;
    std::vector<std::shared_ptr<SourceBuffer>> mSourceBuffers;
    uint64_t mSizeBytes = 0;
    std::shared_ptr<RangeCheckpoint> mExactlyOnceCheckpoint;
    // A view into one of mSourceBuffers; empty when none.
    StringView mPackIdPrefix;
    // The file of the batch's groups and where its first event lies in it (a batch
    // holds one reader's groups): what the exit takes the file's position back to when
    // the batch is neither sent nor buffered.
    SourcePosition mSource;

private:
    void Release() noexcept;
};

// The batches one hand-out produces, serialized by the flusher in order.
using BatchedEventsList = std::vector<BatchedEvents>;

} // namespace ferrow
