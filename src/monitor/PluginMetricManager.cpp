#include "monitor/PluginMetricManager.h"

#include <algorithm>

#include "common/HashUtil.h"
#include "monitor/metric_models/KeyEscape.h"

namespace ferrow {

PluginMetricManager::PluginMetricManager(const MetricLabelsPtr& defaultLabels,
                                         std::unordered_map<std::string, MetricType> metricNames,
                                         std::string category)
    : mDefaultLabels(defaultLabels && !defaultLabels->empty() ? std::make_shared<MetricLabels>(*defaultLabels)
                                                              : nullptr),
      mMetricNames(std::move(metricNames)),
      mCategory(std::move(category)),
      mRecords(0, LabelsHash{mDefaultLabels ? mDefaultLabels->size() : 0},
               LabelsEqual{mDefaultLabels ? mDefaultLabels->size() : 0}) {
}

namespace {
void HashLabel(uint64_t& seed, std::string_view name, std::string_view value) {
    HashCombine(seed, HashString(name));
    HashCombine(seed, HashString(value));
}
} // namespace

size_t PluginMetricManager::LabelsHash::operator()(const MetricLabels& sorted) const noexcept {
    uint64_t seed = 0;
    for (const auto& [name, value] : sorted) {
        HashLabel(seed, name, value);
    }
    return static_cast<size_t>(seed);
}

size_t PluginMetricManager::LabelsHash::operator()(const ReentrantMetricsRecordRef& record) const noexcept {
    uint64_t seed = 0;
    size_t at = 0;
    record->ForEachLabel([&](std::string_view name, std::string_view value) {
        if (at++ >= leading) {
            HashLabel(seed, name, value);
        }
    });
    return static_cast<size_t>(seed);
}

bool PluginMetricManager::LabelsEqual::operator()(const MetricLabels& sorted,
                                                  const ReentrantMetricsRecordRef& record) const noexcept {
    size_t at = 0;
    bool same = true;
    record->ForEachLabel([&](std::string_view name, std::string_view value) {
        if (at >= leading) {
            const size_t own = at - leading;
            same = same && own < sorted.size() && sorted[own].first == name && sorted[own].second == value;
        }
        ++at;
    });
    return same && at == leading + sorted.size();
}

void PluginMetricManager::RegisterSizeGauge(const IntGaugePtr& gauge) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSizeGauge = gauge;
}

std::string PluginMetricManager::GenerateKey(MetricLabels& labels) {
    std::sort(labels.begin(), labels.end());
    static constexpr char kSeparators[] = "=;";
    std::string key;
    for (const auto& [name, value] : labels) {
        AppendKeyPart(key, name, kSeparators);
        key.push_back('=');
        AppendKeyPart(key, value, kSeparators);
        key.push_back(';');
    }
    return key;
}

ReentrantMetricsRecordRef PluginMetricManager::GetOrCreateReentrantMetricsRecordRef(
    MetricLabels labels, DynamicMetricLabels dynamicLabels) {
    std::sort(labels.begin(), labels.end());
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRecords.find(labels);
    if (it != mRecords.end()) {
        ++(*it)->mUsers;
        return *it;
    }
    auto record = std::make_shared<ReentrantMetricsRecord>();
    record->Init(mCategory, mDefaultLabels, std::move(labels), dynamicLabels, mMetricNames);
    record->mUsers = 1;
    mRecords.insert(record);
    UpdateSizeGauge();
    return record;
}

void PluginMetricManager::ReleaseReentrantMetricsRecordRef(MetricLabels labels) {
    std::sort(labels.begin(), labels.end());
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRecords.find(labels);
    if (it == mRecords.end()) {
        return;
    }
    if ((*it)->mUsers > 1) {
        --(*it)->mUsers;
        return;
    }
    mRecords.erase(it);
    UpdateSizeGauge();
}

size_t PluginMetricManager::GetSize() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords.size();
}

void PluginMetricManager::UpdateSizeGauge() {
    SetIntGauge(mSizeGauge, mRecords.size());
}

} // namespace ferrow
