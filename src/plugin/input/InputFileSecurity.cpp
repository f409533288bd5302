#include "plugin/input/InputFileSecurity.h"

namespace ferrow {

const std::string InputFileSecurity::sName = "input_file_security";

InputFileSecurity::InputFileSecurity()
    : eBPFSecurityInputBase(holvet::PluginType::FILE_SECURITY, "FILE_SECURITY", ebpf::SecurityProbeType::FILE) {
}

bool InputFileSecurity::Init(const Json::Value& config, Json::Value&) {
    return InitSecurity(config, __FILE__, __LINE__);
}

} // namespace ferrow
