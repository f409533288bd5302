// The base of every serializer: turns one unit of a flusher's outgoing data (a batch
// of events, or a list of already compressed groups) into the bytes the flusher sends
// or writes, counting and timing every call on a metrics record labelled with the
// flusher's pipeline. May run on several threads at once for one flusher.
#pragma once

#include <string>
#include <utility>

#include "collection_pipeline/batch/BatchedEvents.h"
#include "monitor/metric_models/ItemMetrics.h"
#include "monitor/metric_models/MetricRecord.h"

namespace ferrow {

class Flusher;

template <typename T>
class Serializer {
public:
    // `flusher` owns the serializer, is bound to its pipeline context and outlives it.
    explicit Serializer(Flusher* flusher);
    virtual ~Serializer() = default;
    Serializer(const Serializer&) = delete;
    Serializer& operator=(const Serializer&) = delete;

    // The entry callers use: Serialize, counted as in, out or discarded, and timed.
    // The input may be changed.
    bool DoSerialize(T&& input, std::string& output, std::string& errorMsg);

protected:
    // Fills `output` and returns true, or returns false with `errorMsg` set where there
    // is a reason to give.
    virtual bool Serialize(T&& input, std::string& output, std::string& errorMsg) = 0;

    // For an entry of a subclass's own that produces more than one text: counts and
    // times `work` on an input of `inputSize` bytes as DoSerialize does, the out bytes
    // being the size of `output` afterwards.
    template <typename Work>
    bool MeasureSerialize(uint64_t inputSize, const std::string& output, Work&& work) {
        return mMetrics.Measure(inputSize, output, std::forward<Work>(work));
    }
    void AddOutSize(uint64_t bytes) { mMetrics.AddOutSize(bytes); }

    // Never null.
    Flusher* mFlusher;

private:
    MetricsRecordRef mMetricsRecordRef;
    ItemMetrics mMetrics;
};

extern template class Serializer<BatchedEvents>;

// The kind of a batch, the type of its first event (empty entries skipped). False with
// "empty event group" when it holds no event, or "unsupported event type in event
// group" for type 0.
bool GetBatchEventType(const BatchedEvents& batch, PipelineEvent::Type& type, std::string& errorMsg);

} // namespace ferrow
