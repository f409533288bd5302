// "input_host_monitor": puts the host's CPU counters into its pipeline. It collects
// nothing itself; Start registers the "cpu" collector with the host-monitor runner,
// which collects every interval into the pipeline's process queue, and Stop turns it
// off again. A singleton input: at most one pipeline holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "collection_pipeline/plugin/interface/Input.h"

namespace ferrow {

struct ParamTable;

class InputHostMonitor : public Input {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    const std::string& Name() const override { return sName; }
    // "Interval" (seconds, default 15, at least 5) and "EnableCPU" (default true); only
    // a mistyped "EnableCPU" fails.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    bool Start() override;
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return true; }

    uint32_t mInterval = 15;
    std::vector<std::string> mCollectors;
};

} // namespace ferrow
