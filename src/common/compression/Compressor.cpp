#include "common/compression/Compressor.h"

#include <chrono>

#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

bool Compressor::DoCompress(const std::string& input, std::string& output, std::string& errorMsg) {
    if (!mMetricsRecordRef.IsBound()) {
        return Compress(input, output, errorMsg);
    }
    mInItemsTotal->Add(1);
    mInItemSizeBytes->Add(input.size());
    // A monotonic clock: a step of the wall clock must not turn into a huge duration.
    auto start = std::chrono::steady_clock::now();
    bool ok = Compress(input, output, errorMsg);
    mTotalProcessMs->Add(std::chrono::steady_clock::now() - start);
    if (ok) {
        mOutItemsTotal->Add(1);
        mOutItemSizeBytes->Add(output.size());
    } else {
        mDiscardedItemsTotal->Add(1);
        mDiscardedItemSizeBytes->Add(input.size());
    }
    return ok;
}

void Compressor::SetMetricsRecordRef(MetricLabels&& labels, DynamicMetricLabels&& dynamicLabels) {
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        mMetricsRecordRef, METRIC_CATEGORY_COMPONENT, std::move(labels), std::move(dynamicLabels));
    mInItemsTotal = mMetricsRecordRef.CreateCounter(METRIC_IN_ITEMS_TOTAL);
    mInItemSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_IN_SIZE_BYTES);
    mOutItemsTotal = mMetricsRecordRef.CreateCounter(METRIC_OUT_ITEMS_TOTAL);
    mOutItemSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_OUT_SIZE_BYTES);
    mTotalProcessMs = mMetricsRecordRef.CreateTimeCounter(METRIC_TOTAL_PROCESS_TIME_MS);
    mDiscardedItemsTotal = mMetricsRecordRef.CreateCounter(METRIC_DISCARDED_ITEMS_TOTAL);
    mDiscardedItemSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_DISCARDED_SIZE_BYTES);
}

} // namespace ferrow
