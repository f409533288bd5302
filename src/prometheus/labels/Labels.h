// The label set of a Prometheus target or sample. It either owns its labels (the
// targets of the subscriber, kept in name order) or is bound to a `MetricEvent`, in
// which case every operation reads and writes the event's tags directly, so relabel
// rules work on a sample without copying its tags out and back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "models/MetricEvent.h"
#include "models/StringView.h"

namespace ferrow {

// The label under which a sample's metric name is seen while it is relabelled.
inline constexpr StringView kMetricNameLabel = "__name__";
// Labels of the target discovery, dropped once a target is relabelled.
inline constexpr StringView kMetaLabelPrefix = "__meta_";

class Labels {
public:
    Labels() = default;
    // A copy is always owned: copying a bound set gives an empty set.
    Labels(const Labels& other) : mLabels(other.mLabels) {}
    Labels& operator=(const Labels& other);
    // Moving carries the binding and leaves the source empty and unbound.
    Labels(Labels&& other) noexcept;
    Labels& operator=(Labels&& other) noexcept;

    size_t Count() const;
    // The value, or the empty text when the label is absent (nothing is inserted).
    std::string Get(const std::string& name) const;
    // Overwrites an existing label. On a bound set both texts are copied into the
    // event group's buffer; nothing happens when the event has no group.
    void Set(const std::string& name, const std::string& value);
    void Remove(const std::string& name);
    // Owned: ascending name order. Bound: the order of the event's tags. On a bound
    // set `fn` must not add or remove labels (the tag vector may move).
    void ForEach(const std::function<void(const std::string&, const std::string&)>& fn) const;
    // Binds the set to `event` (not owned) and makes its metric name visible as the
    // label "__name__", which stays on the event afterwards.
    void BindMetric(MetricEvent* event);
    // Drops every owned label whose name begins with "__meta_"; no effect when bound.
    void DropMetaLabels();
    // FNV-1a over the labels in name order, name and value each followed by 0xff;
    // the same for a bound and an owned set of the same labels.
    uint64_t Hash() const;

    // View forms of the operations above for the relabel rules: the same results
    // without a string copy per call. A view from `GetView` lasts until the next
    // change of the set.
    StringView GetView(StringView name) const;
    void SetView(StringView name, StringView value);
    void RemoveView(StringView name);
    template <typename Fn>
    void ForEachView(Fn&& fn) const {
        if (mMetricEvent != nullptr) {
            for (const auto& tag : mMetricEvent->GetTags()) {
                fn(tag.first, tag.second);
            }
        } else {
            for (const auto& label : mLabels) {
                fn(StringView(label.first), StringView(label.second));
            }
        }
    }

private:
    // std::string compares as unsigned bytes, as the label order needs.
    std::map<std::string, std::string, std::less<>> mLabels;
    MetricEvent* mMetricEvent = nullptr;
};

} // namespace ferrow
