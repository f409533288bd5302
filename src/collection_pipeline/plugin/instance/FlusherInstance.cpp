/*
 * Sets up a flusher for its pipeline and wraps its Send with counting. The counters live in the
 * record that SetMetricsRecordRef creates on the flusher, so Init takes them from there once the
 * flusher has accepted its configuration.
 */
#include "collection_pipeline/plugin/instance/FlusherInstance.h"

#include <chrono>

#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

bool FlusherInstance::Init(const Json::Value& config,
                           CollectionPipelineContext& context,
                           size_t flusherIdx,
                           Json::Value& optionalGoPipeline) {
    // The context comes first because the record's labels are read through it. The id and index
    // are also in place before the flusher's own Init runs.
    mPlugin->SetContext(context);
    mPlugin->SetPluginID(PluginID());
    mPlugin->mIndex = flusherIdx;
    mPlugin->SetMetricsRecordRef(Name(), PluginID());
    if (!mPlugin->Init(config, optionalGoPipeline)) {
        return false;
    }
    MetricsRecordRef& record = mPlugin->GetMetricsRecordRef();
    mInEventGroupsTotal = record.CreateCounter(METRIC_IN_EVENT_GROUPS_TOTAL);
    mInEventsTotal = record.CreateCounter(METRIC_IN_EVENTS_TOTAL);
    mInSizeBytes = record.CreateCounter(METRIC_IN_SIZE_BYTES);
    mTotalPackageTimeMs = record.CreateTimeCounter(METRIC_PLUGIN_FLUSHER_TOTAL_PACKAGE_TIME_MS);
    return true;
}

bool FlusherInstance::Send(PipelineEventGroup&& group) {
    // Counted before the move: once Send has taken the group over, its events and size can no
    // longer be read here.
    AddCounter(mInEventGroupsTotal, 1);
    AddCounter(mInEventsTotal, group.GetEvents().size());
    AddCounter(mInSizeBytes, group.DataSize());
    const auto before = std::chrono::system_clock::now();
    const bool result = mPlugin->Send(std::move(group));
    AddTimeCounter(mTotalPackageTimeMs, std::chrono::system_clock::now() - before);
    return result;
}

} // namespace ferrow
