/*
 * Binds an input to its pipeline's context, from which the record's labels are read, and only then
 * lets the input read its configuration.
 */
#include "collection_pipeline/plugin/instance/InputInstance.h"

namespace ferrow {

bool InputInstance::Init(const Json::Value& config,
                         CollectionPipelineContext& context,
                         size_t inputIdx,
                         Json::Value& optionalGoPipeline) {
    mPlugin->SetContext(context);
    mPlugin->SetMetricsRecordRef(Name(), PluginID());
    mPlugin->mIndex = inputIdx;
    return mPlugin->Init(config, optionalGoPipeline);
}

} // namespace ferrow
