// The options of one security probe as the security inputs read them from their
// configuration and as they travel, copied into the driver configuration record, into
// the driver library. Their member order and types, and the order of the filter's
// alternatives, are part of the driver interface. Standard library only, so that a
// driver compiles against this header without the agent.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace ferrow::ebpf {

// File paths, stored as configured (no syntax check).
struct SecurityFileFilter {
    std::vector<std::string> mFilePathList;

    bool operator==(const SecurityFileFilter&) const = default;
};

// Addresses as configured (no syntax check); ports as unsigned 32-bit numbers.
struct SecurityNetworkFilter {
    std::vector<std::string> mDestAddrList;
    std::vector<uint32_t> mDestPortList;
    std::vector<std::string> mDestAddrBlackList;
    std::vector<uint32_t> mDestPortBlackList;
    std::vector<std::string> mSourceAddrList;
    std::vector<uint32_t> mSourcePortList;
    std::vector<std::string> mSourceAddrBlackList;
    std::vector<uint32_t> mSourcePortBlackList;

    bool operator==(const SecurityNetworkFilter&) const = default;
};

// Calls visit(key, list) for each list of the filter with its configuration key, in the
// filter's order.
template <typename Filter, typename Visit>
void ForEachNetworkFilterList(Filter& filter, Visit&& visit) {
    visit("DestAddrList", filter.mDestAddrList);
    visit("DestPortList", filter.mDestPortList);
    visit("DestAddrBlackList", filter.mDestAddrBlackList);
    visit("DestPortBlackList", filter.mDestPortBlackList);
    visit("SourceAddrList", filter.mSourceAddrList);
    visit("SourcePortList", filter.mSourcePortList);
    visit("SourceAddrBlackList", filter.mSourceAddrBlackList);
    visit("SourcePortBlackList", filter.mSourcePortBlackList);
}

// The kernel hooks to attach and what to let through; no filter is the initial state.
struct SecurityOption {
    std::vector<std::string> mCallNames;
    std::variant<std::monostate, SecurityFileFilter, SecurityNetworkFilter> mFilter;

    bool operator==(const SecurityOption&) const = default;
};

} // namespace ferrow::ebpf
