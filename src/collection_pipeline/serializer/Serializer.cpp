/*
 * Wraps every serializer's work in metrics: the constructor creates a record labelled from the
 * flusher and its context, and DoSerialize runs the subclass's Serialize inside a measurement
 * bound to that record. The input's size comes from an overload picked by input type. A free
 * function beside the class finds a batch's kind for serializers that need it.
 */
#include "collection_pipeline/serializer/Serializer.h"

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

// Counts the bytes held in mData, not mRawSize; an empty list gives 0.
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
    // The flusher is used during construction, so it must be non-null with its context already
    // set.
    const CollectionPipelineContext& context = flusher->GetContext();
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(mMetricsRecordRef,
                                                        METRIC_CATEGORY_COMPONENT,
                                                        {{METRIC_LABEL_KEY_PROJECT, context.GetProjectName()},
                                                         {METRIC_LABEL_KEY_PIPELINE_NAME, context.GetConfigName()},
                                                         {METRIC_LABEL_KEY_COMPONENT_NAME,
                                                          METRIC_LABEL_VALUE_COMPONENT_NAME_SERIALIZER},
                                                         {METRIC_LABEL_KEY_FLUSHER_PLUGIN_ID, flusher->GetPluginID()}});
    mMetrics.Create(mMetricsRecordRef);
}

template <typename T>
bool Serializer<T>::DoSerialize(T&& input, std::string& output, std::string& errorMsg) {
    // Read first: Serialize may take the input apart.
    const uint64_t inputSize = InputSize(input);
    return mMetrics.Measure(inputSize, output, [&] { return Serialize(std::move(input), output, errorMsg); });
}

// A further input type needs an instantiation here and an InputSize overload above.
template class Serializer<BatchedEvents>;
template class Serializer<std::vector<CompressedLogGroup>>;

bool GetBatchEventType(const BatchedEvents& batch, PipelineEvent::Type& type, std::string& errorMsg) {
    for (const auto& event : batch.mEvents) {
        if (!event) {
            continue;
        }
        // Assigned before the check, so type is changed even when type 0 makes the call fail;
        // later events are not looked at.
        type = event->GetType();
        if (static_cast<uint32_t>(type) == 0) {
            errorMsg = "unsupported event type in event group";
            return false;
        }
        return true;
    }
    // Reached when the batch has no events or only null ones; type is then left untouched.
    errorMsg = "empty event group";
    return false;
}

} // namespace ferrow
