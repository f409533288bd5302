// The self-monitor counters of one Prometheus scheduler, split by the class of the
// HTTP status of the request counted ("0XX" … "5XX"): one record of the scheduler's
// PluginMetricManager per class, labelled "status". No lock of its own: calls on one
// instance must not overlap (its scheduler has one request outstanding at a time).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "monitor/PluginMetricManager.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

class PromSelfMonitorUnsafe {
public:
    // Replaces any earlier manager; records are made in category "plugin_source".
    void InitMetricManager(const std::unordered_map<std::string, MetricType>& metricKeys,
                           const MetricLabels& labels);
    // Adds to the named counter of the class of `statusCode`; nothing for a name the
    // keys do not declare, or before InitMetricManager.
    void AddCounter(const std::string& metricName, uint64_t statusCode, uint64_t value);

    static const std::string& StatusBucket(uint64_t statusCode);
    // Null before InitMetricManager.
    ReentrantMetricsRecordRef GetOrCreateStatusRecord(const std::string& status);

private:
    std::shared_ptr<PluginMetricManager> mPluginMetricManager;
    std::map<std::string, ReentrantMetricsRecordRef> mStatusRecords;
    std::map<std::string, std::map<std::string, CounterPtr>> mCounterCache;
};

} // namespace ferrow
