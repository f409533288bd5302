/*
 * Configures the shared security input base for process events, leaving the availability check,
 * option parsing, start and stop to the base classes.
 */
#include "plugin/input/InputProcessSecurity.h"

#include "common/ParamTable.h"

namespace ferrow {

const std::string InputProcessSecurity::sName = "input_process_security";

InputProcessSecurity::InputProcessSecurity()
    : eBPFSecurityInputBase(holvet::PluginType::PROCESS_SECURITY, "PROCESS_SECURITY", ebpf::SecurityProbeType::PROCESS) {
}

namespace {

// Has no rows, so "ProbeConfig" is described as an object without any known member.
constexpr ParamTable kProcessProbeTable{{}, {}};

constexpr ParamSpec kProcessSecurityKeys[] = {
    Optional("ProbeConfig", ParamKind::kObject, "", "accepted; the process probes take no filter", &kProcessProbeTable),
};

} // namespace

const ParamTable InputProcessSecurity::sParams{kProcessSecurityKeys, {}};

bool InputProcessSecurity::Init(const Json::Value& config, Json::Value&) {
    return InitSecurity(config, __FILE__, __LINE__);
}

} // namespace ferrow
