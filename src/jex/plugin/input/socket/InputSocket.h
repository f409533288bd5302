// "input_socket": a placeholder input of the device deployment. It reads no parameter
// and produces nothing; its life-cycle calls only announce themselves on standard
// output and in the agent's log.
#pragma once

#include <string>

#include "collection_pipeline/plugin/interface/Input.h"

namespace ferrow {

struct ParamTable;

class InputSocket : public Input {
public:
    static const std::string sName;
    static const ParamTable sParams; // none: it reads no key

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
    bool Start() override;
    bool Stop(bool isPipelineRemoving) override;
    bool SupportAck() const override { return true; }
};

} // namespace ferrow
