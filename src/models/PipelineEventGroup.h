// The unit of data that travels through a pipeline: events of one kind, the tags
// and metadata they share, and the `SourceBuffer` that holds all their strings.
// Built by an input, handed on by move, copied only explicitly (`Copy`), taken apart
// by a flusher. Used by one thread at a time; no lock. A group read for exactly-once
// delivery carries the range checkpoint of its read, which copies share.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "models/GroupCheckpoint.h"
#include "models/PipelineEventPtr.h"
#include "models/SizedContainer.h"
#include "models/SourceBuffer.h"
#include "models/SourcePosition.h"
#include "models/StringView.h"

namespace ferrow {

class EventPool;
struct RangeCheckpoint;
class LogEvent;
class MetricEvent;
class RawEvent;
class SpanEvent;

// Keys of group metadata, shared across subsystems by value.
enum class EventGroupMetaKey : int32_t {
    LOG_FILE_PATH = 1,
    CONTAINER_LOG_FORMAT = 2,
    LOG_FILE_OFFSET_KEY = 3,
    HAS_PARTIAL_LOG = 4,
    PROMETHEUS_SCRAPE_STATE = 15,
    PROMETHEUS_SCRAPE_DURATION = 16,
    PROMETHEUS_SCRAPE_BODY_SIZE = 17,
    PROMETHEUS_SAMPLES_SCRAPED = 18,
    PROMETHEUS_SCRAPE_TIMESTAMP_MILLISEC = 19,
    PROMETHEUS_UP_STATE = 20,
    PROMETHEUS_TARGET_HASH = 21,
    PROMETHEUS_STREAM_TOTAL = 22,
    INTERNAL_DATA_TARGET_REGION = 23,
    INTERNAL_DATA_TYPE = 24,
    SOURCE_ID = 25,
    // How a scrape's lines are written, when not in the Prometheus text format.
    PROMETHEUS_EXPOSITION_FORMAT = 26,
    // The block goes on with a record that a full read buffer cut: its first lines are
    // the rest of that record, up to the next record's start.
    LOG_CONTINUES_RECORD = 27,
};

using EventsContainer = std::vector<PipelineEventPtr>;
using GroupMetadata = std::map<EventGroupMetaKey, StringView>;

class PipelineEventGroup {
public:
    explicit PipelineEventGroup(const std::shared_ptr<SourceBuffer>& sourceBuffer);
    // Re-points every event to the new group; the source is left empty.
    PipelineEventGroup(PipelineEventGroup&& other) noexcept;
    // The target's previous events are deleted, pooled ones included.
    PipelineEventGroup& operator=(PipelineEventGroup&& other) noexcept;
    PipelineEventGroup(const PipelineEventGroup&) = delete;
    PipelineEventGroup& operator=(const PipelineEventGroup&) = delete;
    // Gives pooled events back to their pools, then deletes the rest.
    ~PipelineEventGroup();

    // A group sharing the buffer and the checkpoint, with copies of metadata, tags
    // and events (views copied, bytes shared); copied entries keep their pool marks.
    // Empty entries are not copied.
    PipelineEventGroup Copy() const;

    // Create* hands the new event to the caller; Add* appends it to the list and
    // returns it. With `fromPool`, the event comes from `pool`, or from the calling
    // thread's pool when `pool` is null, and goes back there when the group dies.
    std::unique_ptr<LogEvent> CreateLogEvent(bool fromPool = false, EventPool* pool = nullptr);
    LogEvent* AddLogEvent(bool fromPool = false, EventPool* pool = nullptr);
    std::unique_ptr<MetricEvent> CreateMetricEvent(bool fromPool = false, EventPool* pool = nullptr);
    MetricEvent* AddMetricEvent(bool fromPool = false, EventPool* pool = nullptr);
    std::unique_ptr<SpanEvent> CreateSpanEvent(bool fromPool = false, EventPool* pool = nullptr);
    SpanEvent* AddSpanEvent(bool fromPool = false, EventPool* pool = nullptr);
    std::unique_ptr<RawEvent> CreateRawEvent(bool fromPool = false, EventPool* pool = nullptr);
    RawEvent* AddRawEvent(bool fromPool = false, EventPool* pool = nullptr);

    // The list may hold empty entries (a processor released or moved an event out);
    // readers skip them.
    const EventsContainer& GetEvents() const { return mEvents; }
    EventsContainer& MutableEvents() { return mEvents; }

    void SetMetadata(EventGroupMetaKey key, StringView value);
    void SetMetadataNoCopy(EventGroupMetaKey key, StringView value) { mMetadata[key] = value; }
    StringView GetMetadata(EventGroupMetaKey key) const;
    bool HasMetadata(EventGroupMetaKey key) const { return mMetadata.find(key) != mMetadata.end(); }
    void DelMetadata(EventGroupMetaKey key) { mMetadata.erase(key); }
    const GroupMetadata& GetAllMetadata() const { return mMetadata; }

    void SetTag(StringView key, StringView value);
    void SetTagKeyNoCopy(StringView key, StringView value);
    void SetTagNoCopy(StringView key, StringView value) { InsertTag(key, value); }
    StringView GetTag(StringView key) const { return mTags.Get(key); }
    bool HasTag(StringView key) const { return mTags.Has(key); }
    void DelTag(StringView key) { mTags.Erase(key); }
    const SizedMap& GetTags() const { return mTags; }

    const std::shared_ptr<SourceBuffer>& GetSourceBuffer() const { return mSourceBuffer; }

    // Empty unless the reader attached one; the group never changes it.
    const std::shared_ptr<RangeCheckpoint>& GetExactlyOnceCheckpoint() const { return mExactlyOnceCheckpoint; }
    // A template, so that the caller, which sees the range checkpoint whole, also hands
    // over what the group asks of it (GroupCheckpoint).
    template <typename Checkpoint>
    void SetExactlyOnceCheckpoint(const std::shared_ptr<Checkpoint>& checkpoint) {
        mExactlyOnceCheckpoint = checkpoint;
        mGroupCheckpoint = checkpoint.get();
    }
    // True when the checkpoint is set and its range message has a hash key: such a
    // group is sent on its own, never batched.
    bool IsExactlyOnce() const;

    // The file the group's events were read from and the offset of the block they
    // came in (unset: not a file's); its batches start from there.
    const SourcePosition& GetSourcePosition() const { return mSourcePosition; }
    void SetSourcePosition(const SourcePosition& position) { mSourcePosition = position; }

    // Hash of the tags (in key order) and the SOURCE_ID metadata; batchers keep
    // groups with different values apart.
    uint64_t GetTagsHash() const;
    // 72 + the events' sizes + the tags' byte count; metadata is not counted.
    size_t DataSize() const;

private:
    void AttachEvents();
    // A group's tags come one by one from its input and the processors, most groups
    // ending with a handful: room for that many at the first, instead of an array
    // grown and copied three times for every group.
    static constexpr size_t kFirstTagCapacity = 8;
    void InsertTag(StringView key, StringView value) {
        if (mTags.Empty()) {
            mTags.Reserve(kFirstTagCapacity);
        }
        mTags.Insert(key, value);
    }

    GroupMetadata mMetadata;
    SizedMap mTags;
    EventsContainer mEvents;
    std::shared_ptr<SourceBuffer> mSourceBuffer;
    std::shared_ptr<RangeCheckpoint> mExactlyOnceCheckpoint;
    // The same object; null when the above is.
    const GroupCheckpoint* mGroupCheckpoint = nullptr;
    SourcePosition mSourcePosition;
};

} // namespace ferrow
