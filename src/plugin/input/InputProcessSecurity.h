// "input_process_security": puts the host's process security events (executions,
// clones, exits) into its pipeline through the eBPF server's PROCESS_SECURITY driver
// plug-in type. A singleton input: at most one pipeline holds it.
#pragma once

#include <string>

#include "plugin/input/eBPFInputBase.h"

namespace ferrow {

class InputProcessSecurity : public eBPFSecurityInputBase {
public:
    static const std::string sName;

    InputProcessSecurity();

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
};

} // namespace ferrow
