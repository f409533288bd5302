#include "plugin/input/InputFileSecurity.h"

namespace ferrow {

const std::string InputFileSecurity::sName = "input_file_security";

InputFileSecurity::InputFileSecurity()
    : eBPFInputBase(holvet::PluginType::FILE_SECURITY, "FILE_SECURITY", SecurityMetricKeys()) {
}

bool InputFileSecurity::Init(const Json::Value& config, Json::Value&) {
    if (!PrepareInit(__FILE__, __LINE__)) {
        return false;
    }
    mSecurityOptions = ebpf::SecurityOptions();
    return mSecurityOptions.Init(ebpf::SecurityProbeType::FILE, config, *mContext, sName);
}

} // namespace ferrow
