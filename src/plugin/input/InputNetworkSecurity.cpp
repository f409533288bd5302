#include "plugin/input/InputNetworkSecurity.h"

namespace ferrow {

const std::string InputNetworkSecurity::sName = "input_network_security";

InputNetworkSecurity::InputNetworkSecurity()
    : eBPFInputBase(holvet::PluginType::NETWORK_SECURITY, "NETWORK_SECURITY", SecurityMetricKeys()) {
}

bool InputNetworkSecurity::Init(const Json::Value& config, Json::Value&) {
    if (!PrepareInit(__FILE__, __LINE__)) {
        return false;
    }
    mSecurityOptions = ebpf::SecurityOptions();
    return mSecurityOptions.Init(ebpf::SecurityProbeType::NETWORK, config, *mContext, sName);
}

} // namespace ferrow
