#include "plugin/input/InputNetworkObserver.h"

namespace ferrow {

const std::string InputNetworkObserver::sName = "input_network_observer";

InputNetworkObserver::InputNetworkObserver()
    : eBPFInputBase(holvet::PluginType::NETWORK_OBSERVE, "NETWORK_OBSERVE", ObserverMetricKeys()) {
}

bool InputNetworkObserver::Init(const Json::Value& config, Json::Value&) {
    if (!PrepareInit(__FILE__, __LINE__)) {
        return false;
    }
    mNetworkOption = holvet::ObserverNetworkOption();
    return ebpf::InitObserverNetworkOption(config, mNetworkOption, *mContext, sName);
}

} // namespace ferrow
