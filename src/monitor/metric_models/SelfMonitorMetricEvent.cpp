#include "monitor/metric_models/SelfMonitorMetricEvent.h"

#include <json/json.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "logger/Logger.h"
#include "models/MetricEvent.h"
#include "monitor/MonitorClock.h"
#include "monitor/metric_models/KeyEscape.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

namespace {

// 64-bit FNV-1a over the bytes taken as unsigned.
uint64_t Fnv1a64(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The JSON reader in its default settings; the error text is empty when it parsed.
void ParseJsonText(const std::string& text, Json::Value& value, std::string& error) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    error.clear();
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &error) && error.empty()) {
        error = "invalid json";
    }
}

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
    } else {
        ParseJsonText(it->second, value, error);
    }
    if (!error.empty()) {
        LOG_ERROR(sLogger, ("parse go metric", key)("err", error));
        return false;
    }
    return true;
}

} // namespace

SelfMonitorMetricEvent::SelfMonitorMetricEvent(const MetricsRecord& record) : mCategory(record.GetCategory()) {
    for (auto& [name, value] : record.CopyLabels()) {
        mLabels[name] = std::move(value);
    }
    if (record.GetDynamicLabels()) {
        for (const auto& [name, fn] : *record.GetDynamicLabels()) {
            mLabels[name] = fn ? fn() : std::string();
        }
    }
    for (const auto& counter : record.GetCounters()) {
        mCounters[counter->GetName()] = counter->GetValue();
    }
    for (const auto& counter : record.GetTimeCounters()) {
        mCounters[counter->GetName()] = counter->GetValue();
    }
    for (const auto& gauge : record.GetIntGauges()) {
        mGauges[gauge->GetName()] = static_cast<double>(gauge->GetValue());
    }
    for (const auto& gauge : record.GetDoubleGauges()) {
        mGauges[gauge->GetName()] = gauge->GetValue();
    }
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
                mLabels[it.name()] = it->asString();
            }
        }
    }
    if (counters.isObject()) {
        for (auto it = counters.begin(); it != counters.end(); ++it) {
            if (it->isString()) {
                mCounters[it.name()] = ToCounterValue(ReadDouble(it->asString()));
            }
        }
    }
    if (gauges.isObject()) {
        for (auto it = gauges.begin(); it != gauges.end(); ++it) {
            if (it->isNumeric() && !it->isBool()) {
                mGauges[it.name()] = it->asDouble();
            } else if (it->isString()) {
                mGauges[it.name()] = ReadDouble(it->asString());
            }
        }
    }
    CreateKey();
}

void SelfMonitorMetricEvent::CreateKey() {
    // Names and values are escaped, so that a label value holding ";" or ":" cannot
    // pass for another label set.
    static constexpr char kSeparators[] = ";:";
    std::string text = "category:";
    AppendKeyPart(text, mCategory, kSeparators);
    for (const auto& [name, value] : mLabels) {
        text.push_back(';');
        AppendKeyPart(text, name, kSeparators);
        text.push_back(':');
        AppendKeyPart(text, value, kSeparators);
    }
    mKey = Fnv1a64(text);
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
        mCounters[name] += value;
    }
    for (const auto& [name, value] : other.mGauges) {
        mGauges[name] = value;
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
    for (auto& [name, value] : mCounters) {
        values->SetValue(name, {UntypedValueMetricType::MetricTypeCounter, static_cast<double>(value)});
        value = 0;
    }
    for (const auto& [name, value] : mGauges) {
        values->SetValue(name, {UntypedValueMetricType::MetricTypeGauge, value});
    }
    mUpdated = false;
    mPassCount = 0;
}

std::string SelfMonitorMetricEvent::GetLabel(const std::string& name) const {
    auto it = mLabels.find(name);
    return it == mLabels.end() ? std::string() : it->second;
}

uint64_t SelfMonitorMetricEvent::GetCounter(const std::string& name) const {
    auto it = mCounters.find(name);
    return it == mCounters.end() ? 0 : it->second;
}

double SelfMonitorMetricEvent::GetGauge(const std::string& name) const {
    auto it = mGauges.find(name);
    return it == mGauges.end() ? 0.0 : it->second;
}

} // namespace ferrow
