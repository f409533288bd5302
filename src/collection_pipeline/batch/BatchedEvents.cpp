/*
 * Builds, moves and empties a batch whose events point into its source buffers. Destruction and
 * move assignment share Release, which gives pooled events back, while Clear only empties the
 * members and resets the size for reuse.
 */
#include "collection_pipeline/batch/BatchedEvents.h"

#include <utility>

#include "checkpoint/RangeCheckpoint.h"
#include "models/EventPool.h"

namespace ferrow {

BatchedEvents::BatchedEvents(EventsContainer&& events,
                             SizedMap&& tags,
                             std::shared_ptr<SourceBuffer>&& sourceBuffer,
                             StringView packIdPrefix,
                             std::shared_ptr<RangeCheckpoint>&& exactlyOnceCheckpoint)
    : mEvents(std::move(events)),
      mTags(std::move(tags)),
      mExactlyOnceCheckpoint(std::move(exactlyOnceCheckpoint)),
      mPackIdPrefix(packIdPrefix) {
    mSourceBuffers.emplace_back(std::move(sourceBuffer));
    // Counted from the members, as the parameters have been moved from by now; null events add
    // nothing.
    mSizeBytes = 72 + mTags.DataSize();
    for (const auto& event : mEvents) {
        if (event) {
            mSizeBytes += event->DataSize();
        }
    }
}

BatchedEvents& BatchedEvents::operator=(BatchedEvents&& other) noexcept {
    if (this != &other) {
        // Without the self check, this would empty the batch before it is moved onto itself.
        Release();
        mEvents = std::move(other.mEvents);
        mTags = std::move(other.mTags);
        mSourceBuffers = std::move(other.mSourceBuffers);
        mSizeBytes = other.mSizeBytes;
        mExactlyOnceCheckpoint = std::move(other.mExactlyOnceCheckpoint);
        mPackIdPrefix = other.mPackIdPrefix;
        mSource = other.mSource;
    }
    return *this;
}

BatchedEvents::~BatchedEvents() {
    Release();
}

void BatchedEvents::Release() noexcept {
    // Comes first, while the buffers are still held; clearing mEvents last deletes the events that
    // did not go to a pool.
    ReleaseEventsToPools(mEvents);
    mExactlyOnceCheckpoint.reset();
    mSourceBuffers.clear();
    mTags.Clear();
    mEvents.clear();
}

void BatchedEvents::Clear() {
    mEvents.clear();
    mTags.Clear();
    mSourceBuffers.clear();
    mSizeBytes = 0;
    mExactlyOnceCheckpoint.reset();
    mPackIdPrefix = StringView();
    mSource = SourcePosition();
}

} // namespace ferrow
