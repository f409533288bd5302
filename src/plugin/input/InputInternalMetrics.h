// "input_internal_metrics": makes its pipeline the destination of the agent's own
// metrics. It produces nothing itself: Start binds the pipeline, with the input's
// per-category send rules, to the self-monitor server, whose worker pushes the metric
// groups. A singleton input: at most one pipeline holds it.
#pragma once

#include <string>

#include "collection_pipeline/plugin/interface/Input.h"
#include "monitor/self_monitor/SelfMonitorServer.h"

namespace ferrow {

struct ParamTable;

class InputInternalMetrics : public Input {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    // Drops the server's binding if it is still this input's (a pipeline update that
    // dropped the input stopped it without removing it).
    ~InputInternalMetrics() override;

    const std::string& Name() const override { return sName; }
    // Reads the rules of "Agent", "Runner", "Pipeline", "PluginSource", "Plugin" and
    // "Component"; a bad value takes the default, silently. Always true.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    bool Start() override;
    // Unbinds only when the pipeline is being removed; a replacing pipeline rebinds.
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return true; }

    // Every category starts at enable true and interval 10, configured or not.
    SelfMonitorMetricRules mRules;
};

} // namespace ferrow
