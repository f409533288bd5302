/*
 * Creates, moves, copies and tears down event groups. Make takes an event from the heap or a pool,
 * already pointing at the group, and Append records that choice in the list entry for the
 * destructor to act on. Events hold the plain address of their group, so a move or copy must end
 * with AttachEvents. Tags and metadata are views, copied into the shared buffer unless a no-copy
 * setter is used.
 */
#include "models/PipelineEventGroup.h"

#include <functional>
#include <string_view>
#include <utility>

#include "common/HashUtil.h"
#include "models/EventPool.h"
#include "models/LogEvent.h"
#include "models/MetricEvent.h"
#include "models/RawEvent.h"
#include "models/SpanEvent.h"

namespace ferrow {

PipelineEventGroup::PipelineEventGroup(const std::shared_ptr<SourceBuffer>& sourceBuffer)
    : mSourceBuffer(sourceBuffer) {
}

PipelineEventGroup::PipelineEventGroup(PipelineEventGroup&& other) noexcept
    : mMetadata(std::move(other.mMetadata)),
      mTags(std::move(other.mTags)),
      mEvents(std::move(other.mEvents)),
      mSourceBuffer(std::move(other.mSourceBuffer)),
      mExactlyOnceCheckpoint(std::move(other.mExactlyOnceCheckpoint)),
      mGroupCheckpoint(std::exchange(other.mGroupCheckpoint, nullptr)),
      mSourcePosition(other.mSourcePosition) {
    // The standard leaves a moved-from map in an unspecified state, so the source is cleared
    // explicitly.
    other.mMetadata.clear();
    other.mTags.Clear();
    other.mEvents.clear();
    AttachEvents();
}

PipelineEventGroup& PipelineEventGroup::operator=(PipelineEventGroup&& other) noexcept {
    // Without this test, a self-move would go on to clear the group's own metadata, tags and
    // events.
    if (this == &other) {
        return *this;
    }
    mMetadata = std::move(other.mMetadata);
    other.mMetadata.clear();
    mTags = std::move(other.mTags);
    other.mTags.Clear();
    mEvents = std::move(other.mEvents);
    other.mEvents.clear();
    // Done after the old metadata, tags and events are replaced: their views may point into the
    // old buffer, which this frees if nobody else shares it.
    mSourceBuffer = std::move(other.mSourceBuffer);
    mExactlyOnceCheckpoint = std::move(other.mExactlyOnceCheckpoint);
    // A plain pointer is not nulled by a move. Left set, it would let IsExactlyOnce on the source
    // read a checkpoint that the source no longer keeps alive.
    mGroupCheckpoint = std::exchange(other.mGroupCheckpoint, nullptr);
    mSourcePosition = other.mSourcePosition;
    AttachEvents();
    return *this;
}

PipelineEventGroup::~PipelineEventGroup() {
    // Runs first, while the buffer still holds the bytes the events' views point at. A moved-from
    // group has an empty list, so no event is handed back twice.
    ReleaseEventsToPools(mEvents);
    mGroupCheckpoint = nullptr;
    mExactlyOnceCheckpoint.reset();
    mSourceBuffer.reset();
}

// Needed whenever the events end up in a group at another address; otherwise they would look for
// their buffer through the old group.
void PipelineEventGroup::AttachEvents() {
    for (auto& event : mEvents) {
        if (event) {
            event->SetPipelineEventGroup(this);
        }
    }
}

PipelineEventGroup PipelineEventGroup::Copy() const {
    PipelineEventGroup copy(mSourceBuffer);
    copy.mMetadata = mMetadata;
    copy.mTags = mTags;
    copy.mExactlyOnceCheckpoint = mExactlyOnceCheckpoint;
    copy.mGroupCheckpoint = mGroupCheckpoint;
    copy.mSourcePosition = mSourcePosition;
    // An upper bound, since empty entries count too: five entries with two empty reserve five and
    // fill three.
    copy.mEvents.reserve(mEvents.size());
    for (const auto& event : mEvents) {
        if (event) {
            copy.mEvents.emplace_back(event.Copy());
        }
    }
    // Event copies start with the source group's pointer, so they are re-pointed here. If the
    // return moves the group, the move constructor does it again.
    copy.AttachEvents();
    return copy;
}

namespace {

// The pool operation that hands out events of each kind.
template <typename T>
struct PoolAcquire;
// The general template has no definition, so Make with a pooled path for an unlisted event type
// fails to compile.
template <>
struct PoolAcquire<LogEvent> {
    static constexpr auto sAcquire = &EventPool::AcquireLogEvent;
};
template <>
struct PoolAcquire<MetricEvent> {
    static constexpr auto sAcquire = &EventPool::AcquireMetricEvent;
};
template <>
struct PoolAcquire<SpanEvent> {
    static constexpr auto sAcquire = &EventPool::AcquireSpanEvent;
};
template <>
struct PoolAcquire<RawEvent> {
    static constexpr auto sAcquire = &EventPool::AcquireRawEvent;
};

template <typename T>
std::unique_ptr<T> Make(PipelineEventGroup* group, bool fromPool, EventPool* pool) {
    if (!fromPool) {
        return std::make_unique<T>(group);
    }
    // An explicit pool wins over the calling thread's own.
    EventPool* source = pool != nullptr ? pool : TryGetThreadLocalEventPool();
    if (source == nullptr) {
        return std::make_unique<T>(group); // the thread's pool is gone: thread exit
    }
    return (source->*PoolAcquire<T>::sAcquire)(group);
}

template <typename T>
T* Append(EventsContainer& events, std::unique_ptr<T>&& event, bool fromPool, EventPool* pool) {
    // Taken before the move empties `event`. The pointer stays good when the list grows, because
    // only the owning entries are relocated.
    T* raw = event.get();
    events.emplace_back(std::move(event), fromPool, pool);
    return raw;
}

} // namespace

// The event points at this group but is not in its list, so moving the group does not re-point it.
// The caller must attach it again after such a move.
std::unique_ptr<LogEvent> PipelineEventGroup::CreateLogEvent(bool fromPool, EventPool* pool) {
    return Make<LogEvent>(this, fromPool, pool);
}
LogEvent* PipelineEventGroup::AddLogEvent(bool fromPool, EventPool* pool) {
    return Append(mEvents, Make<LogEvent>(this, fromPool, pool), fromPool, pool);
}
std::unique_ptr<MetricEvent> PipelineEventGroup::CreateMetricEvent(bool fromPool, EventPool* pool) {
    return Make<MetricEvent>(this, fromPool, pool);
}
MetricEvent* PipelineEventGroup::AddMetricEvent(bool fromPool, EventPool* pool) {
    return Append(mEvents, Make<MetricEvent>(this, fromPool, pool), fromPool, pool);
}
std::unique_ptr<SpanEvent> PipelineEventGroup::CreateSpanEvent(bool fromPool, EventPool* pool) {
    return Make<SpanEvent>(this, fromPool, pool);
}
SpanEvent* PipelineEventGroup::AddSpanEvent(bool fromPool, EventPool* pool) {
    return Append(mEvents, Make<SpanEvent>(this, fromPool, pool), fromPool, pool);
}
std::unique_ptr<RawEvent> PipelineEventGroup::CreateRawEvent(bool fromPool, EventPool* pool) {
    return Make<RawEvent>(this, fromPool, pool);
}
RawEvent* PipelineEventGroup::AddRawEvent(bool fromPool, EventPool* pool) {
    return Append(mEvents, Make<RawEvent>(this, fromPool, pool), fromPool, pool);
}

void PipelineEventGroup::SetMetadata(EventGroupMetaKey key, StringView value) {
    // The buffer is used without a null test, unlike in MetricEvent's setters, so the group must
    // have one; a moved-from group does not.
    mMetadata[key] = mSourceBuffer->CopyString(value);
}

StringView PipelineEventGroup::GetMetadata(EventGroupMetaKey key) const {
    auto it = mMetadata.find(key);
    // A missing key and a stored empty value look the same here; HasMetadata tells them apart.
    return it == mMetadata.end() ? StringView() : it->second;
}

void PipelineEventGroup::SetTag(StringView key, StringView value) {
    StringBuffer k = mSourceBuffer->CopyString(key);
    StringBuffer v = mSourceBuffer->CopyString(value);
    InsertTag(k, v);
}

void PipelineEventGroup::SetTagKeyNoCopy(StringView key, StringView value) {
    // Only the value is copied. The key's bytes must outlive the group and its copies, as those of
    // a string literal do.
    InsertTag(key, mSourceBuffer->CopyString(value));
}

bool PipelineEventGroup::IsExactlyOnce() const {
    return mGroupCheckpoint != nullptr && mGroupCheckpoint->HasHashKey();
}

uint64_t PipelineEventGroup::GetTagsHash() const {
    // The standard string hash, so the value matches what std::hash<std::string>
    // gives for the same bytes.
    std::hash<std::string_view> hasher;
    uint64_t seed = 0;
    for (const auto& tag : mTags) {
        // Key and value are hashed separately, so the tags "ab"="c" and "a"="bc" feed different
        // pieces even though their joined text is equal.
        HashCombine(seed, hasher(tag.first));
        HashCombine(seed, hasher(tag.second));
    }
    // Without SOURCE_ID an empty view is hashed, so a missing and an empty one give the same
    // result.
    HashCombine(seed, hasher(GetMetadata(EventGroupMetaKey::SOURCE_ID)));
    return seed;
}

size_t PipelineEventGroup::DataSize() const {
    // Two events reporting 100 and 50 give 72 + 150 = 222, plus the tags.
    size_t size = 72;
    for (const auto& event : mEvents) {
        if (event) {
            size += event->DataSize();
        }
    }
    return size + mTags.DataSize();
}

} // namespace ferrow
