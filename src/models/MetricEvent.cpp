/*
 * Holds a metric event's name, value and tags as views, mostly into its group's source buffer. The
 * copying setters reach that buffer through the event's group and quietly store nothing when there
 * is none. A set of named values has no buffer of its own, only a pointer back to its event, so
 * assigning a value is always followed by AdoptValue.
 */
#include "models/MetricEvent.h"

#include <algorithm>

#include "models/SourceBuffer.h"

namespace ferrow {

void UntypedMultiDoubleValues::SetValue(StringView name, UntypedMultiDoubleValue value) {
    if (mMetricEventPtr == nullptr) {
        return;
    }
    const auto& sb = mMetricEventPtr->GetSourceBuffer();
    if (!sb) {
        return;
    }
    // The name is copied before the lookup, so overwriting an existing entry also takes buffer
    // space.
    SetValueNoCopy(sb->CopyString(name), value);
}

namespace {
bool NameBefore(const std::pair<StringView, UntypedMultiDoubleValue>& entry, StringView name) {
    return entry.first < name;
}
} // namespace

UntypedMultiDoubleValues::Values::const_iterator UntypedMultiDoubleValues::Find(StringView name) const {
    auto it = std::lower_bound(mValues.begin(), mValues.end(), name, NameBefore);
    // lower_bound stops at the first name not below the one asked for, which may be a different
    // one: with "avg" and "max" stored, "count" lands on "max" and the equality test rejects it.
    return it != mValues.end() && it->first == name ? it : mValues.end();
}

void UntypedMultiDoubleValues::SetValueNoCopy(StringView name, UntypedMultiDoubleValue value) {
    auto it = std::lower_bound(mValues.begin(), mValues.end(), name, NameBefore);
    if (it != mValues.end() && it->first == name) {
        it->second = value;
    } else {
        // Inserting at the lower bound keeps the names sorted and unique, which Find relies on. It
        // can invalidate iterators from ValuesBegin.
        mValues.emplace(it, name, value);
    }
}

void UntypedMultiDoubleValues::DelValue(StringView name) {
    auto it = Find(name);
    if (it != mValues.end()) {
        mValues.erase(it);
    }
}

bool UntypedMultiDoubleValues::GetValue(StringView name, UntypedMultiDoubleValue& out) const {
    auto it = Find(name);
    if (it == mValues.end()) {
        return false;
    }
    out = it->second;
    return true;
}

size_t UntypedMultiDoubleValues::DataSize() const {
    // Names "min" and "max" give 56 + 19 + 19 = 94.
    size_t size = 56;
    for (const auto& entry : mValues) {
        size += entry.first.size() + 16;
    }
    return size;
}

MetricEvent::MetricEvent(PipelineEventGroup* group) : PipelineEvent(Type::METRIC, group) {
}

std::unique_ptr<PipelineEvent> MetricEvent::Copy() const {
    auto copy = std::make_unique<MetricEvent>(mPipelineEventGroupPtr);
    CopyBaseTo(*copy);
    copy->mName = mName;
    copy->mValue = mValue;
    // The assignment above also copied the owner pointer, which still names the source event.
    // Without this step, SetValue on the copy's set would go through an event that may be gone.
    copy->AdoptValue();
    copy->mTags = mTags;
    return copy;
}

void MetricEvent::Reset() {
    PipelineEvent::Reset();
    mName = StringView();
    mValue = std::monostate();
    mTags.Clear();
}

size_t MetricEvent::DataSize() const {
    size_t valueSize = 0;
    if (const auto* single = std::get_if<UntypedSingleValue>(&mValue)) {
        valueSize = single->DataSize();
    } else if (const auto* multi = std::get_if<UntypedMultiDoubleValues>(&mValue)) {
        valueSize = multi->DataSize();
    }
    return 40 + mName.size() + valueSize + mTags.DataSize();
}

void MetricEvent::SetName(StringView name) {
    const auto& sb = GetSourceBuffer();
    if (!sb) {
        return;
    }
    mName = sb->CopyString(name);
}

void MetricEvent::AdoptValue() {
    if (auto* multi = std::get_if<UntypedMultiDoubleValues>(&mValue)) {
        multi->SetOwner(this);
    }
}

void MetricEvent::SetValue(const MetricValue& value) {
    mValue = value;
    AdoptValue();
}

void MetricEvent::SetValue(MetricValue&& value) {
    // The incoming set may name another event or none, so its owner is replaced next.
    mValue = std::move(value);
    AdoptValue();
}

void MetricEvent::SetTag(StringView key, StringView value) {
    const auto& sb = GetSourceBuffer();
    if (!sb) {
        return;
    }
    StringBuffer k = sb->CopyString(key);
    StringBuffer v = sb->CopyString(value);
    mTags.Insert(k, v);
}

} // namespace ferrow
