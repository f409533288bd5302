/*
 * Keeps the live metric records in a singly linked list and turns them into snapshots for the
 * self-monitor. Components push records at the head under a mutex; DoSnapshot copies the live ones
 * and unlinks and frees those marked deleted. UpdateMetrics drives a pass: it pulls the plug-in
 * host's figures, drops the old snapshot and stores a new one, which the read methods then walk
 * under a shared lock. ReleaseSnapshot ends the pass by giving that memory back.
 */
#include "monitor/MetricManager.h"

#include <charconv>
#include <shared_mutex>

#include "logger/Logger.h"
#include "monitor/Monitor.h"
#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/SelfMonitorMetricEvent.h"

namespace ferrow {

WriteMetrics* WriteMetrics::GetInstance() {
    // Never destroyed: components release their handles until the very end.
    static WriteMetrics* sInstance = new WriteMetrics();
    return sInstance;
}

DynamicMetricLabelsPtr WriteMetrics::ShareDynamicLabels(DynamicMetricLabels&& dynamicLabels) {
    // The shared empty list hangs on a pointer that is never deleted, so it outlives static
    // destruction and records released late can still refer to it.
    static const auto* sNoDynamicLabels = new DynamicMetricLabelsPtr(std::make_shared<DynamicMetricLabels>());
    return dynamicLabels.empty() ? *sNoDynamicLabels : std::make_shared<DynamicMetricLabels>(std::move(dynamicLabels));
}

void WriteMetrics::PrepareMetricsRecordRef(MetricsRecordRef& ref,
                                           const std::string& category,
                                           MetricLabels labels,
                                           DynamicMetricLabels dynamicLabels) {
    auto* record = new MetricsRecord(category,
                                     std::make_shared<MetricLabels>(std::move(labels)),
                                     ShareDynamicLabels(std::move(dynamicLabels)));
    // The false marks the record as not yet published, which is what CommitMetricsRecordRef tests
    // before it links the record.
    ref.SetMetricsRecord(record, false);
}

void WriteMetrics::CommitMetricsRecordRef(MetricsRecordRef& ref) {
    MetricsRecord* record = ref.mRecord;
    // An empty handle has nothing to publish, and a second commit must not link again: with the
    // record still at the head, its next pointer would point to itself and the walk in DoSnapshot
    // would never end.
    if (record == nullptr || ref.mPublished) {
        return;
    }
    PublishMetricsRecord(record);
    ref.MarkPublished();
}

void WriteMetrics::PublishMetricsRecord(RegisteredMetricsRecord* record) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The record gets its successor before it becomes the head, so whoever takes the head under
    // the lock finds a complete list behind it.
    record->SetNext(mHead);
    mHead = record;
}

void WriteMetrics::CreateMetricsRecordRef(MetricsRecordRef& ref,
                                          const std::string& category,
                                          MetricLabels labels,
                                          DynamicMetricLabels dynamicLabels) {
    PrepareMetricsRecordRef(ref, category, std::move(labels), std::move(dynamicLabels));
    CommitMetricsRecordRef(ref);
}

// Works in three steps: strip deleted records off the head under the lock, walk the rest without
// it, then free what was unlinked. For a list of deleted, live, deleted, live, the log line
// reports 4 in total, 2 deleted and 2 copied.
MetricsSnapshotList WriteMetrics::DoSnapshot() {
    uint64_t total = 0;
    uint64_t deleted = 0;
    uint64_t copied = 0;
    RegisteredMetricsRecord* reclaim = nullptr;
    MetricsSnapshotList result(mLastSnapshotBytes);
    RegisteredMetricsRecord* prev = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Removing the head changes mHead, which publishers also write, so this part needs the
        // lock. Dead records are chained into the reclaim list through their own next pointers,
        // without allocating.
        while (mHead != nullptr && mHead->IsDeleted()) {
            RegisteredMetricsRecord* dead = mHead;
            mHead = dead->GetNext();
            dead->SetNext(reclaim);
            reclaim = dead;
            ++total;
        }
        prev = mHead;
    }
    // Publishing only ever pushes in front of the head and only this thread unlinks,
    // so the rest of the list is walked without the lock.
    // Each copy goes in front of the result, so it runs from the oldest record.
    if (prev != nullptr) {
        // This record was live when the lock was released. If it has been marked deleted since, it
        // is still copied and stays linked until a later pass, because the walk needs a
        // predecessor that remains in the list.
        prev->Collect(result);
        ++total;
        ++copied;
        RegisteredMetricsRecord* cur = prev->GetNext();
        while (cur != nullptr) {
            ++total;
            // Read before the record may move to the reclaim list, where SetNext overwrites its
            // link.
            RegisteredMetricsRecord* next = cur->GetNext();
            if (cur->IsDeleted()) {
                prev->SetNext(next);
                cur->SetNext(reclaim);
                reclaim = cur;
            } else {
                cur->Collect(result);
                ++copied;
                prev = cur;
            }
            cur = next;
        }
    }
    while (reclaim != nullptr) {
        // The successor is fetched first because the record must not be touched after Reclaim.
        RegisteredMetricsRecord* next = reclaim->GetNext();
        reclaim->Reclaim();
        reclaim = next;
        ++deleted;
    }
    LOG_INFO(sLogger, ("writeMetricsTotal", total)("writeMetricsDeleteTotal", deleted)("metricsSnapshotTotal", copied));
    mLastSnapshotBytes = result.GetUsedBytes();
    return result;
}

