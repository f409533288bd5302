// The value alternatives of a metric event: none, one double, or named doubles
// sharing the event's name, tags and time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <variant>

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
// owner is detached); the no-copy setters need no owner.
class UntypedMultiDoubleValues {
public:
    using Values = std::map<StringView, UntypedMultiDoubleValue>;

    explicit UntypedMultiDoubleValues(MetricEvent* owner = nullptr) : mMetricEventPtr(owner) {}

    void SetValue(StringView name, UntypedMultiDoubleValue value);
    void SetValueNoCopy(StringView name, UntypedMultiDoubleValue value);
    // True and `out` set when the name is present; `out` untouched otherwise.
    bool GetValue(StringView name, UntypedMultiDoubleValue& out) const;
    bool HasValue(StringView name) const { return mValues.find(name) != mValues.end(); }
    void DelValue(StringView name) { mValues.erase(name); }

    Values::const_iterator ValuesBegin() const { return mValues.begin(); }
    Values::const_iterator ValuesEnd() const { return mValues.end(); }
    size_t ValuesSize() const { return mValues.size(); }
    // 56 + (name length + 16) per entry.
    size_t DataSize() const;

    MetricEvent* GetOwner() const { return mMetricEventPtr; }
    void SetOwner(MetricEvent* owner) { mMetricEventPtr = owner; }

private:
    Values mValues;
    MetricEvent* mMetricEventPtr = nullptr;
};

// Index 0 none, 1 single value, 2 named values.
using MetricValue = std::variant<std::monostate, UntypedSingleValue, UntypedMultiDoubleValues>;

} // namespace ferrow
