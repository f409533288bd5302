#include "collection_pipeline/plugin/instance/ProcessorInstance.h"

#include <chrono>

#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

bool ProcessorInstance::Init(const Json::Value& config, CollectionPipelineContext& context) {
    mPlugin->SetContext(context);
    mPlugin->SetMetricsRecordRef(Name(), PluginID());
    if (!mPlugin->Init(config)) {
        return false;
    }
    MetricsRecordRef& record = mPlugin->GetMetricsRecordRef();
    mInEventsTotal = record.CreateCounter(METRIC_IN_EVENTS_TOTAL);
    mOutEventsTotal = record.CreateCounter(METRIC_OUT_EVENTS_TOTAL);
    mInSizeBytes = record.CreateCounter(METRIC_IN_SIZE_BYTES);
    mOutSizeBytes = record.CreateCounter(METRIC_OUT_SIZE_BYTES);
    mTotalProcessTimeMs = record.CreateTimeCounter(METRIC_TOTAL_PROCESS_TIME_MS);
    return true;
}

void ProcessorInstance::Process(std::vector<PipelineEventGroup>& logGroupList) {
    if (logGroupList.empty()) {
        return;
    }
    for (const PipelineEventGroup& group : logGroupList) {
        AddCounter(mInEventsTotal, group.GetEvents().size());
        AddCounter(mInSizeBytes, group.DataSize());
    }
    const auto before = std::chrono::system_clock::now();
    mPlugin->Process(logGroupList);
    AddTimeCounter(mTotalProcessTimeMs, std::chrono::system_clock::now() - before);
    for (const PipelineEventGroup& group : logGroupList) {
        AddCounter(mOutEventsTotal, group.GetEvents().size());
        AddCounter(mOutSizeBytes, group.DataSize());
    }
}

} // namespace ferrow
