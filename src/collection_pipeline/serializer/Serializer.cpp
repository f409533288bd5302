#include "collection_pipeline/serializer/Serializer.h"

#include <chrono>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/interface/Flusher.h"
#include "collection_pipeline/serializer/ZAQSerializer.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

namespace {

uint64_t InputSize(const BatchedEvents& batch) {
    return batch.mSizeBytes;
}

uint64_t InputSize(const std::vector<CompressedLogGroup>& groups) {
    uint64_t size = 0;
    for (const auto& group : groups) {
        size += group.mData.size();
    }
    return size;
}

} // namespace

template <typename T>
Serializer<T>::Serializer(Flusher* flusher) : mFlusher(flusher) {
    const CollectionPipelineContext& context = flusher->GetContext();
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(mMetricsRecordRef,
                                                        METRIC_CATEGORY_COMPONENT,
                                                        {{METRIC_LABEL_KEY_PROJECT, context.GetProjectName()},
                                                         {METRIC_LABEL_KEY_PIPELINE_NAME, context.GetConfigName()},
                                                         {METRIC_LABEL_KEY_COMPONENT_NAME,
                                                          METRIC_LABEL_VALUE_COMPONENT_NAME_SERIALIZER},
                                                         {METRIC_LABEL_KEY_FLUSHER_PLUGIN_ID, flusher->GetPluginID()}});
    mInItemsTotal = mMetricsRecordRef.CreateCounter(METRIC_IN_ITEMS_TOTAL);
    mInItemSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_IN_SIZE_BYTES);
    mOutItemsTotal = mMetricsRecordRef.CreateCounter(METRIC_OUT_ITEMS_TOTAL);
    mOutItemSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_OUT_SIZE_BYTES);
    mTotalProcessMs = mMetricsRecordRef.CreateTimeCounter(METRIC_TOTAL_PROCESS_TIME_MS);
    mDiscardedItemsTotal = mMetricsRecordRef.CreateCounter(METRIC_DISCARDED_ITEMS_TOTAL);
    mDiscardedItemSizeBytes = mMetricsRecordRef.CreateCounter(METRIC_DISCARDED_SIZE_BYTES);
}

template <typename T>
bool Serializer<T>::DoSerialize(T&& input, std::string& output, std::string& errorMsg) {
    // Read first: Serialize may take the input apart.
    const uint64_t inputSize = InputSize(input);
    AddCounter(mInItemsTotal, 1);
    AddCounter(mInItemSizeBytes, inputSize);
    // A monotonic clock: a step of the wall clock must not turn into a huge duration.
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Serialize(std::move(input), output, errorMsg);
    AddTimeCounter(mTotalProcessMs, std::chrono::steady_clock::now() - start);
    if (ok) {
        AddCounter(mOutItemsTotal, 1);
        AddCounter(mOutItemSizeBytes, output.size());
    } else {
        AddCounter(mDiscardedItemsTotal, 1);
        AddCounter(mDiscardedItemSizeBytes, inputSize);
    }
    return ok;
}

template class Serializer<BatchedEvents>;
template class Serializer<std::vector<CompressedLogGroup>>;

} // namespace ferrow
