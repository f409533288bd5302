// What the queue tests share: a pipeline context under a name of the test's own (so
// records of other tests in the process never match), groups and items of a given
// number of events, and the metrics record of one pipeline's queue in a snapshot.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/queue/ProcessQueueItem.h"
#include "collection_pipeline/queue/SenderQueueItem.h"
#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "test/support/MetricSnapshot.h"

namespace ferrow::test {

inline std::unique_ptr<CollectionPipelineContext> MakeContext(const std::string& name, bool exactlyOnce = false) {
    auto ctx = std::make_unique<CollectionPipelineContext>();
    ctx->SetConfigName(name);
    ctx->SetProjectName("project-of-" + name);
    ctx->SetExactlyOnceFlag(exactlyOnce);
    return ctx;
}

inline PipelineEventGroup MakeGroup(size_t events) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (size_t i = 0; i < events; ++i) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(1700000000);
        event->SetContent("content", "a line of text");
    }
    return group;
}

// The input index tells items apart.
inline std::unique_ptr<ProcessQueueItem> MakeItem(size_t events, size_t inputIndex = 0) {
    return std::make_unique<ProcessQueueItem>(MakeGroup(events), inputIndex);
}

inline std::unique_ptr<SenderQueueItem> MakeSenderItem(const std::string& data, size_t rawSize = 0) {
    return std::make_unique<SenderQueueItem>(std::string(data), rawSize == 0 ? data.size() : rawSize, nullptr, 0);
}

// The one record labelled with the pipeline name; null when there is none.
inline const MetricsRecord* FindRecord(const MetricSnapshot& snapshot, const std::string& pipelineName) {
    const MetricsRecord* found = nullptr;
    for (const MetricsRecord* record : snapshot.Records(METRIC_CATEGORY_COMPONENT)) {
        for (const auto& [key, value] : *record->GetLabels()) {
            if (key == "pipeline_name" && value == pipelineName) {
                found = record;
            }
        }
    }
    return found;
}

// The values of one pipeline's queue record by name, from one snapshot. Each snapshot
// hands the counts over, so the counters hold what was added since the last reading;
// the gauges hold their levels.
struct QueueMetrics {
    std::map<std::string, uint64_t> counters;
    std::map<std::string, uint64_t> timeCounters;
    std::map<std::string, uint64_t> gauges;
};

inline QueueMetrics ReadMetrics(const std::string& pipelineName) {
    MetricSnapshot snapshot;
    QueueMetrics metrics;
    if (const MetricsRecord* record = FindRecord(snapshot, pipelineName)) {
        for (const auto& counter : record->GetCounters()) {
            metrics.counters[counter->GetName()] += counter->GetValue();
        }
        for (const auto& counter : record->GetTimeCounters()) {
            metrics.timeCounters[counter->GetName()] += counter->GetValue();
        }
        for (const auto& gauge : record->GetIntGauges()) {
            metrics.gauges[gauge->GetName()] = gauge->GetValue();
        }
    }
    return metrics;
}

} // namespace ferrow::test
