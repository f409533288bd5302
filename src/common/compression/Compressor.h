// A compressor of serialized batches, owned by one flusher (or another sender) and
// usable from several threads at once. Callers go through DoCompress, which counts
// items, bytes and time on the compressor's metrics record when it has one.
#pragma once

#include <string>

#include "common/compression/CompressType.h"
#include "monitor/metric_models/ItemMetrics.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

class Compressor {
public:
    explicit Compressor(CompressType type) : mType(type) {}
    virtual ~Compressor() = default;
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Replaces `output` with the compressed `input`; false with `errorMsg` set when it
    // fails (the input then counts as discarded). Never throws.
    bool DoCompress(const std::string& input, std::string& output, std::string& errorMsg);

    // One compression without counting: `output` grows once to the library's bound,
    // without zero-filling, and keeps the result.
    virtual bool Compress(const std::string& input, std::string& output, std::string& errorMsg) = 0;

    CompressType GetCompressType() const { return mType; }

    // Creates and publishes the metrics record ("component" category) and its counters.
    void SetMetricsRecordRef(MetricLabels&& labels, DynamicMetricLabels&& dynamicLabels);

private:
    MetricsRecordRef mMetricsRecordRef;
    ItemMetrics mMetrics;
    CompressType mType;
};

} // namespace ferrow
