// The base of every event kind a group carries (log, metric, span, raw). An event
// owns no string bytes: it reaches its group's `SourceBuffer` through the group it
// is attached to, so the copying setters of every kind need an attached event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ferrow {

class PipelineEventGroup;
class SourceBuffer;

class PipelineEvent {
public:
    enum class Type : uint32_t {
        LOG = 1,
        METRIC = 2,
        SPAN = 3,
        RAW = 4,
    };

    virtual ~PipelineEvent() = default;
    PipelineEvent(const PipelineEvent&) = delete;
    PipelineEvent& operator=(const PipelineEvent&) = delete;

    // A new event of the same kind, owned by the caller, whose views point at the
    // same bytes and whose group pointer is this event's.
    virtual std::unique_ptr<PipelineEvent> Copy() const = 0;
    // Back to the state of a new event, detached from any group; storage is kept.
    virtual void Reset();
    // Size estimate in bytes, summed by the group for queue and batch limits.
    virtual size_t DataSize() const { return 16; }

    Type GetType() const { return mType; }

    int64_t GetTimestamp() const { return mTimestamp; }
    std::optional<uint32_t> GetTimestampNanosecond() const { return mTimestampNanosecond; }
    void SetTimestamp(int64_t t) {
        mTimestamp = t;
        mTimestampNanosecond.reset();
    }
    void SetTimestamp(int64_t t, uint32_t ns) {
        mTimestamp = t;
        mTimestampNanosecond = ns;
    }

    PipelineEventGroup* GetPipelineEventGroup() const { return mPipelineEventGroupPtr; }
    void SetPipelineEventGroup(PipelineEventGroup* group) { mPipelineEventGroupPtr = group; }

    // The group's buffer pointer, without taking a reference; a null pointer when the
    // event is not attached to a group.
    const std::shared_ptr<SourceBuffer>& GetSourceBuffer() const;

    template <typename T>
    bool Is() const {
        return mType == T::sType;
    }

protected:
    PipelineEvent(Type type, PipelineEventGroup* group) : mType(type), mPipelineEventGroupPtr(group) {}
    // Copies the base fields into a freshly made event of the same kind.
    void CopyBaseTo(PipelineEvent& target) const {
        target.mTimestamp = mTimestamp;
        target.mTimestampNanosecond = mTimestampNanosecond;
        target.mPipelineEventGroupPtr = mPipelineEventGroupPtr;
    }

    const Type mType;
    int64_t mTimestamp = 0;
    std::optional<uint32_t> mTimestampNanosecond;
    PipelineEventGroup* mPipelineEventGroupPtr = nullptr;
};

// "Log", "Metric", "Span", "Raw"; the empty text for any other type.
const std::string& EventTypeToString(PipelineEvent::Type type);

} // namespace ferrow
