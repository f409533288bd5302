#include "plugin/input/InputProcessSecurity.h"

namespace ferrow {

const std::string InputProcessSecurity::sName = "input_process_security";

InputProcessSecurity::InputProcessSecurity()
    : eBPFSecurityInputBase(holvet::PluginType::PROCESS_SECURITY, "PROCESS_SECURITY", ebpf::SecurityProbeType::PROCESS) {
}

bool InputProcessSecurity::Init(const Json::Value& config, Json::Value&) {
    return InitSecurity(config, __FILE__, __LINE__);
}

} // namespace ferrow
