/*
 * Declares the file security input: its probe kind, fixed in the constructor, and its parameter
 * tables; reading the parameters is left to InitSecurity.
 */
#include "plugin/input/InputFileSecurity.h"

#include "common/ParamTable.h"

namespace ferrow {

const std::string InputFileSecurity::sName = "input_file_security";

InputFileSecurity::InputFileSecurity()
    : eBPFSecurityInputBase(holvet::PluginType::FILE_SECURITY, "FILE_SECURITY", ebpf::SecurityProbeType::FILE) {
}

namespace {

constexpr ParamSpec kFileProbeKeys[] = {
    Optional("FilePathFilter", ParamKind::kStringList, "", "paths of the files reported; none: all"),
};
// Defined ahead of the outer key list, whose ProbeConfig entry holds its address.
constexpr ParamTable kFileProbeTable{kFileProbeKeys, {}};

constexpr ParamSpec kFileSecurityKeys[] = {
    Optional("ProbeConfig", ParamKind::kObject, "", "what the probes let through", &kFileProbeTable),
};

} // namespace

const ParamTable InputFileSecurity::sParams{kFileSecurityKeys, {}};

// Adds nothing to the optional Go pipeline, so that argument stays unnamed.
bool InputFileSecurity::Init(const Json::Value& config, Json::Value&) {
    return InitSecurity(config, __FILE__, __LINE__);
}

} // namespace ferrow
