// One span of a distributed trace: identifiers, name, kind, times, status, tags,
// the events during the span, links to other spans and the tags of the
// instrumentation scope. Inner events and links reach the group's buffer through
// the span that holds them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "models/PipelineEvent.h"
#include "models/SizedContainer.h"
#include "models/StringView.h"

namespace Json {
class Value;
}

namespace ferrow {

class SpanEvent : public PipelineEvent {
public:
    static constexpr Type sType = Type::SPAN;

    // Conventional keys of the scope tags.
    static const std::string sOtlpScopeNameKey; // "otlp.scope.name"
    static const std::string sOtlpScopeVersionKey; // "otlp.scope.version"

    enum class Kind : int32_t { Unspecified = 0, Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
    enum class StatusCode : int32_t { Unset = 0, Ok = 1, Error = 2 };

    // What inner events and links share: their tags, and the span through whose
    // group they copy strings. A part belongs to the span that holds it: assigning
    // another part's content keeps this part's span, and only the span adds parts.
    class SpanPart {
    public:
        explicit SpanPart(SpanEvent* owner) : mSpanEventPtr(owner) {}
        SpanPart(const SpanPart&) = default;
        SpanPart(SpanPart&&) noexcept = default;
        SpanPart& operator=(const SpanPart& other) {
            mTags = other.mTags;
            return *this;
        }
        SpanPart& operator=(SpanPart&& other) noexcept {
            mTags = std::move(other.mTags);
            return *this;
        }

        StringView GetTag(StringView key) const { return mTags.Get(key); }
        bool HasTag(StringView key) const { return mTags.Has(key); }
        void DelTag(StringView key) { mTags.Erase(key); }
        // Copies key, then value; nothing happens when the span is detached.
        void SetTag(StringView key, StringView value) { mSpanEventPtr->CopyPairInto(mTags, key, value); }
        void SetTagNoCopy(StringView key, StringView value) { mTags.Insert(key, value); }
        const SizedMap& GetTags() const { return mTags; }

        const std::shared_ptr<SourceBuffer>& GetSourceBuffer() const { return mSpanEventPtr->GetSourceBuffer(); }

    protected:
        friend class SpanEvent;
        void CopyInto(StringView& field, StringView value) const { mSpanEventPtr->CopyInto(field, value); }

        SizedMap mTags;
        SpanEvent* mSpanEventPtr;
    };

    class InnerEvent : public SpanPart {
    public:
        using SpanPart::SpanPart;

        uint64_t GetTimestamp() const { return mTimestamp; }
        void SetTimestamp(uint64_t t) { mTimestamp = t; }
        StringView GetName() const { return mName; }
        void SetName(StringView name) { CopyInto(mName, name); }

        // 56 + name length + tag bytes.
        size_t DataSize() const { return 56 + mName.size() + mTags.DataSize(); }
        // {"name", "timestamp", "attributes" when there are tags}.
        Json::Value ToJson() const;

    private:
        uint64_t mTimestamp = 0;
        StringView mName;
    };

    class SpanLink : public SpanPart {
    public:
        using SpanPart::SpanPart;

        StringView GetTraceId() const { return mTraceId; }
        StringView GetSpanId() const { return mSpanId; }
        StringView GetTraceState() const { return mTraceState; }
        void SetTraceId(StringView id) { CopyInto(mTraceId, id); }
        void SetSpanId(StringView id) { CopyInto(mSpanId, id); }
        void SetTraceState(StringView state) { CopyInto(mTraceState, state); }

        // 48 + identifier, trace state and tag bytes.
        size_t DataSize() const { return 48 + mTraceId.size() + mSpanId.size() + mTraceState.size() + mTags.DataSize(); }
        // {"traceId", "spanId", "traceState" when set, "attributes" when there are tags}.
        Json::Value ToJson() const;

    private:
        StringView mTraceId;
        StringView mSpanId;
        StringView mTraceState;
    };

    explicit SpanEvent(PipelineEventGroup* group);

