// The value alternatives of a metric event: none, one double, or named doubles
// sharing the event's name, tags and time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "models/StringView.h"

namespace ferrow {

class MetricEvent;

struct UntypedSingleValue {
    double mValue = 0.0;

    size_t DataSize() const { return sizeof(double); }
};

enum class UntypedValueMetricType : int32_t {
    MetricTypeCounter = 0,
    MetricTypeGauge = 1,
};

struct UntypedMultiDoubleValue {
    UntypedValueMetricType MetricType = UntypedValueMetricType::MetricTypeCounter;
    double Value = 0.0;
};

// Named values in byte-wise name order. The copying setters copy the name into the
// buffer of the owner event's group and store nothing without an owner (or when the
// owner is detached); the no-copy setters need no owner. Kept in one sorted array: a
// set holds a handful of values, and a metrics pass fills thousands of sets at once.
class UntypedMultiDoubleValues {
public:
    using Values = std::vector<std::pair<StringView, UntypedMultiDoubleValue>>;

    explicit UntypedMultiDoubleValues(MetricEvent* owner = nullptr) : mMetricEventPtr(owner) {}

    void SetValue(StringView name, UntypedMultiDoubleValue value);
    void SetValueNoCopy(StringView name, UntypedMultiDoubleValue value);
    // True and `out` set when the name is present; `out` untouched otherwise.
    bool GetValue(StringView name, UntypedMultiDoubleValue& out) const;
    bool HasValue(StringView name) const { return Find(name) != mValues.end(); }
    void DelValue(StringView name);
    // Room for `count` values in all, so that filling them takes one allocation.
    void ReserveValues(size_t count) { mValues.reserve(count); }

    Values::const_iterator ValuesBegin() const { return mValues.begin(); }
    Values::const_iterator ValuesEnd() const { return mValues.end(); }
    size_t ValuesSize() const { return mValues.size(); }
    // 56 + (name length + 16) per entry.
    size_t DataSize() const;

    MetricEvent* GetOwner() const { return mMetricEventPtr; }
    void SetOwner(MetricEvent* owner) { mMetricEventPtr = owner; }

private:
    Values::const_iterator Find(StringView name) const;

    Values mValues;
    MetricEvent* mMetricEventPtr = nullptr;
};

// Index 0 none, 1 single value, 2 named values.
using MetricValue = std::variant<std::monostate, UntypedSingleValue, UntypedMultiDoubleValues>;

} // namespace ferrow
