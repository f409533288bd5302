/*
 * Stores one trace span and turns its inner events and links into JSON. String setters go through
 * two helpers that copy into the group's buffer, and the parts reach the same helpers through a
 * pointer back to their span. That pointer must name the span holding the part, which copying has
 * to restore. Copying a span duplicates views, not bytes, so both spans depend on the same memory.
 */
#include "models/SpanEvent.h"

#include <json/json.h>

#include "models/SourceBuffer.h"

namespace ferrow {

const std::string SpanEvent::sOtlpScopeNameKey = "otlp.scope.name";
const std::string SpanEvent::sOtlpScopeVersionKey = "otlp.scope.version";

namespace {

// Strings are built from each view's full length, so a NUL byte inside a value does not cut it
// short, and the result no longer depends on the group's buffer.
Json::Value AttributesToJson(const SizedMap& tags) {
    Json::Value attributes(Json::objectValue);
    for (const auto& tag : tags) {
        attributes[std::string(tag.first)] = std::string(tag.second);
    }
    return attributes;
}

} // namespace

Json::Value SpanEvent::InnerEvent::ToJson() const {
    Json::Value root(Json::objectValue);
    root["name"] = std::string(mName);
    root["timestamp"] = static_cast<Json::Int64>(mTimestamp);
    if (!mTags.Empty()) {
        root["attributes"] = AttributesToJson(mTags);
    }
    return root;
}

Json::Value SpanEvent::SpanLink::ToJson() const {
    Json::Value root(Json::objectValue);
    root["traceId"] = std::string(mTraceId);
    root["spanId"] = std::string(mSpanId);
    if (!mTraceState.empty()) {
        root["traceState"] = std::string(mTraceState);
    }
    if (!mTags.Empty()) {
        root["attributes"] = AttributesToJson(mTags);
    }
    return root;
}

SpanEvent::SpanEvent(PipelineEventGroup* group) : PipelineEvent(Type::SPAN, group) {
}

std::unique_ptr<PipelineEvent> SpanEvent::Copy() const {
    auto copy = std::make_unique<SpanEvent>(mPipelineEventGroupPtr);
    CopyBaseTo(*copy);
    copy->mTraceId = mTraceId;
    copy->mSpanId = mSpanId;
    copy->mTraceState = mTraceState;
    copy->mParentSpanId = mParentSpanId;
    copy->mName = mName;
    copy->mKind = mKind;
    copy->mStartTime = mStartTime;
    copy->mEndTime = mEndTime;
    copy->mTags = mTags;
    copy->mEvents = mEvents;
    // Copying the vector copy-constructs its parts, which still point at the source span. Without
    // this step a later SetTag on a copied part would go through the source span, which may
    // already be gone.
    for (auto& event : copy->mEvents) {
        event.mSpanEventPtr = copy.get();
    }
    copy->mLinks = mLinks;
    for (auto& link : copy->mLinks) {
        link.mSpanEventPtr = copy.get();
    }
    copy->mStatus = mStatus;
    copy->mScopeTags = mScopeTags;
    return copy;
}

void SpanEvent::Reset() {
    PipelineEvent::Reset();
    mTraceId = StringView();
    mSpanId = StringView();
    mTraceState = StringView();
    mParentSpanId = StringView();
    mName = StringView();
    mKind = Kind::Unspecified;
    mStartTime = 0;
    mEndTime = 0;
    mStatus = StatusCode::Unset;
    mTags.Clear();
    mScopeTags.Clear();
    mEvents.clear();
    mLinks.clear();
}

// An estimate from fixed amounts plus string bytes. An empty span gives 136 + 24 + 24 = 184;
// adding an inner event named "retry" without tags adds 56 + 5, making 245.
size_t SpanEvent::DataSize() const {
    size_t size = 136 + mTraceId.size() + mSpanId.size() + mTraceState.size() + mParentSpanId.size()
        + mName.size() + mTags.DataSize() + mScopeTags.DataSize();
    size += 24;
    for (const auto& event : mEvents) {
        size += event.DataSize();
    }
    size += 24;
    for (const auto& link : mLinks) {
        size += link.DataSize();
    }
    return size;
}

void SpanEvent::CopyInto(StringView& field, StringView value) const {
    const auto& sb = GetSourceBuffer();
    if (sb) {
        field = sb->CopyString(value);
    }
}

// Setting a key that is already present still uses buffer space for both strings: Insert keeps the
// stored key view and takes over only the new value.
void SpanEvent::CopyPairInto(SizedMap& map, StringView key, StringView value) const {
    const auto& sb = GetSourceBuffer();
    if (!sb) {
        return;
    }
    StringBuffer k = sb->CopyString(key);
    StringBuffer v = sb->CopyString(value);
    map.Insert(k, v);
}

SpanEvent::InnerEvent& SpanEvent::AddEvent() {
    return mEvents.emplace_back(this);
}

SpanEvent::SpanLink& SpanEvent::AddLink() {
    return mLinks.emplace_back(this);
}

const std::string& SpanEvent::KindToString(Kind kind) {
    static const std::string sTexts[] = {"unspecified", "internal", "server", "client", "producer", "consumer"};
    static const std::string sUnknown = "unknown";
    auto value = static_cast<int32_t>(kind);
    // The enum can carry any int32_t through a cast, so the range is checked before indexing: 3
    // gives "client", while -1 and 6 give "unknown".
    if (value < 0 || value > 5) {
        return sUnknown;
    }
    return sTexts[value];
}

const std::string& SpanEvent::StatusToString(StatusCode status) {
    static const std::string sOk = "OK";
    static const std::string sError = "ERROR";
    static const std::string sUnset = "UNSET";
    switch (status) {
        case StatusCode::Ok:
            return sOk;
        case StatusCode::Error:
            return sError;
        default:
            return sUnset;
    }
}

} // namespace ferrow
