// Hands out one shared record per label set to the users that report per watched
// object (file readers, eBPF objects, scrapes): the first user of a label set creates
// the record, later users get the same one, and the record leaves the table when its
// last user releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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
    // An entry is its record, which counts its users and is known by its own labels,
    // those after the manager's, sorted: the table keeps no key text of its own,
    // thousands of which (one a file, a path in each) would repeat the records' labels.
    // Open addressing over one array of the records' pointers (linear probing, a
    // power-of-two size at most three quarters full, deletion by shifting back): no
    // block per entry. The hash is not stored: a probe or a shift reads the labels again.
    class RecordTable {
    public:
        explicit RecordTable(size_t leading) : mLeading(leading) {}
        // The slot of the record with these sorted labels, or null.
        ReentrantMetricsRecordRef* Find(const MetricLabels& sorted);
        void Insert(ReentrantMetricsRecordRef record);
        // `slot` is one Find returned.
        void Erase(ReentrantMetricsRecordRef* slot);
        size_t Size() const { return mSize; }

    private:
        size_t Hash(const MetricLabels& sorted) const;
        size_t Hash(const ReentrantMetricsRecord& record) const;
        bool Equal(const MetricLabels& sorted, const ReentrantMetricsRecord& record) const;
        void Place(ReentrantMetricsRecordRef record);
        void Resize(size_t capacity);

        // The manager's own labels, in front of every record's.
        size_t mLeading;
        std::vector<ReentrantMetricsRecordRef> mSlots;
        size_t mSize = 0;
    };

    void UpdateSizeGauge();

    // Shared by every record made here (empty when there are none).
    MetricLabelsPtr mDefaultLabels;
    std::unordered_map<std::string, MetricType> mMetricNames;
    std::string mCategory;
    RecordTable mRecords;
    mutable std::mutex mMutex;
    IntGaugePtr mSizeGauge;
};

} // namespace ferrow
