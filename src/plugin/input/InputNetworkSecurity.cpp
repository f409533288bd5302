/*
 * Configures the shared security input base for network events and describes the address and port
 * filter that the input accepts. The constructor fixes the driver type, the label and the probe
 * kind; the kind later tells the option parser which sort of probe the configuration is for. Start
 * and Stop are not overridden here and come from the base classes.
 */
#include "plugin/input/InputNetworkSecurity.h"

#include "common/ParamTable.h"

namespace ferrow {

const std::string InputNetworkSecurity::sName = "input_network_security";

InputNetworkSecurity::InputNetworkSecurity()
    : eBPFSecurityInputBase(holvet::PluginType::NETWORK_SECURITY, "NETWORK_SECURITY", ebpf::SecurityProbeType::NETWORK) {
}

namespace {

constexpr ParamSpec kAddrFilterKeys[] = {
    Optional("DestAddrList", ParamKind::kStringList, "", "destination addresses reported"),
    Optional("DestPortList", ParamKind::kUIntList, "", "destination ports reported"),
    Optional("DestAddrBlackList", ParamKind::kStringList, "", "destination addresses not reported"),
    Optional("DestPortBlackList", ParamKind::kUIntList, "", "destination ports not reported"),
    Optional("SourceAddrList", ParamKind::kStringList, "", "source addresses reported"),
    Optional("SourcePortList", ParamKind::kUIntList, "", "source ports reported"),
    Optional("SourceAddrBlackList", ParamKind::kStringList, "", "source addresses not reported"),
    Optional("SourcePortBlackList", ParamKind::kUIntList, "", "source ports not reported"),
};
// The tables nest as the configuration does: "AddrFilter" lies within "ProbeConfig", and each
// table is defined before the row that takes its address.
constexpr ParamTable kAddrFilterTable{kAddrFilterKeys, {}};
constexpr ParamSpec kNetworkProbeKeys[] = {
    Optional("AddrFilter", ParamKind::kObject, "", "addresses and ports reported; none: all", &kAddrFilterTable),
};
constexpr ParamTable kNetworkProbeTable{kNetworkProbeKeys, {}};

constexpr ParamSpec kNetworkSecurityKeys[] = {
    Optional("ProbeConfig", ParamKind::kObject, "", "what the probes let through", &kNetworkProbeTable),
};

} // namespace

const ParamTable InputNetworkSecurity::sParams{kNetworkSecurityKeys, {}};

bool InputNetworkSecurity::Init(const Json::Value& config, Json::Value&) {
    // The file and line macros expand here, so a warning about a type already held points to this
    // input and not to the shared base.
    return InitSecurity(config, __FILE__, __LINE__);
}

} // namespace ferrow
