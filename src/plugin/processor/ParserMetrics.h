// The outcome counters of the line parsers, created on the parser's metrics record in
// their fixed order, and the per-group tally that a parser fills while it walks a
// group and adds to them once at the end, so the shared atomics move once per group.
#pragma once

#include <cstdint>

#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/MetricRecord.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

struct ParserEventTally {
    uint64_t mDiscarded = 0;
    uint64_t mFailed = 0;
    uint64_t mKeyNotFound = 0;
    uint64_t mSuccessful = 0;
    uint64_t mHistoryFailure = 0;
};

class ParserMetrics {
public:
    // The four counters; with `withHistory`, "history_failure_total" as a fifth.
    void Init(MetricsRecordRef& record, bool withHistory = false) {
        mDiscardedEventsTotal = record.CreateCounter(METRIC_DISCARDED_EVENTS_TOTAL);
        mOutFailedEventsTotal = record.CreateCounter(METRIC_PLUGIN_OUT_FAILED_EVENTS_TOTAL);
        mOutKeyNotFoundEventsTotal = record.CreateCounter(METRIC_PLUGIN_OUT_KEY_NOT_FOUND_EVENTS_TOTAL);
        mOutSuccessfulEventsTotal = record.CreateCounter(METRIC_PLUGIN_OUT_SUCCESSFUL_EVENTS_TOTAL);
        if (withHistory) {
            mHistoryFailureTotal = record.CreateCounter(METRIC_PLUGIN_HISTORY_FAILURE_TOTAL);
        }
    }

    // Counters of an unbound record are empty; the tally is then dropped.
    void Add(const ParserEventTally& tally) const {
        AddTo(mDiscardedEventsTotal, tally.mDiscarded);
        AddTo(mOutFailedEventsTotal, tally.mFailed);
        AddTo(mOutKeyNotFoundEventsTotal, tally.mKeyNotFound);
        AddTo(mOutSuccessfulEventsTotal, tally.mSuccessful);
        AddTo(mHistoryFailureTotal, tally.mHistoryFailure);
    }

private:
    static void AddTo(const CounterPtr& counter, uint64_t amount) {
        if (amount != 0) {
            AddCounter(counter, amount);
        }
    }

    CounterPtr mDiscardedEventsTotal;
    CounterPtr mOutFailedEventsTotal;
    CounterPtr mOutKeyNotFoundEventsTotal;
    CounterPtr mOutSuccessfulEventsTotal;
    CounterPtr mHistoryFailureTotal;
};

} // namespace ferrow