ReadMetrics* ReadMetrics::GetInstance() {
    static ReadMetrics* sInstance = new ReadMetrics();
    return sInstance;
}

void ReadMetrics::SetPluginHostMetricsFetch(PluginHostMetricsFetch fetch) {
    std::lock_guard<std::mutex> lock(mFetchMutex);
    mPluginHostFetch = std::move(fetch);
}

void ReadMetrics::ApplyCppProvidedMetrics(const std::vector<PluginHostMetric>& metrics) {
    HarvaneMonitor* monitor = HarvaneMonitor::GetInstance();
    for (const PluginHostMetric& metric : metrics) {
        for (const auto& [key, value] : metric) {
            // Points at the monitor's own gauge handle, which is still empty if Init has not run;
            // hence the second test before Set.
            const IntGaugePtr* gauge = nullptr;
            if (key == METRIC_AGENT_MEMORY_GO) {
                gauge = &monitor->GetGoMemoryGauge();
            } else if (key == METRIC_AGENT_GO_ROUTINES_TOTAL) {
                gauge = &monitor->GetGoRoutinesTotalGauge();
            } else {
                continue;
            }
            int32_t number = 0;
            const auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
            // An empty value, one that does not start with a number or one beyond int32_t, such as
            // 3000000000, sets an error code and leaves the gauge alone.
            if (parsed.ec == std::errc() && *gauge) {
                (*gauge)->Set(static_cast<uint64_t>(number));
            }
        }
    }
}

void ReadMetrics::UpdateMetrics() {
    PluginHostMetricsFetch fetch;
    {
        std::lock_guard<std::mutex> lock(mFetchMutex);
        // The callable is copied so that the fetches run without mFetchMutex and a slow host
        // cannot block SetPluginHostMetricsFetch.
        fetch = mPluginHostFetch;
    }
    if (fetch) {
        std::vector<PluginHostMetric> cppProvided;
        fetch(PLUGIN_HOST_METRIC_KIND_CPP_PROVIDED, cppProvided);
        // Applied before DoSnapshot below, so the new gauge values are already part of this pass's
        // snapshot.
        ApplyCppProvidedMetrics(cppProvided);
        // Fetched outside the lock so that readers never wait on the host.
        std::vector<PluginHostMetric> direct;
        fetch(PLUGIN_HOST_METRIC_KIND_DIRECT, direct);
        std::unique_lock<ReadWriteLock> lock(mLock);
        mPluginHostMetrics = std::move(direct);
    }
    // The old snapshot goes before the new one is taken, so that the two are never held
    // at once; only the self-monitor worker, which runs this, reads them.
    {
        // Declared before the lock and therefore destroyed after it, so the old copies are freed
        // once readers can enter again.
        MetricsSnapshotList old;
        std::unique_lock<ReadWriteLock> lock(mLock);
        old = std::move(mSnapshot);
    }
    // Taken into a local without mLock; the lock is then held only for the move.
    MetricsSnapshotList snapshot = WriteMetrics::GetInstance()->DoSnapshot();
    std::unique_lock<ReadWriteLock> lock(mLock);
    mSnapshot = std::move(snapshot);
}

void ReadMetrics::ReleaseSnapshot() {
    MetricsSnapshotList old;
    std::unique_lock<ReadWriteLock> lock(mLock);
    old = std::move(mSnapshot);
    lock.unlock();
}

void ReadMetrics::ReadAsSelfMonitorMetricEvents(std::vector<SelfMonitorMetricEvent>& events) const {
    // The visitor's event is reused for the next reading, so each one is copied into the list.
    ReadAsSelfMonitorMetricEvents([&events](SelfMonitorMetricEvent& reading) { events.push_back(reading); });
}

void ReadMetrics::ReadAsSelfMonitorMetricEvents(const std::function<void(SelfMonitorMetricEvent&)>& visit) const {
    // Held across every call of visit, so the visitor must not call UpdateMetrics or
    // ReleaseSnapshot: both take the same lock exclusively and would wait for this reader forever.
    std::shared_lock<ReadWriteLock> lock(mLock);
    SelfMonitorMetricEvent reading;
    for (const MetricsRecordSnapshot* record = mSnapshot.GetHead(); record != nullptr; record = record->GetNext()) {
        reading.Read(*record);
        visit(reading);
    }
    for (const PluginHostMetric& metric : mPluginHostMetrics) {
        reading = SelfMonitorMetricEvent(metric);
        visit(reading);
    }
}

} // namespace ferrow
