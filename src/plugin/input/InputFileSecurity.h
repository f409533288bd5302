// "input_file_security": puts the host's file security events (permission checks,
// mappings, truncations) into its pipeline through the eBPF server's FILE_SECURITY
// driver plug-in type. A singleton input: at most one pipeline holds it.
#pragma once

#include <string>

#include "plugin/input/eBPFInputBase.h"

namespace ferrow {

struct ParamTable;

class InputFileSecurity : public eBPFSecurityInputBase {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    InputFileSecurity();

    const std::string& Name() const override { return sName; }
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;
};

} // namespace ferrow
