/*
 * Holds the two Init steps of the line parsers; both report through mContext, which must be set
 * before they run.
 */
#include "plugin/processor/LineParserSupport.h"

#include <json/json.h>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"

namespace ferrow {

bool LineParser::InitSourceKey(const Json::Value& config, std::source_location location) {
    std::string errorMsg;
    if (!GetMandatoryStringParam(config, "SourceKey", mSourceKey, errorMsg)) {
        // Passing the location on makes the error point at the concrete parser's Init instead of
        // this helper.
        return AbortOnParamError(*mContext, Name(), errorMsg, location);
    }
    return true;
}

bool LineParser::InitCommonOptions(const Json::Value& config, bool withHistory) {
    if (!mCommonParserOptions.Init(config, *mContext, Name())) {
        return false;
    }
    mMetrics.Init(mMetricsRecordRef, withHistory);
    return true;
}

} // namespace ferrow
