// One reading of one metric series of the agent itself: category, labels, counters
// and gauges, made from a registry snapshot record or from a plug-in host metric. The
// self-monitor keeps one per series, merges new readings into it, counts its metrics
// passes and writes it as a MetricEvent when it is due.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ferrow {

class MetricsRecordSnapshot;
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
    static const std::string& NoCategory();
    // Packs the first `count` pairs of `labels`, sorted by name with the last pair of
    // each name kept, as the event's labels. Reorders `labels`.
    void PackLabels(std::vector<std::pair<std::string, std::string>>& labels, size_t count);
    template <typename Visit>
    void ForEachLabel(Visit&& visit) const;
    void CreateKey();

    uint64_t mKey = 0;
    // The one shared copy of the category (InternMetricName), as its record holds it.
    const std::string* mCategory = &NoCategory();
    // Sorted by name, each name once: the key text and the written event do not depend
    // on the order in which a reading was assembled. The labels are packed in one text
    // (per label: name length, name, value length, value; lengths 32-bit), the values
    // kept in flat lists with their names from the shared copies (InternMetricName):
    // the self-monitor holds a series per file reader, thousands of them, and reads
    // them all again every pass.
    std::string mLabels;
    std::vector<std::pair<const std::string*, uint64_t>> mCounters;
    std::vector<std::pair<const std::string*, double>> mGauges;
    // Series of categories without a send rule are written on every pass that brought
    // a reading.
    int32_t mSendInterval = 1;
    int32_t mPassCount = 0;
    bool mUpdated = false;
};

} // namespace ferrow
