/*
 * Supplies the steps that file inputs share while they are being set up. ReadMultilineParam fills
 * a MultilineOptions from the configuration, MultilineProcessorOptions turns such options back
 * into JSON, and AppendInnerProcessor can hand that JSON to a new processor's Init. Metrics are
 * created separately, and only constant tables persist here between calls.
 */
#include "plugin/input/FileInputCommon.h"

#include <json/json.h>

#include <unordered_map>

#include "collection_pipeline/CollectionPipeline.h"
#include "collection_pipeline/CollectionPipelineContext.h"
#include "collection_pipeline/plugin/PluginRegistry.h"
#include "collection_pipeline/plugin/interface/Input.h"
#include "common/ParamExtractor.h"
#include "file_server/MultilineOptions.h"
#include "monitor/PluginMetricManager.h"
#include "monitor/metric_models/MetricConstants.h"

namespace ferrow {

namespace {

// An array and not a pointer, because ReadMultilineParam takes the key's length from sizeof: 10
// bytes less the terminator gives 9.
constexpr char kMultiline[] = "Multiline";

// Built on the first call, so the table does not depend on the order in which static objects are
// initialized.
const std::unordered_map<std::string, MetricType>& FileMetricTable() {
    static const std::unordered_map<std::string, MetricType> sTable = {
        {METRIC_OUT_EVENTS_TOTAL, METRIC_TYPE_COUNTER},
        {METRIC_OUT_EVENT_GROUPS_TOTAL, METRIC_TYPE_COUNTER},
        {METRIC_OUT_SIZE_BYTES, METRIC_TYPE_COUNTER},
        {METRIC_PLUGIN_SOURCE_SIZE_BYTES, METRIC_TYPE_INT_GAUGE},
        {METRIC_PLUGIN_SOURCE_READ_OFFSET_BYTES, METRIC_TYPE_INT_GAUGE},
        {METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL, METRIC_TYPE_COUNTER},
    };
    return sTable;
}

constexpr ParamSpec kMultilineInputKeys[] = {
    Optional(kMultiline, ParamKind::kObject, "", "how lines are grouped into records", &MultilineOptions::sParams),
};

} // namespace

// The extern declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be private to this source.
const ParamTable kMultilineParam{kMultilineInputKeys, {}};

void CreateFileInputMetrics(MetricsRecordRef& inputRecord,
                            std::shared_ptr<PluginMetricManager>& manager,
                            IntGaugePtr& fileTotal) {
    fileTotal = inputRecord.CreateIntGauge(METRIC_PLUGIN_MONITOR_FILE_TOTAL);
    manager = std::make_shared<PluginMetricManager>(
        inputRecord.GetLabels(), FileMetricTable(), METRIC_CATEGORY_PLUGIN_SOURCE);
    // The gauge must exist before this call, which ties it to the manager.
    manager->RegisterSizeGauge(fileTotal);
}

bool AppendInnerProcessor(Input& input, const std::string& type, const Json::Value& options) {
    CollectionPipelineContext& ctx = input.GetContext();
    std::unique_ptr<ProcessorInstance> processor
        = PluginRegistry::GetInstance()->CreateProcessor(type, ctx.GetPipeline().GenerateNextPluginId());
    // A null processor never reaches Init. When Init fails, the unique_ptr destroys the processor
    // on return, so the input never holds one that is half set up; those that succeed stay in call
    // order.
    if (!processor || !processor->Init(options, ctx)) {
        return false;
    }
    input.mInnerProcessors.push_back(std::move(processor));
    return true;
}

bool ReadMultilineParam(const Json::Value& config,
                        const CollectionPipelineContext& ctx,
                        const std::string& pluginType,
                        MultilineOptions& multiline,
                        SourceLocation location) {
    // The key is passed as a begin and end pair. JsonCpp's find accepts only an object or null
    // value, so config must be one of these; a missing key gives a null pointer.
    const Json::Value* value = config.find(kMultiline, kMultiline + sizeof(kMultiline) - 1);
    if (value == nullptr) {
        return true;
    }
    if (!value->isObject()) {
        // A value of the wrong type costs only a warning and still returns true, so false can come
        // only from the options' own Init.
        IgnoreParamWithWarning(ctx, pluginType, "param Multiline is not of type object", location);
        return true;
    }
    return multiline.Init(*value, ctx, pluginType);
}

// The mode is always "custom", with the patterns passed on as they stand. DISCARD becomes
// "discard"; any other treatment becomes "single_line".
Json::Value MultilineProcessorOptions(const MultilineOptions& multiline) {
    Json::Value options(Json::objectValue);
    options["Mode"] = "custom";
    options["StartPattern"] = multiline.mStartPattern;
    options["ContinuePattern"] = multiline.mContinuePattern;
    options["EndPattern"] = multiline.mEndPattern;
    options["IgnoringUnmatchWarning"] = multiline.mIgnoringUnmatchWarning;
    options["UnmatchedContentTreatment"]
        = multiline.mUnmatchedContentTreatment == MultilineOptions::UnmatchedContentTreatment::DISCARD
        ? "discard"
        : "single_line";
    return options;
}

} // namespace ferrow
