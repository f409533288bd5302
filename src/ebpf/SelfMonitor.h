// The eBPF self-monitors: the driver's statistics entries become counters and gauges in
// the metrics records of the input that first started the plug-in type. One monitor per
// type, created at the type's first start and kept for the manager's life; entries
// arrive on the driver's threads.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ebpf/driver/DriverInterface.h"
#include "monitor/ReadWriteLock.h"
#include "monitor/metric_models/MetricRecord.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

class PluginMetricManager;

namespace ebpf {

class BaseBPFMonitor {
public:
    BaseBPFMonitor(std::string pipelineName, std::shared_ptr<PluginMetricManager> metricManager);
    // Releases the records it took.
    virtual ~BaseBPFMonitor();
    BaseBPFMonitor(const BaseBPFMonitor&) = delete;
    BaseBPFMonitor& operator=(const BaseBPFMonitor&) = delete;

    // Adds the entry's counts and sets its levels; nothing for an entry not updated.
    virtual void HandleStatistic(const holvet::eBPFStatistics& entry);
    // Takes the records and their metrics from the input's manager, once.
    virtual void InitMetric();
    // Ends the monitor's use of each record it took, once per take.
    virtual void ReleaseMetric();

    const std::string& GetPipelineName() const { return mPipelineName; }
    const std::shared_ptr<PluginMetricManager>& GetMetricManager() const { return mPluginMetricManager; }

protected:
    // Takes the record of `labels` and appends it to the monitor's records.
    ReentrantMetricsRecordRef TakeRecord(MetricLabels labels);

    std::string mPipelineName;
    std::shared_ptr<PluginMetricManager> mPluginMetricManager;
    std::vector<std::pair<ReentrantMetricsRecordRef, MetricLabels>> mRecords;
    std::atomic<bool> mMetricsReady{false};

    CounterPtr mRecvKernelEventsTotal;
    CounterPtr mLossKernelEventsTotal;
    CounterPtr mPushLogsTotal;
    CounterPtr mPushSpansTotal;
    CounterPtr mPushMetricsTotal;
    IntGaugePtr mProcessCacheEntitiesNum;
    CounterPtr mProcessCacheMissTotal;
};

class NetworkObserverSelfMonitor final : public BaseBPFMonitor {
public:
    using BaseBPFMonitor::BaseBPFMonitor;

    void HandleStatistic(const holvet::eBPFStatistics& entry) override;
    void InitMetric() override;

private:
    CounterPtr mConnStatsEventsTotal;
    CounterPtr mCtrlEventsTotal;
    CounterPtr mDataEventsTotal;
    IntGaugePtr mConntrackerNum;
    CounterPtr mParseRecordsSuccessTotal;
    CounterPtr mParseRecordsFailedTotal;
    IntGaugePtr mAggregateKeyNum;
};

class ProcessSecuritySelfMonitor final : public BaseBPFMonitor {
public:
    using BaseBPFMonitor::BaseBPFMonitor;
};

class FileSecuritySelfMonitor final : public BaseBPFMonitor {
public:
    using BaseBPFMonitor::BaseBPFMonitor;
};

class NetworkSecuritySelfMonitor final : public BaseBPFMonitor {
public:
    using BaseBPFMonitor::BaseBPFMonitor;
};

class eBPFSelfMonitorManager {
public:
    eBPFSelfMonitorManager() = default;
    // Deletes the monitors from the last slot to the first.
    ~eBPFSelfMonitorManager();
    eBPFSelfMonitorManager(const eBPFSelfMonitorManager&) = delete;
    eBPFSelfMonitorManager& operator=(const eBPFSelfMonitorManager&) = delete;

    // Creates the type's monitor on its first start; later starts, also by other
    // pipelines, change nothing. Types without a monitor kind are ignored.
    void InitMonitor(holvet::PluginType type,
                     const std::shared_ptr<PluginMetricManager>& metricManager,
                     const std::string& pipelineName);
    // Hands each updated entry to its type's monitor; entries for a type without a
    // monitor, or outside the type table, are ignored.
    void HandleStatistics(std::vector<holvet::eBPFStatistics>& entries);

    // The type's monitor, null when none; read on the configuration thread only.
    const BaseBPFMonitor* GetMonitor(holvet::PluginType type) const;

private:
    ReadWriteLock mLock;
    std::array<std::unique_ptr<BaseBPFMonitor>, holvet::kPluginTypeSlots> mMonitors;
    std::array<std::atomic<bool>, holvet::kPluginTypeSlots> mReady{};
};

} // namespace ebpf
} // namespace ferrow
