/*
 * Builds one send rule for each metrics category and gives the whole set to the self-monitor
 * server. Init walks kRuleKeys, and ReadRule turns whatever the configuration holds under a key
 * into a complete rule, so bad input cannot make Init fail. Start passes the rules on with the
 * context and the input index; Stop and the destructor withdraw them by context alone.
 */
#include "plugin/input/InputInternalMetrics.h"

#include "common/ParamTable.h"

#include <json/json.h>

namespace ferrow {

const std::string InputInternalMetrics::sName = "input_internal_metrics";

namespace {

constexpr int64_t kDefaultInternalMetricsInterval = 10;

// Pairs a configuration key with a pointer to the rule member it fills, so that one loop can serve
// all the categories.
struct RuleKey {
    const char* key;
    SelfMonitorMetricRule SelfMonitorMetricRules::*rule;
};

// Init reads by this table, whereas sParams is built from kInternalMetricsKeys; a new category
// needs a row in both.
constexpr RuleKey kRuleKeys[] = {
    {"Agent", &SelfMonitorMetricRules::mAgentMetricsRule},
    {"Runner", &SelfMonitorMetricRules::mRunnerMetricsRule},
    {"Pipeline", &SelfMonitorMetricRules::mPipelineMetricsRule},
    {"PluginSource", &SelfMonitorMetricRules::mPluginSourceMetricsRule},
    {"Plugin", &SelfMonitorMetricRules::mPluginMetricsRule},
    {"Component", &SelfMonitorMetricRules::mComponentMetricsRule},
};

// A value that is not an object counts as absent; bad members take their defaults.
SelfMonitorMetricRule ReadRule(const Json::Value* value) {
    SelfMonitorMetricRule rule;
    if (value == nullptr || !value->isObject()) {
        return rule;
    }
    // On a const object JsonCpp's operator[] yields a null value for a missing member, so an
    // absent "Enable" and a mistyped one both end up true.
    const Json::Value& enable = (*value)["Enable"];
    rule.mEnable = enable.isBool() ? enable.asBool() : true;
    // isInt also takes a whole floating-point number within the signed 32-bit range.
    const Json::Value& interval = (*value)["Interval"];
    // 30 and 30.0 both give 30, while "30" as a string and 30.5 give 10.
    rule.mInterval = interval.isInt() ? interval.asInt() : kDefaultInternalMetricsInterval;
    return rule;
}

} // namespace

InputInternalMetrics::~InputInternalMetrics() {
    SelfMonitorServer::GetInstance()->RemoveMetricPipeline(mContext);
}

namespace {

constexpr ParamSpec kMetricRuleKeys[] = {
    Optional("Enable", ParamKind::kBool, "true", "send this kind of metrics"),
    Optional("Interval", ParamKind::kInt, "10", "seconds between two sends"),
};
constexpr ParamTable kMetricRuleTable{kMetricRuleKeys, {}};

constexpr ParamSpec kInternalMetricsKeys[] = {
    Optional("Agent", ParamKind::kObject, "", "the agent's own metrics", &kMetricRuleTable),
    Optional("Runner", ParamKind::kObject, "", "the runners' metrics", &kMetricRuleTable),
    Optional("Pipeline", ParamKind::kObject, "", "the pipelines' metrics", &kMetricRuleTable),
    Optional("PluginSource", ParamKind::kObject, "", "the per-file metrics of the file inputs", &kMetricRuleTable),
    Optional("Plugin", ParamKind::kObject, "", "the plug-ins' metrics", &kMetricRuleTable),
    Optional("Component",
             ParamKind::kObject,
             "",
             "the queues', batchers' and other components' metrics",
             &kMetricRuleTable),
};

} // namespace

const ParamTable InputInternalMetrics::sParams{kInternalMetricsKeys, {}};

bool InputInternalMetrics::Init(const Json::Value& config, Json::Value&) {
    for (const RuleKey& entry : kRuleKeys) {
        // isObject is tested first because JsonCpp's isMember does not accept values such as an
        // array or a string.
        const bool given = config.isObject() && config.isMember(entry.key);
        // Every category is assigned, given or not, so a repeated Init leaves no rule over from an
        // earlier configuration.
        mRules.*entry.rule = ReadRule(given ? &config[entry.key] : nullptr);
    }
    return true;
}

bool InputInternalMetrics::Start() {
    SelfMonitorServer::GetInstance()->UpdateMetricPipeline(mContext, mIndex, mRules);
    return true;
}

bool InputInternalMetrics::Stop(bool isPipelineRemoving) {
    if (isPipelineRemoving) {
        SelfMonitorServer::GetInstance()->RemoveMetricPipeline(mContext);
    }
    return true;
}

} // namespace ferrow
