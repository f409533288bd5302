// A snapshot of every live metrics record, as self-monitoring collects it (counters
// are handed over and restart from 0), owned by the object. Header-only: only tests
// that already link `monitor` include it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow::test {

class MetricSnapshot {
public:
    MetricSnapshot() : mList(WriteMetrics::GetInstance()->DoSnapshot()) {}
    MetricSnapshot(const MetricSnapshot&) = delete;
    MetricSnapshot& operator=(const MetricSnapshot&) = delete;

    bool Empty() const { return mList.Empty(); }

    // Every record, oldest published first.
    std::vector<const MetricsRecordSnapshot*> Records() const {
        std::vector<const MetricsRecordSnapshot*> records;
        for (const MetricsRecordSnapshot* r = mList.GetHead(); r != nullptr; r = r->GetNext()) {
            records.push_back(r);
        }
        return records;
    }

    // The records of `category`, oldest published first.
    std::vector<const MetricsRecordSnapshot*> Records(const std::string& category) const {
        std::vector<const MetricsRecordSnapshot*> records;
        for (const MetricsRecordSnapshot* r = mList.GetHead(); r != nullptr; r = r->GetNext()) {
            if (r->GetCategory() == category) {
                records.push_back(r);
            }
        }
        return records;
    }

    // The first record of `category` with the label `key` = `value`; null when none.
    const MetricsRecordSnapshot* Find(const std::string& category, const std::string& key, const std::string& value) const {
        for (const MetricsRecordSnapshot* r : Records(category)) {
            for (const auto& [k, v] : *r->GetLabels()) {
                if (k == key && v == value) {
                    return r;
                }
            }
        }
        return nullptr;
    }

    // The names of the record's counters and then of its time counters, in creation order.
    static std::vector<std::string> ValueNames(const MetricsRecordSnapshot& record) {
        std::vector<std::string> names;
        for (const auto& c : record.GetCounters()) {
            names.push_back(c->GetName());
        }
        for (const auto& c : record.GetTimeCounters()) {
            names.push_back(c->GetName());
        }
        return names;
    }

    // The collected value of counter `name`; nullopt when the record has none.
    static std::optional<uint64_t> CounterValue(const MetricsRecordSnapshot& record, const std::string& name) {
        for (const auto& c : record.GetCounters()) {
            if (c->GetName() == name) {
                return c->GetValue();
            }
        }
        return std::nullopt;
    }

    // The value of integer gauge `name`; nullopt when the record has none.
    static std::optional<uint64_t> IntGaugeValue(const MetricsRecordSnapshot& record, const std::string& name) {
        for (const auto& g : record.GetIntGauges()) {
            if (g->GetName() == name) {
                return g->GetValue();
            }
        }
        return std::nullopt;
    }

private:
    MetricsSnapshotList mList;
};

} // namespace ferrow::test
