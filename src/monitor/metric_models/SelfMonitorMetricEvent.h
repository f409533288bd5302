// One reading of one metric series of the agent itself: category, labels, counters
// and gauges, made from a registry snapshot record or from a plug-in host metric. The
// self-monitor keeps one per series, merges new readings into it, counts its metrics
// passes and writes it as a MetricEvent when it is due.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

class MetricEvent;

class SelfMonitorMetricEvent {
public:
    // Keys of a plug-in host metric map, and the label that carries its category.
    static constexpr char kHostMetricLabelsKey[] = "labels";
    static constexpr char kHostMetricCountersKey[] = "counters";
    static constexpr char kHostMetricGaugesKey[] = "gauges";
    static constexpr char kHostMetricCategoryLabel[] = "metric_category";

    SelfMonitorMetricEvent() = default;
    // Reading of a snapshot record: counters are the increments since the last snapshot,
    // time counters whole milliseconds; dynamic labels are evaluated now.
    explicit SelfMonitorMetricEvent(const MetricsRecordSnapshot& record);
    // The same reading in place of this event, as a new one would be, in the storage it
    // has: a metrics pass reads every record into one event.
    void Read(const MetricsRecordSnapshot& record);
    // Reading of a plug-in host metric; texts that do not parse are logged and left out.
    explicit SelfMonitorMetricEvent(const std::map<std::string, std::string>& metric);

    // Send interval in metrics passes; restarts the pass count.
    void SetInterval(int32_t interval);
    // Counts one pass; true when the interval is reached and a reading came meanwhile.
    bool ShouldSend();
    // True when the interval is reached without a reading since the last write.
    bool ShouldDelete() const;
    // Folds another reading of the same series into this one.
    void Merge(const SelfMonitorMetricEvent& other);
    // Writes the series into `metric` (of the current group) and starts the next interval:
    // counters restart from 0, gauges keep their values.
    void ReadAsMetricEvent(MetricEvent* metric);

    std::string GetLabel(const std::string& name) const;
    uint64_t GetCounter(const std::string& name) const;
    double GetGauge(const std::string& name) const;

    uint64_t GetKey() const { return mKey; }
    const std::string& GetCategory() const { return *mCategory; }
    // Copies, by name.
    std::map<std::string, std::string> GetLabels() const;
    std::map<std::string, uint64_t> GetCounters() const;
    std::map<std::string, double> GetGauges() const;
    int32_t GetInterval() const { return mSendInterval; }
    int32_t GetPassCount() const { return mPassCount; }
    bool IsUpdated() const { return mUpdated; }

private:
    // The label lists of the record a reading came from, shared with its snapshot and
    // the record: a file reader's series would otherwise hold a copy of its labels,
    // most of them those of its input, repeated in every series of that input. The
    // lists only grow (labels are appended), so the labels a reading saw are the
    // lists' first ones for as long as the lists live.
    class RecordLabels {
    public:
        RecordLabels() = default;
        RecordLabels(const RecordLabels& other);
        RecordLabels& operator=(const RecordLabels& other);
        ~RecordLabels() = default;

        // Call while `record`'s lists are read under their lock.
        void Share(const MetricsRecordIdentity& record) { mLists.emplace(record); }
        void Reset() { mLists.reset(); }
        bool Shared() const { return mLists.has_value(); }
        // The first `count` labels, copied into `into` (whose texts keep their storage).
        void CopyFirst(size_t count, std::vector<std::pair<std::string, std::string>>& into) const;
        // Calls `visit` (name, value) for every label in list order, under the lock.
        template <typename Visit>
        void ForEach(Visit&& visit) const {
            mLists->ForEachLabel(visit);
        }

    private:
        struct Lists : MetricsRecordIdentity {
            explicit Lists(const MetricsRecordIdentity& record) : MetricsRecordIdentity(record) {}
        };
        std::optional<Lists> mLists;
    };

    // A counter's or a gauge's value under its name's shared copy (InternMetricName);
    // a gauge's double is kept in its bits.
    using Value = std::pair<const std::string*, uint64_t>;

    static const std::string& NoCategory();
    // Sets the labels from the first `count` pairs of `labels` (in the order they came),
    // sorted by name with the last pair of each name kept: the positions in the shared
    // lists when `share` and the lists are shared (the pairs are then theirs), packed
    // otherwise.
    void SetLabels(const std::vector<std::pair<std::string, std::string>>& labels, size_t count, bool share);
    // `assembled`: the thread's pairs hold this reading's labels (see Read), so a shared
    // series need not copy them from its lists again.
    template <typename Visit>
    void ForEachLabel(Visit&& visit, bool assembled = false) const;
    size_t LabelCount() const;
    // Sets the tags of `metric` from the shared lists.
    void WriteSharedLabels(MetricEvent* metric) const;
    void CreateKey(bool assembled = false);
    // The counters, then the gauges, each sorted by name.
    Value* CounterSlot(const std::string* name);
    Value* GaugeSlot(const std::string* name);
    Value* Slot(const std::string* name, size_t first, size_t last);

    uint64_t mKey = 0;
    // The one shared copy of the category (InternMetricName), as its record holds it.
    const std::string* mCategory = &NoCategory();
    // Sorted by name, each name once: the key text and the written event do not depend
    // on the order in which a reading was assembled. With the record's lists shared,
    // `mLabels` holds the list positions of the labels in that order, one byte each;
    // otherwise (dynamic labels, whose values are those of the reading, or a plug-in
    // host metric) the labels themselves, packed (per label: name length, name, value
    // length, value; lengths 32-bit). The self-monitor holds a series per file reader,
    // thousands of them, and reads them all again every pass.
    RecordLabels mRecordLabels;
    std::string mLabels;
    // The counters, then the gauges, in one list: one allocation a series.
    std::vector<Value> mValues;
    uint32_t mCounterCount = 0;
    // Series of categories without a send rule are written on every pass that brought
    // a reading.
    int32_t mSendInterval = 1;
    int32_t mPassCount = 0;
    bool mUpdated = false;
};

} // namespace ferrow
