#include "monitor/Monitor.h"

namespace ferrow {

std::string HarvaneMonitor::mHostname;
std::string HarvaneMonitor::mIpAddr;
std::string HarvaneMonitor::mOsDetail;
std::string HarvaneMonitor::mProductVersion;
std::string HarvaneMonitor::mProductName;
std::string HarvaneMonitor::mStartTime;

} // namespace ferrow
