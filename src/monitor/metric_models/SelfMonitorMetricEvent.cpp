#include "monitor/metric_models/SelfMonitorMetricEvent.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "monitor/MonitorClock.h"
#include "monitor/metric_models/KeyEscape.h"
#include "common/HashUtil.h"
#include "common/JsonUtil.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

namespace {

// strtod rules; 0 when the text holds no number or one out of the range of double.
double ReadDouble(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) {
        return 0.0;
    }
    return value;
}

// Truncation toward zero; negative and not-a-number give 0, beyond the range the maximum.
uint64_t ToCounterValue(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 18446744073709551616.0) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(value);
}

// Parses the text under `key` of a plug-in host metric; false (logged) when it is
// missing or does not parse.
bool ParseHostMetricPart(const std::map<std::string, std::string>& metric, const char* key, Json::Value& value) {
    auto it = metric.find(key);
    std::string error;
    if (it == metric.end()) {
        error = "missing";
    } else if (!ParseJsonString(it->second, value, error) && error.empty()) {
        error = "invalid json";
    }
    if (!error.empty()) {
        LOG_ERROR(sLogger, ("parse go metric", key)("err", error));
        return false;
    }
    return true;
}

const std::string& NameOf(const std::string& name) {
    return name;
}
const std::string& NameOf(const std::string* name) {
    return *name;
}

// Lists sorted by name, for const and mutable lists alike.
template <typename List>
auto LowerBound(List& list, const std::string& name) {
    return std::lower_bound(list.begin(), list.end(), name, [](const auto& entry, const std::string& wanted) {
        return NameOf(entry.first) < wanted;
    });
}

// The entry of `name`, inserted in name order (value-initialised) when missing: what
// operator[] of an ordered map gives.
template <typename Value>
Value& Slot(std::vector<std::pair<std::string, Value>>& list, const std::string& name) {
    auto it = LowerBound(list, name);
    if (it == list.end() || it->first != name) {
        it = list.emplace(it, name, Value());
    }
    return it->second;
}
// `name` is a shared copy already (a value's name, or another reading's).
template <typename Value>
Value& Slot(std::vector<std::pair<const std::string*, Value>>& list, const std::string* name) {
    auto it = LowerBound(list, *name);
    if (it == list.end() || *it->first != *name) {
        it = list.emplace(it, name, Value());
    }
    return it->second;
}

template <typename Key, typename Value>
const Value* Find(const std::vector<std::pair<Key, Value>>& list, const std::string& name) {
    auto it = LowerBound(list, name);
    return it != list.end() && NameOf(it->first) == name ? &it->second : nullptr;
}

template <typename Key, typename Value>
std::map<std::string, Value> ToMap(const std::vector<std::pair<Key, Value>>& list) {
    std::map<std::string, Value> map;
    for (const auto& [name, value] : list) {
        map.emplace(NameOf(name), value);
    }
    return map;
}

} // namespace

SelfMonitorMetricEvent::SelfMonitorMetricEvent(const MetricsRecord& record) {
    Read(record);
}

void SelfMonitorMetricEvent::Read(const MetricsRecord& record) {
    mCategory = record.GetCategory();
    // Assigned over the pairs already there, so that their texts keep their storage.
    size_t count = 0;
    const auto put = [&](const std::string& name, const std::string& value) {
        if (count == mLabels.size()) {
            mLabels.emplace_back();
        }
        mLabels[count].first = name;
        mLabels[count].second = value;
        ++count;
    };
    record.ForEachLabel(put);
    if (record.GetDynamicLabels()) {
        for (const auto& [name, fn] : *record.GetDynamicLabels()) {
            put(name, fn ? fn() : std::string());
        }
    }
    // By name, a later pair of a name before an earlier one (a stable insertion sort of
    // a few pairs, by swaps that move no text); of each name the last pair is kept.
    for (size_t i = 1; i < count; ++i) {
        for (size_t j = i; j > 0 && mLabels[j].first < mLabels[j - 1].first; --j) {
            std::swap(mLabels[j], mLabels[j - 1]);
        }
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i + 1 < count && mLabels[i + 1].first == mLabels[i].first) {
            continue;
        }
        if (kept != i) {
            std::swap(mLabels[kept], mLabels[i]);
        }
        ++kept;
    }
    mLabels.resize(kept);

    mCounters.clear();
    for (const auto& counter : record.GetCounters()) {
        Slot(mCounters, &counter->GetName()) = counter->GetValue();
    }
    for (const auto& counter : record.GetTimeCounters()) {
        Slot(mCounters, &counter->GetName()) = counter->GetValue();
    }
    mGauges.clear();
    for (const auto& gauge : record.GetIntGauges()) {
        Slot(mGauges, &gauge->GetName()) = static_cast<double>(gauge->GetValue());
    }
    for (const auto& gauge : record.GetDoubleGauges()) {
        Slot(mGauges, &gauge->GetName()) = gauge->GetValue();
    }
    mSendInterval = 1;
    mPassCount = 0;
    CreateKey();
}

