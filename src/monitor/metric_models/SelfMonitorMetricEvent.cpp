#include "monitor/metric_models/SelfMonitorMetricEvent.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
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

const std::string& SelfMonitorMetricEvent::NoCategory() {
    static const std::string kNone;
    return kNone;
}

SelfMonitorMetricEvent::SelfMonitorMetricEvent(const MetricsRecordSnapshot& record) {
    Read(record);
}

namespace {
// The pairs a reading is assembled in before they are packed, kept per thread: a
// metrics pass reads every record on one thread.
std::vector<std::pair<std::string, std::string>>& ThreadLabels() {
    thread_local std::vector<std::pair<std::string, std::string>> labels;
    return labels;
}

void AppendLength(std::string& packed, size_t length) {
    const auto value = static_cast<uint32_t>(length);
    packed.append(reinterpret_cast<const char*>(&value), sizeof(value));
}

// The text at `at` of a packed label list, moving `at` past it.
std::string_view ReadPacked(const std::string& packed, size_t& at) {
    uint32_t length = 0;
    std::memcpy(&length, packed.data() + at, sizeof(length));
    const std::string_view text(packed.data() + at + sizeof(length), length);
    at += sizeof(length) + length;
    return text;
}
} // namespace

template <typename Visit>
void SelfMonitorMetricEvent::ForEachLabel(Visit&& visit) const {
    for (size_t at = 0; at < mLabels.size();) {
        const std::string_view name = ReadPacked(mLabels, at);
        const std::string_view value = ReadPacked(mLabels, at);
        visit(name, value);
    }
}

void SelfMonitorMetricEvent::PackLabels(std::vector<std::pair<std::string, std::string>>& labels, size_t count) {
    // A stable insertion sort of a few pairs, by swaps that move no text.
    for (size_t i = 1; i < count; ++i) {
        for (size_t j = i; j > 0 && labels[j].first < labels[j - 1].first; --j) {
            std::swap(labels[j], labels[j - 1]);
        }
    }
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) {
        size += 2 * sizeof(uint32_t) + labels[i].first.size() + labels[i].second.size();
    }
    mLabels.clear();
    mLabels.reserve(size);
    for (size_t i = 0; i < count; ++i) {
        // Of the pairs of one name the last wins.
        if (i + 1 < count && labels[i + 1].first == labels[i].first) {
            continue;
        }
        AppendLength(mLabels, labels[i].first.size());
        mLabels.append(labels[i].first);
        AppendLength(mLabels, labels[i].second.size());
        mLabels.append(labels[i].second);
    }
}

void SelfMonitorMetricEvent::Read(const MetricsRecordSnapshot& record) {
    mCategory = &record.GetCategory();
    // Assigned over the pairs already there, so that their texts keep their storage.
    auto& labels = ThreadLabels();
    size_t count = 0;
    const auto put = [&](const std::string& name, const std::string& value) {
        if (count == labels.size()) {
            labels.emplace_back();
        }
        labels[count].first = name;
        labels[count].second = value;
        ++count;
    };
    record.ForEachLabel(put);
    if (record.GetDynamicLabels()) {
        for (const auto& [name, fn] : *record.GetDynamicLabels()) {
            put(name, fn ? fn() : std::string());
        }
    }
    PackLabels(labels, count);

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
        mCategory = &InternMetricName(METRIC_CATEGORY_UNKNOWN);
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
        mCategory = &InternMetricName(labels[kHostMetricCategoryLabel].asString());
        labels.removeMember(kHostMetricCategoryLabel);
    } else {
        mCategory = &InternMetricName(METRIC_CATEGORY_UNKNOWN);
        LOG_ERROR(sLogger, ("parse go metric", kHostMetricLabelsKey)("err", "metric_category not found"));
    }
    if (labels.isObject()) {
        MetricLabels pairs;
        for (auto it = labels.begin(); it != labels.end(); ++it) {
            if (it->isString()) {
                pairs.emplace_back(it.name(), it->asString());
            }
        }
        PackLabels(pairs, pairs.size());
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
    AppendKeyPart(text, *mCategory, kSeparators);
    ForEachLabel([&](std::string_view name, std::string_view value) {
        text.push_back(';');
        AppendKeyPart(text, name, kSeparators);
        text.push_back(':');
        AppendKeyPart(text, value, kSeparators);
    });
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
    size_t labels = 0;
    ForEachLabel([&labels](std::string_view, std::string_view) { ++labels; });
    metric->MutableTags().Reserve(labels);
    ForEachLabel([metric](std::string_view name, std::string_view value) { metric->SetTag(name, value); });
    metric->SetNameNoCopy(*mCategory); // the shared copy lives until exit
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
    std::string found;
    ForEachLabel([&](std::string_view label, std::string_view value) {
        if (label == name) {
            found.assign(value);
        }
    });
    return found;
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
    std::map<std::string, std::string> labels;
    ForEachLabel([&](std::string_view name, std::string_view value) { labels.emplace(name, value); });
    return labels;
}

std::map<std::string, uint64_t> SelfMonitorMetricEvent::GetCounters() const {
    return ToMap(mCounters);
}

std::map<std::string, double> SelfMonitorMetricEvent::GetGauges() const {
    return ToMap(mGauges);
}

} // namespace ferrow
