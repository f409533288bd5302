/*
 * Routes compression through the subclass's Compress, measured only once SetMetricsRecordRef has
 * bound a metrics record.
 */
#include "common/compression/Compressor.h"

#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

bool Compressor::DoCompress(const std::string& input, std::string& output, std::string& errorMsg) {
    if (!mMetricsRecordRef.IsBound()) {
        return Compress(input, output, errorMsg);
    }
    return mMetrics.Measure(input.size(), output, [&] { return Compress(input, output, errorMsg); });
}

void Compressor::SetMetricsRecordRef(MetricLabels&& labels, DynamicMetricLabels&& dynamicLabels) {
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(
        mMetricsRecordRef, METRIC_CATEGORY_COMPONENT, std::move(labels), std::move(dynamicLabels));
    // The counters are created on the record, so this has to follow the call that binds it.
    mMetrics.Create(mMetricsRecordRef);
}

} // namespace ferrow
