#include "plugin/input/InputNetworkSecurity.h"

namespace ferrow {

const std::string InputNetworkSecurity::sName = "input_network_security";

InputNetworkSecurity::InputNetworkSecurity()
    : eBPFSecurityInputBase(holvet::PluginType::NETWORK_SECURITY, "NETWORK_SECURITY", ebpf::SecurityProbeType::NETWORK) {
}

bool InputNetworkSecurity::Init(const Json::Value& config, Json::Value&) {
    return InitSecurity(config, __FILE__, __LINE__);
}

} // namespace ferrow
