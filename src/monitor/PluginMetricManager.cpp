#include "monitor/PluginMetricManager.h"

#include <algorithm>

#include "monitor/metric_models/KeyEscape.h"

namespace ferrow {

PluginMetricManager::PluginMetricManager(const MetricLabelsPtr& defaultLabels,
                                         std::unordered_map<std::string, MetricType> metricNames,
                                         std::string category)
    : mDefaultLabels(defaultLabels && !defaultLabels->empty() ? std::make_shared<MetricLabels>(*defaultLabels)
                                                              : nullptr),
      mMetricNames(std::move(metricNames)),
      mCategory(std::move(category)) {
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
    std::lock_guard<std::mutex> lock(mMutex);
    std::string key = GenerateKey(labels);
    auto it = mRecords.find(key);
    if (it != mRecords.end()) {
        ++it->second.users;
        return it->second.record;
    }
    auto record = std::make_shared<ReentrantMetricsRecord>();
    record->Init(mCategory, mDefaultLabels, std::move(labels), dynamicLabels, mMetricNames);
    mRecords.emplace(std::move(key), Entry{record, 1});
    UpdateSizeGauge();
    return record;
}

void PluginMetricManager::ReleaseReentrantMetricsRecordRef(MetricLabels labels) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mRecords.find(GenerateKey(labels));
    if (it == mRecords.end()) {
        return;
    }
    if (it->second.users > 1) {
        --it->second.users;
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
