// "input_network_observer": puts the host's network observation (application protocol
// records as logs, spans and metrics) into its pipeline through the eBPF server's
// NETWORK_OBSERVE driver plug-in type. A singleton input: at most one pipeline holds it.
#pragma once

#include <string>

#include "ebpf/Config.h"
#include "plugin/input/eBPFInputBase.h"

namespace ferrow {

struct ParamTable;

class InputNetworkObserver : public eBPFInputBase {
public:
    static const std::string sName;
    static const ParamTable sParams; // the keys Init reads

    InputNetworkObserver();

    const std::string& Name() const override { return sName; }
    // False when the type cannot be taken here or "ProbeConfig" is missing or not an
    // object; mistyped members are reported and keep their defaults.
    bool Init(const Json::Value& config, Json::Value& optionalGoPipeline) override;

    holvet::ObserverNetworkOption mNetworkOption;

protected:
    ebpf::eBPFServer::PluginOptions Options() override { return &mNetworkOption; }
};

} // namespace ferrow
