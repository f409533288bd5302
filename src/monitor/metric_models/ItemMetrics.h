// The values of a component that turns each item it is given into another (a
// compressor, a serializer): items and bytes in, out and discarded, and the time the
// work took. Updated lock-free from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "monitor/metric_models/MetricConstants.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

class ItemMetrics {
public:
    // Creates the values on `record`, in this order: "in_items_total", "in_size_bytes",
    // "out_items_total", "out_size_bytes", "total_process_time_ms",
    // "discarded_items_total", "discarded_size_bytes".
    void Create(MetricsRecordRef& record) {
        mInItemsTotal = record.CreateCounter(METRIC_IN_ITEMS_TOTAL);
        mInSizeBytes = record.CreateCounter(METRIC_IN_SIZE_BYTES);
        mOutItemsTotal = record.CreateCounter(METRIC_OUT_ITEMS_TOTAL);
        mOutSizeBytes = record.CreateCounter(METRIC_OUT_SIZE_BYTES);
        mTotalProcessTimeMs = record.CreateTimeCounter(METRIC_TOTAL_PROCESS_TIME_MS);
        mDiscardedItemsTotal = record.CreateCounter(METRIC_DISCARDED_ITEMS_TOTAL);
        mDiscardedSizeBytes = record.CreateCounter(METRIC_DISCARDED_SIZE_BYTES);
    }

    // Runs `work` (returning whether it succeeded) on one item of `inSize` bytes and
    // counts it in, then out with the size `output` has afterwards, or discarded with
    // `inSize`. Before Create nothing is counted.
    template <typename Work>
    bool Measure(uint64_t inSize, const std::string& output, Work&& work) {
        AddCounter(mInItemsTotal, 1);
        AddCounter(mInSizeBytes, inSize);
        // A monotonic clock: a step of the wall clock must not turn into a huge duration.
        const auto start = std::chrono::steady_clock::now();
        const bool ok = work();
        AddTimeCounter(mTotalProcessTimeMs, std::chrono::steady_clock::now() - start);
        if (ok) {
            AddCounter(mOutItemsTotal, 1);
            AddCounter(mOutSizeBytes, output.size());
        } else {
            AddCounter(mDiscardedItemsTotal, 1);
            AddCounter(mDiscardedSizeBytes, inSize);
        }
        return ok;
    }

    // Bytes made besides the output Measure saw (the groups a cut batch made before it).
    void AddOutSize(uint64_t bytes) { AddCounter(mOutSizeBytes, bytes); }

private:
    CounterPtr mInItemsTotal;
    CounterPtr mInSizeBytes;
    CounterPtr mOutItemsTotal;
    CounterPtr mOutSizeBytes;
    TimeCounterPtr mTotalProcessTimeMs;
    CounterPtr mDiscardedItemsTotal;
    CounterPtr mDiscardedSizeBytes;
};

} // namespace ferrow
