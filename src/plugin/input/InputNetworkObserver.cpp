/*
 * Supplies the network observer's driver type, metric keys and options to the shared eBPF input
 * base. Init first lets the base check that the type can be taken, then parses the configuration
 * into mNetworkOption. The base's Start fetches the address of that member through Options(), so
 * parsing has to be finished before Start.
 */
#include "plugin/input/InputNetworkObserver.h"

#include "common/ParamTable.h"

namespace ferrow {

const std::string InputNetworkObserver::sName = "input_network_observer";

InputNetworkObserver::InputNetworkObserver()
    : eBPFInputBase(holvet::PluginType::NETWORK_OBSERVE, "NETWORK_OBSERVE", ObserverMetricKeys()) {
}

namespace {

constexpr ParamSpec kObserverProbeKeys[] = {
    Optional("EnableLog", ParamKind::kBool, "true", "send connection records as logs"),
    Optional("EnableSpan", ParamKind::kBool, "false", "send spans"),
    Optional("EnableMetric", ParamKind::kBool, "false", "send metrics"),
    Optional("MeterHandlerType", ParamKind::kString, "", "handler of the metrics"),
    Optional("SpanHandlerType", ParamKind::kString, "", "handler of the spans"),
    Optional("EnableProtocols", ParamKind::kStringList, "", "application protocols to parse"),
    Optional("DisableProtocolParse", ParamKind::kBool, "false", "parse no application protocol"),
    Optional("DisableConnStats", ParamKind::kBool, "false", "no connection statistics"),
    Optional("EnableConnTrackerDump", ParamKind::kBool, "false", "dump the connection trackers"),
};
constexpr ParamTable kObserverProbeTable{kObserverProbeKeys, {}};

constexpr ParamSpec kNetworkObserverKeys[] = {
    Required("ProbeConfig", ParamKind::kObject, "what the observer collects", &kObserverProbeTable),
};

} // namespace

const ParamTable InputNetworkObserver::sParams{kNetworkObserverKeys, {}};

bool InputNetworkObserver::Init(const Json::Value& config, Json::Value&) {
    // Comes before any parsing: an unsupported host or a type held by another pipeline ends Init
    // with mNetworkOption untouched.
    if (!PrepareInit(__FILE__, __LINE__)) {
        return false;
    }
    // Reset to the defaults so that members the new configuration leaves out do not keep values
    // from an earlier Init.
    mNetworkOption = holvet::ObserverNetworkOption();
    return ebpf::InitObserverNetworkOption(config, mNetworkOption, *mContext, sName);
}

} // namespace ferrow
