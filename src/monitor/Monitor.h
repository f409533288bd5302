// The agent monitor's host identity: process-wide strings that every report of the
// agent carries, readable by any component without a lock. They are filled when the
// agent monitor is set up at start-up and stay empty before.
#pragma once

#include <string>

namespace ferrow {

class HarvaneMonitor {
public:
    static std::string mHostname;
    static std::string mIpAddr;
    static std::string mOsDetail;
    static std::string mProductVersion;
    static std::string mProductName;
    static std::string mStartTime;
};

} // namespace ferrow
