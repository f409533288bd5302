// A component's metrics: the record that groups its values under a category and its
// labels, the handle through which the component uses it, and the shared per-label-set
// record handed out by PluginMetricManager. The registry (WriteMetrics) owns every
// published record; a component only ever holds a handle.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

class MetricsRecord {
public:
    // Shares both label lists (the pointers are copied, not the lists).
    MetricsRecord(const std::string& category, MetricLabelsPtr labels, DynamicMetricLabelsPtr dynamicLabels);
    // The labels are `leadingLabels` followed by `labels`: records of one plug-in's
    // manager, thousands for a file input, share the plug-in's labels in one list.
    MetricsRecord(const std::string& category,
                  MetricLabelsPtr leadingLabels,
                  MetricLabelsPtr labels,
                  DynamicMetricLabelsPtr dynamicLabels);
    MetricsRecord(const MetricsRecord&) = delete;
    MetricsRecord& operator=(const MetricsRecord&) = delete;

    // Each appends a new value of that name (0) to its list and returns it. Names need
    // not be unique: the same name twice gives two independent values.
    CounterPtr CreateCounter(const std::string& name);
    TimeCounterPtr CreateTimeCounter(const std::string& name);
    IntGaugePtr CreateIntGauge(const std::string& name);
    DoubleGaugePtr CreateDoubleGauge(const std::string& name);
    // One value per entry of `names` (entries of an unknown type create nothing), in
    // the table's order, all in one allocation and without the padding of the single
    // values: for records whose values one thread at a time updates, such as the
    // shared per-label records of the file readers, of which there are thousands.
    void CreateValues(const std::unordered_map<std::string, MetricType>& names);
    // Appends copies of the pairs at the end of the shared label list.
    void AddLabels(const MetricLabels& labels);

    void MarkDeleted() { mDeleted.store(true); }
    bool IsDeleted() const { return mDeleted.load(); }

    const std::string& GetCategory() const { return *mCategory; }
    // The whole list. A record with shared leading labels gets a list of its own here,
    // the leading labels copied in front: the self-monitor's readings never ask for it.
    const MetricLabelsPtr& GetLabels() const;
    const DynamicMetricLabelsPtr& GetDynamicLabels() const { return mDynamicLabels; }
    // A copy of the label list, safe while the live record's owner still adds labels.
    MetricLabels CopyLabels() const;
    // Calls `visit` (name, value) for every label in list order, as safe as the copy,
    // without making one.
    template <typename Visit>
    void ForEachLabel(Visit&& visit) const {
        std::lock_guard<std::mutex> lock(*mSetupLock);
        for (const MetricLabels* list : {mLeadingLabels.get(), mLabels.get()}) {
            if (list != nullptr) {
                for (const auto& [name, value] : *list) {
                    visit(name, value);
                }
            }
        }
    }
    // The value lists. Read them on snapshots, or on a live record only from its owner.
    const std::vector<CounterPtr>& GetCounters() const { return mCounters; }
    const std::vector<TimeCounterPtr>& GetTimeCounters() const { return mTimeCounters; }
    const std::vector<IntGaugePtr>& GetIntGauges() const { return mIntGauges; }
    const std::vector<DoubleGaugePtr>& GetDoubleGauges() const { return mDoubleGauges; }

    // The registry's list link.
    MetricsRecord* GetNext() const { return mNext; }
    void SetNext(MetricsRecord* next) { mNext = next; }

    // A snapshot owned by the caller: counters and time counters are exchanged with 0,
    // gauges read; the snapshot shares the label lists. Every increment lands in exactly
    // one snapshot.
    MetricsRecord* Collect();

private:
    // A snapshot's: the category already shared.
    MetricsRecord(const std::string* category,
                  MetricLabelsPtr leadingLabels,
                  MetricLabelsPtr labels,
                  DynamicMetricLabelsPtr dynamicLabels);

