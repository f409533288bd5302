// "input_internal_alarms": makes its pipeline the destination of the agent's alarms.
// It produces nothing itself and reads no parameters: Start binds the pipeline to the
// self-monitor server, whose worker pushes the alarm groups. A singleton input.
#pragma once

#include <string>

#include "collection_pipeline/plugin/interface/Input.h"

namespace ferrow {

struct ParamTable;

class InputInternalAlarms : public Input {
public:
    static const std::string sName;
    static const ParamTable sParams; // none: it reads no key

    // Drops the server's binding if it is still this input's.
    ~InputInternalAlarms() override;

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value&, Json::Value&) override { return true; }
    bool Start() override;
    // Unbinds only when the pipeline is being removed; a replacing pipeline rebinds.
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return true; }
};

} // namespace ferrow
