// The metric registry. WriteMetrics publishes the records of all components in one
// list and takes the snapshot that also frees the records of destroyed components;
// ReadMetrics holds the latest snapshot and hands it out as self-monitor readings.
// The self-monitor worker is the only thread that snapshots and reads.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "monitor/ReadWriteLock.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

class SelfMonitorMetricEvent;

class WriteMetrics {
public:
    static WriteMetrics* GetInstance();

    // Creates a record and binds `ref` to it without publishing it: values and labels
    // can be added before any snapshot sees the record.
    void PrepareMetricsRecordRef(MetricsRecordRef& ref,
                                 const std::string& category,
                                 MetricLabels labels,
                                 DynamicMetricLabels dynamicLabels = {});
    // Publishes the record of a prepared handle.
    void CommitMetricsRecordRef(MetricsRecordRef& ref);
    // Publishes a shared record (ReentrantMetricsRecord), made whole by its maker.
    void PublishMetricsRecord(RegisteredMetricsRecord* record);
    // A record's dynamic labels: most have none, and those share one empty list, which
    // nothing appends to, instead of a list each.
    static DynamicMetricLabelsPtr ShareDynamicLabels(DynamicMetricLabels&& dynamicLabels);
    // Prepare and publish at once.
    void CreateMetricsRecordRef(MetricsRecordRef& ref,
                                const std::string& category,
                                MetricLabels labels,
                                DynamicMetricLabels dynamicLabels = {});

    // Frees the records marked deleted and returns snapshots of the live ones, oldest
    // published first (an empty list when nothing is live). Must not run on two
    // threads at once.
    MetricsSnapshotList DoSnapshot();

    WriteMetrics(const WriteMetrics&) = delete;
    WriteMetrics& operator=(const WriteMetrics&) = delete;

private:
    WriteMetrics() = default;

    std::mutex mMutex;
    RegisteredMetricsRecord* mHead = nullptr;
    // The size of the last snapshot, that of the next one within a few records.
    size_t mLastSnapshotBytes = 0;
};

// One metric map as the plug-in host reports it ("labels", "counters", "gauges").
using PluginHostMetric = std::map<std::string, std::string>;

class ReadMetrics {
public:
    static ReadMetrics* GetInstance();

    // Fetches the plug-in host's metrics of one kind ("cpp_provided", "direct"),
    // appending to the list. Installed by the plug-in host bridge once it is bound.
    using PluginHostMetricsFetch = std::function<void(const std::string& kind, std::vector<PluginHostMetric>& out)>;

    // Applies the plug-in host's "cpp_provided" metrics and replaces the stored "direct"
    // ones when a fetch is installed, then replaces the snapshot with a new one from
    // WriteMetrics.
    void UpdateMetrics();
    // An empty callable removes the fetch; the stored host metrics stay.
    void SetPluginHostMetricsFetch(PluginHostMetricsFetch fetch);
    // Sets the agent record's gauges "go_memory_used_mb" and "go_routines_total" from the
    // maps' entries of those keys (decimal integers; anything else leaves the gauge as it
    // is); other keys are ignored.
    static void ApplyCppProvidedMetrics(const std::vector<PluginHostMetric>& metrics);
    // Appends one reading per snapshot record, then one per stored plug-in host metric.
    void ReadAsSelfMonitorMetricEvents(std::vector<SelfMonitorMetricEvent>& events) const;
    // The same readings, in the same order, handed to `visit` one at a time in one event
    // that each reading replaces: no list of them all.
    void ReadAsSelfMonitorMetricEvents(const std::function<void(SelfMonitorMetricEvent&)>& visit) const;
    // Frees the snapshot once the pass has read it: it copies every live record, and an
    // idle agent with thousands of readers need not hold that copy until the next pass.
    // The plug-in host metrics stay.
    void ReleaseSnapshot();

    ReadMetrics(const ReadMetrics&) = delete;
    ReadMetrics& operator=(const ReadMetrics&) = delete;

private:
    ReadMetrics() = default;

    mutable ReadWriteLock mLock;
    MetricsSnapshotList mSnapshot;
    std::vector<PluginHostMetric> mPluginHostMetrics;
    std::mutex mFetchMutex;
    PluginHostMetricsFetch mPluginHostFetch;
};

} // namespace ferrow
