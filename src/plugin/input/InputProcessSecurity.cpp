#include "plugin/input/InputProcessSecurity.h"

namespace ferrow {

const std::string InputProcessSecurity::sName = "input_process_security";

InputProcessSecurity::InputProcessSecurity()
    : eBPFInputBase(holvet::PluginType::PROCESS_SECURITY, "PROCESS_SECURITY", SecurityMetricKeys()) {
}

bool InputProcessSecurity::Init(const Json::Value& config, Json::Value&) {
    if (!PrepareInit(__FILE__, __LINE__)) {
        return false;
    }
    mSecurityOptions = ebpf::SecurityOptions();
    return mSecurityOptions.Init(ebpf::SecurityProbeType::PROCESS, config, *mContext, sName);
}

} // namespace ferrow
