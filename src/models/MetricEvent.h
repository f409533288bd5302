// One metric sample: a name, a value (none, single or named values) and labels in
// insertion order.
#pragma once

#include <utility>

#include "models/MetricValue.h"
#include "models/PipelineEvent.h"
#include "models/SizedContainer.h"
#include "models/StringView.h"

namespace ferrow {

class MetricEvent : public PipelineEvent {
public:
    static constexpr Type sType = Type::METRIC;

    explicit MetricEvent(PipelineEventGroup* group);

    // The copy has its own named values, owned by the copy.
    std::unique_ptr<PipelineEvent> Copy() const override;
    void Reset() override;
    // 40 + name length + value size (0, 8 or the named values' size) + tag bytes.
    size_t DataSize() const override;

    StringView GetName() const { return mName; }
    // Copies into the group's buffer; nothing happens on a detached event.
    void SetName(StringView name);
    void SetNameNoCopy(StringView name) { mName = name; }

    // The held alternative, or null when another one is held.
    template <typename T>
    T* GetValue() {
        return std::get_if<T>(&mValue);
    }
    template <typename T>
    const T* GetValue() const {
        return std::get_if<T>(&mValue);
    }
    const MetricValue& GetMetricValue() const { return mValue; }
    // A set of named values becomes owned by this event, whatever owner it named.
    void SetValue(const MetricValue& value);
    void SetValue(MetricValue&& value);

    StringView GetTag(StringView key) const { return mTags.Get(key); }
    bool HasTag(StringView key) const { return mTags.Has(key); }
    void DelTag(StringView key) { mTags.Erase(key); }
    // Copies key, then value, into the group's buffer; nothing on a detached event.
    void SetTag(StringView key, StringView value);
    void SetTagNoCopy(StringView key, StringView value) { mTags.Insert(key, value); }
    // Reorders the tags by key, then value (serializers that need a canonical order).
    void SortTags() { mTags.Sort(); }
    SizedVectorTags::Inner::const_iterator TagsBegin() const { return mTags.begin(); }
    SizedVectorTags::Inner::const_iterator TagsEnd() const { return mTags.end(); }
    const SizedVectorTags& GetTags() const { return mTags; }
    // For processors that edit the tags in place; the views must outlive the event.
    SizedVectorTags& MutableTags() { return mTags; }

private:
    void AdoptValue();

    StringView mName;
    MetricValue mValue;
    SizedVectorTags mTags;
};

} // namespace ferrow
