/*
 * Links a plug-in to its surroundings through the context pointer: the services it uses and the
 * labels of its metrics record. GetServices works without a context, SetMetricsRecordRef does not.
 */
#include "collection_pipeline/plugin/interface/Plugin.h"

#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/PipelineServices.h"
#include "monitor/MetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

PipelineServices& Plugin::GetServices() const {
    return mContext != nullptr ? mContext->GetServices() : PipelineServices::Agent();
}

void Plugin::SetMetricsRecordRef(const std::string& name, const std::string& id) {
    // The id tells apart two plug-ins of the same type in one pipeline, whose other labels are all
    // equal. The record must exist before an instance creates counters in it.
    WriteMetrics::GetInstance()->CreateMetricsRecordRef(mMetricsRecordRef,
                                                        METRIC_CATEGORY_PLUGIN,
                                                        {{METRIC_LABEL_KEY_PROJECT, mContext->GetProjectName()},
                                                         {METRIC_LABEL_KEY_PIPELINE_NAME, mContext->GetConfigName()},
                                                         {METRIC_LABEL_KEY_LOGSTORE, mContext->GetLogstoreName()},
                                                         {METRIC_LABEL_KEY_PLUGIN_TYPE, name},
                                                         {METRIC_LABEL_KEY_PLUGIN_ID, id}});
}

} // namespace ferrow