SelfMonitorMetricEvent::SelfMonitorMetricEvent(const std::map<std::string, std::string>& metric) {
    Json::Value labels;
    if (!ParseHostMetricPart(metric, kHostMetricLabelsKey, labels)) {
        mCategory = METRIC_CATEGORY_UNKNOWN;
        CreateKey();
        return;
    }
    Json::Value counters;
    if (!ParseHostMetricPart(metric, kHostMetricCountersKey, counters)) {
        counters = Json::Value();
    }
    Json::Value gauges;
    if (!ParseHostMetricPart(metric, kHostMetricGaugesKey, gauges)) {
        gauges = Json::Value();
    }

    if (labels.isObject() && labels.isMember(kHostMetricCategoryLabel)
        && labels[kHostMetricCategoryLabel].isConvertibleTo(Json::stringValue)) {
        mCategory = labels[kHostMetricCategoryLabel].asString();
        labels.removeMember(kHostMetricCategoryLabel);
    } else {
        mCategory = METRIC_CATEGORY_UNKNOWN;
        LOG_ERROR(sLogger, ("parse go metric", kHostMetricLabelsKey)("err", "metric_category not found"));
    }
    if (labels.isObject()) {
        for (auto it = labels.begin(); it != labels.end(); ++it) {
            if (it->isString()) {
                Slot(mLabels, it.name()) = it->asString();
            }
        }
    }
    if (counters.isObject()) {
        for (auto it = counters.begin(); it != counters.end(); ++it) {
            if (it->isString()) {
                Slot(mCounters, &InternMetricName(it.name())) = ToCounterValue(ReadDouble(it->asString()));
            }
        }
    }
    if (gauges.isObject()) {
        for (auto it = gauges.begin(); it != gauges.end(); ++it) {
            if (it->isNumeric() && !it->isBool()) {
                Slot(mGauges, &InternMetricName(it.name())) = it->asDouble();
            } else if (it->isString()) {
                Slot(mGauges, &InternMetricName(it.name())) = ReadDouble(it->asString());
            }
        }
    }
    CreateKey();
}

void SelfMonitorMetricEvent::CreateKey() {
    // Names and values are escaped, so that a label value holding ";" or ":" cannot
    // pass for another label set.
    static constexpr char kSeparators[] = ";:";
    // One text per thread, kept: every reading of a pass makes its key.
    thread_local std::string text;
    text.assign("category:");
    AppendKeyPart(text, mCategory, kSeparators);
    for (const auto& [name, value] : mLabels) {
        text.push_back(';');
        AppendKeyPart(text, name, kSeparators);
        text.push_back(':');
        AppendKeyPart(text, value, kSeparators);
    }
    mKey = HashString(text);
    mUpdated = true;
}

void SelfMonitorMetricEvent::SetInterval(int32_t interval) {
    mSendInterval = interval;
    mPassCount = 0;
}

bool SelfMonitorMetricEvent::ShouldSend() {
    ++mPassCount;
    if (mPassCount < mSendInterval) {
        return false;
    }
    return mUpdated;
}

bool SelfMonitorMetricEvent::ShouldDelete() const {
    if (mPassCount < mSendInterval) {
        return false;
    }
    return !mUpdated;
}

void SelfMonitorMetricEvent::Merge(const SelfMonitorMetricEvent& other) {
    if (other.mSendInterval != mSendInterval) {
        mSendInterval = other.mSendInterval;
        mPassCount = 0;
    }
    for (const auto& [name, value] : other.mCounters) {
        Slot(mCounters, name) += value;
    }
    for (const auto& [name, value] : other.mGauges) {
        Slot(mGauges, name) = value;
    }
    mUpdated = true;
}

void SelfMonitorMetricEvent::ReadAsMetricEvent(MetricEvent* metric) {
    metric->SetTimestamp(MonitorNowSeconds());
    for (const auto& [name, value] : mLabels) {
        metric->SetTag(name, value);
    }
    metric->SetName(mCategory);
    metric->SetValue(UntypedMultiDoubleValues(metric));
    auto* values = metric->GetValue<UntypedMultiDoubleValues>();
    // Value names are the process-wide copies, which live until exit: not copied.
    for (auto& [name, value] : mCounters) {
        values->SetValueNoCopy(*name, {UntypedValueMetricType::MetricTypeCounter, static_cast<double>(value)});
        value = 0;
    }
    for (const auto& [name, value] : mGauges) {
        values->SetValueNoCopy(*name, {UntypedValueMetricType::MetricTypeGauge, value});
    }
    mUpdated = false;
    mPassCount = 0;
}

std::string SelfMonitorMetricEvent::GetLabel(const std::string& name) const {
    const std::string* value = Find(mLabels, name);
    return value ? *value : std::string();
}

uint64_t SelfMonitorMetricEvent::GetCounter(const std::string& name) const {
    const uint64_t* value = Find(mCounters, name);
    return value ? *value : 0;
}

double SelfMonitorMetricEvent::GetGauge(const std::string& name) const {
    const double* value = Find(mGauges, name);
    return value ? *value : 0.0;
}

std::map<std::string, std::string> SelfMonitorMetricEvent::GetLabels() const {
    return ToMap(mLabels);
}

std::map<std::string, uint64_t> SelfMonitorMetricEvent::GetCounters() const {
    return ToMap(mCounters);
}

std::map<std::string, double> SelfMonitorMetricEvent::GetGauges() const {
    return ToMap(mGauges);
}

} // namespace ferrow
