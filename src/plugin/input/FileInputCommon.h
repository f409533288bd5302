// What the two file inputs ("input_file", "input_container_stdio") build alike: the
// per-file metrics, their inner processors and the "Multiline" parameter.
#pragma once

#include <memory>
#include <string>

#include "common/SourceLocation.h"
#include "monitor/metric_models/MetricRecord.h"

namespace Json {
class Value;
}

namespace ferrow {

class CollectionPipelineContext;
class Input;
class MultilineOptions;
struct ParamTable;
class PluginMetricManager;

// The inner processor that cuts a file's text into lines, as either input configures it.
inline constexpr char kSplitStringProcessor[] = "processor_split_string_native";

// The per-file metric manager (one record per file with a reader, labelled by file,
// category "plugin_source") and the gauge "monitor_file_total" on the input's record,
// which follows how many records the manager holds.
void CreateFileInputMetrics(MetricsRecordRef& inputRecord,
                            std::shared_ptr<PluginMetricManager>& manager,
                            IntGaugePtr& fileTotal);
// Creates the built-in processor `type` under a new plug-in id of the input's pipeline
// and appends it to the input's inner processors; false, with nothing appended, when it
// cannot be created or its Init fails.
bool AppendInnerProcessor(Input& input, const std::string& type, const Json::Value& options);
// The key ReadMultilineParam reads, with the options' keys inside it.
extern const ParamTable kMultilineParam;
// "Multiline": an object goes to the options' Init, whose false result is returned; any
// other value is an ignored parameter and the options keep their defaults.
bool ReadMultilineParam(const Json::Value& config,
                        const CollectionPipelineContext& ctx,
                        const std::string& pluginType,
                        MultilineOptions& multiline,
                        SourceLocation location = SourceLocation::current());
// The options a multiline splitter or merger takes from the input's multiline options.
Json::Value MultilineProcessorOptions(const MultilineOptions& multiline);

} // namespace ferrow