    // The one shared copy (InternMetricName): categories are a few fixed names, and
    // every record and its snapshot, thousands of each, would hold the text again.
    const std::string* mCategory;
    // Both guarded by the set-up lock; the leading list never changes.
    mutable MetricLabelsPtr mLeadingLabels;
    mutable MetricLabelsPtr mLabels;
    DynamicMetricLabelsPtr mDynamicLabels;
    std::vector<CounterPtr> mCounters;
    std::vector<TimeCounterPtr> mTimeCounters;
    std::vector<IntGaugePtr> mIntGauges;
    std::vector<DoubleGaugePtr> mDoubleGauges;
    std::atomic<bool> mDeleted{false};
    MetricsRecord* mNext = nullptr;
    // Components may create values and labels after their record was published; this
    // lock keeps that apart from a snapshot. Shared with the snapshots, which share the
    // label list. Never taken on the update path. One of a fixed set of locks, chosen by
    // the record's address, not one of its own: there are thousands of records and
    // the lock is held only for a set-up step or a copy.
    std::mutex* mSetupLock;
};

// A component's handle on its record, bound once by the registry. Destroying a bound
// handle marks the record deleted; the registry frees it in its next snapshot. Held by
// exactly one owner: movable, not copyable.
class MetricsRecordRef {
public:
    MetricsRecordRef() = default;
    ~MetricsRecordRef();
    MetricsRecordRef(MetricsRecordRef&& other) noexcept;
    MetricsRecordRef& operator=(MetricsRecordRef&& other) noexcept;
    MetricsRecordRef(const MetricsRecordRef&) = delete;
    MetricsRecordRef& operator=(const MetricsRecordRef&) = delete;

    // Create a value on the bound record; an unbound handle returns an empty pointer.
    CounterPtr CreateCounter(const std::string& name);
    TimeCounterPtr CreateTimeCounter(const std::string& name);
    IntGaugePtr CreateIntGauge(const std::string& name);
    DoubleGaugePtr CreateDoubleGauge(const std::string& name);
    // Appends the pairs, in order, to the bound record's labels.
    void AddLabels(const MetricLabels& labels);

    bool IsBound() const { return mRecord != nullptr; }
    const std::string& GetCategory() const;
    const MetricLabelsPtr& GetLabels() const;
    const DynamicMetricLabelsPtr& GetDynamicLabels() const;
    MetricsRecord* operator->() const { return mRecord; }

private:
    friend class WriteMetrics;
    // Called by the registry only. A record that is prepared but never committed is
    // unreachable from the registry, so the handle frees it itself.
    void SetMetricsRecord(MetricsRecord* record, bool published);
    void MarkPublished() { mPublished = true; }
    void Release();

    MetricsRecord* mRecord = nullptr;
    bool mPublished = false;
};

// A record shared by all users of one label set (see PluginMetricManager). The values
// are created once, from the manager's metric-name table, and looked up by name in the
// record's own lists: no map of its own per label set.
class ReentrantMetricsRecord {
public:
    // Creates the record and its values, then publishes it. The labels are
    // `leadingLabels` (shared, may be empty) followed by `labels`.
    void Init(const std::string& category,
              const MetricLabelsPtr& leadingLabels,
              MetricLabels&& labels,
              DynamicMetricLabels& dynamicLabels,
              const std::unordered_map<std::string, MetricType>& metricNames);

    // The stored value of that name and type, or an empty pointer. A linear search of a
    // few values: callers look their values up once, when they are set up.
    CounterPtr GetCounter(const std::string& name) const;
    TimeCounterPtr GetTimeCounter(const std::string& name) const;
    IntGaugePtr GetIntGauge(const std::string& name) const;
    DoubleGaugePtr GetDoubleGauge(const std::string& name) const;

    const MetricLabelsPtr& GetLabels() const { return mMetricsRecordRef.GetLabels(); }
    const DynamicMetricLabelsPtr& GetDynamicLabels() const { return mMetricsRecordRef.GetDynamicLabels(); }
    // The labels in list order, without building the whole list (see MetricsRecord).
    template <typename Visit>
    void ForEachLabel(Visit&& visit) const {
        if (mMetricsRecordRef.IsBound()) {
            mMetricsRecordRef->ForEachLabel(visit);
        }
    }

private:
    MetricsRecordRef mMetricsRecordRef;
};

using ReentrantMetricsRecordRef = std::shared_ptr<ReentrantMetricsRecord>;

} // namespace ferrow
