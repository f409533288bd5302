/*
 * Sets up a processor and measures what goes through it. Process adds up events and bytes of the
 * groups before and after the processor runs, since it changes them in place. Only the processor's
 * own call is timed, not the counting around it.
 */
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

void ProcessorInstance::Process(std::vector<PipelineEventGroup>& logGroupList, std::vector<size_t>* sizes) {
    if (logGroupList.empty()) {
        return;
    }
    // The given sizes are used only when there is exactly one per group; otherwise each group is
    // measured here.
    const bool sized = sizes != nullptr && sizes->size() == logGroupList.size();
    for (size_t i = 0; i < logGroupList.size(); ++i) {
        AddCounter(mInEventsTotal, logGroupList[i].GetEvents().size());
        AddCounter(mInSizeBytes, sized ? (*sizes)[i] : logGroupList[i].DataSize());
    }
    const auto before = std::chrono::system_clock::now();
    mPlugin->Process(logGroupList);
    AddTimeCounter(mTotalProcessTimeMs, std::chrono::system_clock::now() - before);
    // The processor may have changed the number of groups: if 2 came in and 3 go out, the list
    // grows to 3 entries, each filled in below for the next processor.
    if (sizes != nullptr) {
        sizes->resize(logGroupList.size());
    }
    for (size_t i = 0; i < logGroupList.size(); ++i) {
        const size_t size = logGroupList[i].DataSize();
        AddCounter(mOutEventsTotal, logGroupList[i].GetEvents().size());
        AddCounter(mOutSizeBytes, size);
        if (sizes != nullptr) {
            (*sizes)[i] = size;
        }
    }
}

} // namespace ferrow