    // Inner events and links of the copy belong to the copy.
    std::unique_ptr<PipelineEvent> Copy() const override;
    void Reset() override;
    // 136 + the five string lengths + tag and scope-tag bytes + (24 + inner events)
    // + (24 + links).
    size_t DataSize() const override;

    // The string setters copy into the group's buffer; nothing happens on a span
    // that is not attached to a group.
    StringView GetTraceId() const { return mTraceId; }
    void SetTraceId(StringView id) { CopyInto(mTraceId, id); }
    StringView GetSpanId() const { return mSpanId; }
    void SetSpanId(StringView id) { CopyInto(mSpanId, id); }
    StringView GetTraceState() const { return mTraceState; }
    void SetTraceState(StringView state) { CopyInto(mTraceState, state); }
    StringView GetParentSpanId() const { return mParentSpanId; }
    void SetParentSpanId(StringView id) { CopyInto(mParentSpanId, id); }
    StringView GetName() const { return mName; }
    void SetName(StringView name) { CopyInto(mName, name); }

    Kind GetKind() const { return mKind; }
    void SetKind(Kind kind) { mKind = kind; }
    uint64_t GetStartTime() const { return mStartTime; }
    void SetStartTime(uint64_t t) { mStartTime = t; }
    uint64_t GetEndTime() const { return mEndTime; }
    void SetEndTime(uint64_t t) { mEndTime = t; }
    StatusCode GetStatus() const { return mStatus; }
    void SetStatus(StatusCode status) { mStatus = status; }

    StringView GetTag(StringView key) const { return mTags.Get(key); }
    bool HasTag(StringView key) const { return mTags.Has(key); }
    void DelTag(StringView key) { mTags.Erase(key); }
    void SetTag(StringView key, StringView value) { CopyPairInto(mTags, key, value); }
    void SetTagNoCopy(StringView key, StringView value) { mTags.Insert(key, value); }
    const SizedMap& GetTags() const { return mTags; }

    StringView GetScopeTag(StringView key) const { return mScopeTags.Get(key); }
    bool HasScopeTag(StringView key) const { return mScopeTags.Has(key); }
    void DelScopeTag(StringView key) { mScopeTags.Erase(key); }
    void SetScopeTag(StringView key, StringView value) { CopyPairInto(mScopeTags, key, value); }
    void SetScopeTagNoCopy(StringView key, StringView value) { mScopeTags.Insert(key, value); }
    const SizedMap& GetScopeTags() const { return mScopeTags; }

    // The reference stays valid until the next AddEvent (AddLink) on this span.
    InnerEvent& AddEvent();
    SpanLink& AddLink();
    const std::vector<InnerEvent>& GetEvents() const { return mEvents; }
    const std::vector<SpanLink>& GetLinks() const { return mLinks; }
    // Write access to the parts, without insertion: a part added from outside would
    // still copy its strings through the span it came from.
    std::span<InnerEvent> MutableEvents() { return mEvents; }
    std::span<SpanLink> MutableLinks() { return mLinks; }

    // "unspecified" ... "consumer"; "unknown" for any other value.
    static const std::string& KindToString(Kind kind);
    // "OK" for Ok, "ERROR" for Error, "UNSET" for every other value.
    static const std::string& StatusToString(StatusCode status);

private:
    friend class SpanPart;
    // Copies `value` into the group's buffer and points `field` at the copy.
    void CopyInto(StringView& field, StringView value) const;
    void CopyPairInto(SizedMap& map, StringView key, StringView value) const;

    StringView mTraceId;
    StringView mSpanId;
    StringView mTraceState;
    StringView mParentSpanId;
    StringView mName;
    Kind mKind = Kind::Unspecified;
    uint64_t mStartTime = 0;
    uint64_t mEndTime = 0;
    SizedMap mTags;
    std::vector<InnerEvent> mEvents;
    std::vector<SpanLink> mLinks;
    StatusCode mStatus = StatusCode::Unset;
    SizedMap mScopeTags;
};

} // namespace ferrow
