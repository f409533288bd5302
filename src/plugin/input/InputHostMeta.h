// "input_host_meta": puts the host's busiest processes into its pipeline as entity
// records. It collects nothing itself; Start registers the "process_entity" collector
// with the host-monitor runner, which collects every interval into the pipeline's
// process queue, and Stop turns it off again. A singleton input: at most one pipeline
// holds it.
#pragma once

#include <cstdint>
#include <string>

#include "collection_pipeline/plugin/interface/Input.h"

namespace ferrow {

struct ParamTable;

class HostMonitorInputRunner;

class InputHostMeta : public Input {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    const std::string& Name() const override { return sName; }
    // "Interval" (seconds, default 15, at least 5); never fails.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    bool Start() override;
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return true; }

    // For tests: the runner Start and Stop talk to instead of the agent's one.
    void SetRunner(HostMonitorInputRunner* runner) { mRunner = runner; }

    uint32_t mInterval = 15;

private:
    HostMonitorInputRunner* Runner() const;

    HostMonitorInputRunner* mRunner = nullptr;
};

} // namespace ferrow
