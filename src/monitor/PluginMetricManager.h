// Hands out one shared record per label set to the users that report per watched
// object (file readers, eBPF objects, scrapes): the first user of a label set creates
// the record, later users get the same one, and the record leaves the table when its
// last user releases it.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

class PluginMetricManager {
public:
    // `defaultLabels` is copied: they lead the labels of every record made here.
    PluginMetricManager(const MetricLabelsPtr& defaultLabels,
                        std::unordered_map<std::string, MetricType> metricNames,
                        std::string category);
    PluginMetricManager(const PluginMetricManager&) = delete;
    PluginMetricManager& operator=(const PluginMetricManager&) = delete;

    // The gauge that follows the number of label sets in the table.
    void RegisterSizeGauge(const IntGaugePtr& gauge);

    // The record of this label set, created on first use (the dynamic labels then
    // apply; later users' dynamic labels are ignored). Pair order does not matter.
    ReentrantMetricsRecordRef GetOrCreateReentrantMetricsRecordRef(MetricLabels labels,
                                                                   DynamicMetricLabels dynamicLabels = {});
    // Ends one use of the label set; the last one removes it from the table. Each
    // successful get is matched by one release. An unknown label set changes nothing.
    void ReleaseReentrantMetricsRecordRef(MetricLabels labels);

    // Sorts `labels` and joins them as key=value; pairs, with "\", "=" and ";" escaped.
    static std::string GenerateKey(MetricLabels& labels);

    size_t GetSize() const;

private:
    struct Entry {
        ReentrantMetricsRecordRef record;
        // Uses counted under the mutex; the pointer's own count is not a reliable
        // census while users drop their copies on other threads.
        size_t users = 0;
    };

    void UpdateSizeGauge();

    // Shared by every record made here (empty when there are none).
    MetricLabelsPtr mDefaultLabels;
    std::unordered_map<std::string, MetricType> mMetricNames;
    std::string mCategory;
    std::unordered_map<std::string, Entry> mRecords;
    mutable std::mutex mMutex;
    IntGaugePtr mSizeGauge;
};

} // namespace ferrow
