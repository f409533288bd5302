/*
 * Splits counts by HTTP status class and keeps the counters found, so that repeated calls skip the
 * metric manager. AddCounter turns a status into one of six texts and looks under metric name and
 * text; only on a miss does it ask GetOrCreateStatusRecord. Both caches belong to the current
 * manager, so InitMetricManager empties them when it replaces it.
 */
#include "prometheus/PromSelfMonitor.h"

#include <array>

#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

void PromSelfMonitorUnsafe::InitMetricManager(const std::unordered_map<std::string, MetricType>& metricKeys,
                                              const MetricLabels& labels) {
    mPluginMetricManager = std::make_shared<PluginMetricManager>(
        std::make_shared<MetricLabels>(labels), metricKeys, METRIC_CATEGORY_PLUGIN_SOURCE);
    mStatusRecords.clear();
    mCounterCache.clear();
}

const std::string& PromSelfMonitorUnsafe::StatusBucket(uint64_t statusCode) {
    static const std::array<std::string, 6> sBuckets = {"0XX", "1XX", "2XX", "3XX", "4XX", "5XX"};
    const uint64_t hundreds = statusCode / 100;
    // 404 / 100 is 4 and gives "4XX"; 700 / 100 is 7, past the array, and is counted as "5XX".
    return sBuckets[hundreds < 5 ? hundreds : 5];
}

ReentrantMetricsRecordRef PromSelfMonitorUnsafe::GetOrCreateStatusRecord(const std::string& status) {
    if (!mPluginMetricManager) {
        return nullptr;
    }
    auto it = mStatusRecords.find(status);
    if (it != mStatusRecords.end()) {
        return it->second;
    }
    auto record = mPluginMetricManager->GetOrCreateReentrantMetricsRecordRef({{METRIC_LABEL_KEY_STATUS, status}});
    mStatusRecords.emplace(status, record);
    return record;
}

void PromSelfMonitorUnsafe::AddCounter(const std::string& metricName, uint64_t statusCode, uint64_t value) {
    if (!mPluginMetricManager) {
        return;
    }
    const std::string& status = StatusBucket(statusCode);
    auto& byStatus = mCounterCache[metricName];
    auto it = byStatus.find(status);
    if (it == byStatus.end()) {
        ReentrantMetricsRecordRef record = GetOrCreateStatusRecord(status);
        // A null counter is cached too, so that pair is not looked up again.
        it = byStatus.emplace(status, record ? record->GetCounter(metricName) : nullptr).first;
    }
    if (it->second) {
        it->second->Add(value);
    }
}

} // namespace ferrow
