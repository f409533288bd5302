/*
 * Turns the statistics entries of the eBPF driver into the metrics of the pipelines that own the
 * probes. The manager keeps one monitor slot per plugin type: InitMonitor builds a monitor, lets
 * it take its metric records and then publishes the slot, and HandleStatistics passes each updated
 * entry to the monitor of its type. A monitor holds its counters and gauges from InitMetric on and
 * gives the records back by their labels in ReleaseMetric, at the latest when it is destroyed.
 * Creation takes mLock exclusively and handling takes it shared.
 */
#include "ebpf/SelfMonitor.h"

#include <mutex>
#include <shared_mutex>

#include "monitor/PluginMetricManager.h"

namespace ferrow::ebpf {

namespace {

constexpr char kStage[] = "recv_event_stage";
constexpr char kEventType[] = "event_type";
constexpr char kProtocol[] = "parser_protocol";
constexpr char kStatus[] = "parser_status";
constexpr char kPollKernel[] = "poll_kernel";
constexpr char kReport[] = "report_to_velk";
constexpr char kAfterPerfWorker[] = "after_perf_worker";

constexpr char kInEventsTotal[] = "in_events_total";
constexpr char kLossKernelEventsTotal[] = "ebpf_loss_kernel_events_total";
constexpr char kProcessCacheEntriesNum[] = "process_cache_entries_num";
constexpr char kProcessCacheMissTotal[] = "process_cache_miss_total";
constexpr char kHandleEventsTotal[] = "handle_events_total";
constexpr char kConntrackerNum[] = "conntracker_num";
constexpr char kParseRecordsTotal[] = "parse_records_total";
constexpr char kAggregateKeyNum[] = "aggregate_key_num";

// A null record gives a null counter, so InitMetric runs the same way for a monitor that has no
// metric manager.
CounterPtr Counter(const ReentrantMetricsRecordRef& record, const char* name) {
    return record != nullptr ? record->GetCounter(name) : nullptr;
}

IntGaugePtr Gauge(const ReentrantMetricsRecordRef& record, const char* name) {
    return record != nullptr ? record->GetIntGauge(name) : nullptr;
}

} // namespace

BaseBPFMonitor::BaseBPFMonitor(std::string pipelineName, std::shared_ptr<PluginMetricManager> metricManager)
    : mPipelineName(std::move(pipelineName)), mPluginMetricManager(std::move(metricManager)) {
}

// If ReleaseMetric has already run, mMetricsReady is clear and the call below does nothing.
BaseBPFMonitor::~BaseBPFMonitor() {
    // Not virtual dispatch: ReleaseMetric is the base's in every monitor.
    BaseBPFMonitor::ReleaseMetric();
}

ReentrantMetricsRecordRef BaseBPFMonitor::TakeRecord(MetricLabels labels) {
    if (mPluginMetricManager == nullptr) {
        return nullptr;
    }
    ReentrantMetricsRecordRef record = mPluginMetricManager->GetOrCreateReentrantMetricsRecordRef(labels);
    // The labels are kept because ReleaseMetric returns records by label. They may be moved just
    // here, after the lookup above has used them.
    mRecords.emplace_back(record, std::move(labels));
    return record;
}

void BaseBPFMonitor::InitMetric() {
    // The exchange lets one caller through. The flag is set before the pointers are, so it does
    // not tell that the metrics can be used; the manager publishes the monitor after InitMetric
    // has returned.
    if (mMetricsReady.exchange(true)) {
        return;
    }
    ReentrantMetricsRecordRef poll = TakeRecord({{kStage, kPollKernel}});
    mRecvKernelEventsTotal = Counter(poll, kInEventsTotal);
    mLossKernelEventsTotal = Counter(poll, kLossKernelEventsTotal);
    mProcessCacheEntitiesNum = Gauge(poll, kProcessCacheEntriesNum);
    mProcessCacheMissTotal = Counter(poll, kProcessCacheMissTotal);
    // The three push counters share one stage and one metric name, so the event type label is what
    // tells them apart.
    mPushLogsTotal = Counter(TakeRecord({{kStage, kReport}, {kEventType, "log"}}), kInEventsTotal);
    mPushMetricsTotal = Counter(TakeRecord({{kStage, kReport}, {kEventType, "metric"}}), kInEventsTotal);
    mPushSpansTotal = Counter(TakeRecord({{kStage, kReport}, {kEventType, "trace"}}), kInEventsTotal);
}

void BaseBPFMonitor::ReleaseMetric() {
    // Makes a second release harmless, for instance an explicit call followed by the destructor.
    if (!mMetricsReady.exchange(false)) {
        return;
    }
    for (auto& [record, labels] : mRecords) {
        // The manager cannot be null here, as TakeRecord adds to mRecords just when there is one.
        mPluginMetricManager->ReleaseReentrantMetricsRecordRef(labels);
    }
}

void BaseBPFMonitor::HandleStatistic(const holvet::eBPFStatistics& entry) {
    if (!entry.mUpdated) {
        return;
    }
    // Counters are added to and gauges are overwritten, so the totals in an entry have to be
    // increases since the one before. Two entries with 5 and then 3 received events raise the
    // counter by 8, while cache sizes of 5 and then 3 leave the gauge at 3.
    AddCounter(mRecvKernelEventsTotal, entry.mRecvKernelEventsTotal);
    AddCounter(mLossKernelEventsTotal, entry.mLossKernelEventsTotal);
    AddCounter(mPushLogsTotal, entry.mPushLogsTotal);
    AddCounter(mPushSpansTotal, entry.mPushSpansTotal);
    AddCounter(mPushMetricsTotal, entry.mPushMetricsTotal);
    SetIntGauge(mProcessCacheEntitiesNum, entry.mProcessCacheEntitiesNum);
    AddCounter(mProcessCacheMissTotal, entry.mProcessCacheMissTotal);
}

void NetworkObserverSelfMonitor::InitMetric() {
    // Must be tested before the base call, which sets the flag. The base returns silently on a
    // repeated call, and without this test the records below would be taken a second time.
    if (mMetricsReady.load()) {
        return;
    }
    BaseBPFMonitor::InitMetric();
    // This record has no event type label and carries the two gauges, which are not tied to a kind
    // of event.
    ReentrantMetricsRecordRef worker = TakeRecord({{kStage, kAfterPerfWorker}});
    mConntrackerNum = Gauge(worker, kConntrackerNum);
    mAggregateKeyNum = Gauge(worker, kAggregateKeyNum);
    mConnStatsEventsTotal
        = Counter(TakeRecord({{kStage, kAfterPerfWorker}, {kEventType, "conn_stats"}}), kHandleEventsTotal);
    mCtrlEventsTotal = Counter(TakeRecord({{kStage, kAfterPerfWorker}, {kEventType, "ctrl_event"}}), kHandleEventsTotal);
    mDataEventsTotal = Counter(
        TakeRecord({{kStage, kAfterPerfWorker}, {kEventType, "data_event"}, {kProtocol, "http"}}), kHandleEventsTotal);
    // Success and failure are one metric name in two records, separated by the status label.
    mParseRecordsSuccessTotal = Counter(
        TakeRecord({{kStage, kAfterPerfWorker}, {kEventType, "data_event"}, {kProtocol, "http"}, {kStatus, "success"}}),
        kParseRecordsTotal);
    mParseRecordsFailedTotal = Counter(
        TakeRecord({{kStage, kAfterPerfWorker}, {kEventType, "data_event"}, {kProtocol, "http"}, {kStatus, "failed"}}),
        kParseRecordsTotal);
}

void NetworkObserverSelfMonitor::HandleStatistic(const holvet::eBPFStatistics& entry) {
    // Repeated from the base, whose early return ends just its own part; without it the network
    // figures of a stale entry would still be applied.
    if (!entry.mUpdated) {
        return;
    }
    BaseBPFMonitor::HandleStatistic(entry);
    // An entry without network figures still counts in the base metrics above.
    if (!entry.mNetwork.has_value()) {
        return;
    }
    const holvet::NetworkObserverStatistics& network = *entry.mNetwork;
    AddCounter(mConnStatsEventsTotal, network.mConnStatsEventsTotal);
    AddCounter(mCtrlEventsTotal, network.mCtrlEventsTotal);
    AddCounter(mDataEventsTotal, network.mDataEventsTotal);
    SetIntGauge(mConntrackerNum, network.mConntrackerNum);
    AddCounter(mParseRecordsSuccessTotal, network.mParseRecordsSuccessTotal);
    AddCounter(mParseRecordsFailedTotal, network.mParseRecordsFailedTotal);
    SetIntGauge(mAggregateKeyNum, network.mAggregateKeyNum);
}

// Destroys the monitors from the highest slot down, each giving back its records. No lock is
// taken, so no other thread may still be using the manager.
eBPFSelfMonitorManager::~eBPFSelfMonitorManager() {
    for (int slot = holvet::kPluginTypeSlots - 1; slot >= 0; --slot) {
        mMonitors[slot].reset();
    }
}

void eBPFSelfMonitorManager::InitMonitor(holvet::PluginType type,
                                         const std::shared_ptr<PluginMetricManager>& metricManager,
                                         const std::string& pipelineName) {
    if (!ValidSlot(type)) {
        return;
    }
    const int slot = static_cast<int>(type);
    // Quick way out without the lock once the slot is filled. The first monitor of a type stays: a
    // later call with another pipeline name or metric manager changes nothing.
    if (mReady[slot].load(std::memory_order_acquire)) {
        return;
    }
    std::unique_lock<ReadWriteLock> lock(mLock);
    // Tested again because another thread may have filled the slot between the first test and
    // getting the lock.
    if (mReady[slot].load(std::memory_order_acquire)) {
        return;
    }
    std::unique_ptr<BaseBPFMonitor> monitor;
    switch (type) {
        case holvet::PluginType::NETWORK_OBSERVE:
            monitor = std::make_unique<NetworkObserverSelfMonitor>(pipelineName, metricManager);
            break;
        case holvet::PluginType::PROCESS_SECURITY:
            monitor = std::make_unique<ProcessSecuritySelfMonitor>(pipelineName, metricManager);
            break;
        case holvet::PluginType::FILE_SECURITY:
            monitor = std::make_unique<FileSecuritySelfMonitor>(pipelineName, metricManager);
            break;
        case holvet::PluginType::NETWORK_SECURITY:
            monitor = std::make_unique<NetworkSecuritySelfMonitor>(pipelineName, metricManager);
            break;
        // A type with a valid slot but no monitor class leaves the slot unready, and
        // HandleStatistics skips its entries.
        default:
            return;
    }
    monitor->InitMetric();
    mMonitors[slot] = std::move(monitor);
    // Comes last: the release store pairs with the acquire loads, so a thread that sees true also
    // sees the finished monitor and its metrics.
    mReady[slot].store(true, std::memory_order_release);
}

void eBPFSelfMonitorManager::HandleStatistics(std::vector<holvet::eBPFStatistics>& entries) {
    for (const holvet::eBPFStatistics& entry : entries) {
        // The slot test comes before the type is used as an array index.
        if (!entry.mUpdated || !ValidSlot(entry.mPluginType)) {
            continue;
        }
        const int slot = static_cast<int>(entry.mPluginType);
        // Taken anew for each entry, so an InitMonitor that is waiting need not sit out the whole
        // batch.
        std::shared_lock<ReadWriteLock> lock(mLock);
        if (mReady[slot].load(std::memory_order_acquire) && mMonitors[slot] != nullptr) {
            mMonitors[slot]->HandleStatistic(entry);
        }
    }
}

// Null for an invalid type or an empty slot. The manager keeps ownership. The slot is read without
// mLock, so this must not run while InitMonitor may be filling it.
const BaseBPFMonitor* eBPFSelfMonitorManager::GetMonitor(holvet::PluginType type) const {
    return ValidSlot(type) ? mMonitors[static_cast<int>(type)].get() : nullptr;
}

} // namespace ferrow::ebpf
