/*
 * Decides in Init which collectors to run and how often, then registers that choice with the
 * shared host-monitor runner. mCollectors is what ties the calls together: Init fills it, Start
 * registers the names in it and Stop removes the same names. An interval that cannot be used is
 * replaced and reported, while an unreadable "EnableCPU" stops Init before the list is touched.
 */
#include "plugin/input/InputHostMonitor.h"

#include <json/json.h>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "host_monitor/HostMonitorInputRunner.h"
#include "host_monitor/collector/CPUCollector.h"

namespace ferrow {

const std::string InputHostMonitor::sName = "input_host_monitor";

namespace {
constexpr uint32_t kDefaultHostMonitorInterval = 15;
constexpr uint32_t kMinHostMonitorInterval = 5;
constexpr ParamSpec kHostMonitorKeys[] = {
    Optional("Interval", ParamKind::kUInt, "15", "seconds between collections, at least 5"),
    Optional("EnableCPU", ParamKind::kBool, "true", "collect the host's CPU figures"),
};

} // namespace

const ParamTable InputHostMonitor::sParams{kHostMonitorKeys, {}};

bool InputHostMonitor::Init(const Json::Value& config, Json::Value&) {
    std::string errorMsg;
    mInterval = kDefaultHostMonitorInterval;
    if (!GetOptionalUIntParam(config, "Interval", mInterval, errorMsg)) {
        mInterval = kDefaultHostMonitorInterval;
        DefaultParamWithWarning(*mContext, sName, errorMsg, mInterval);
    }
    if (mInterval < kMinHostMonitorInterval) {
        // Raised before the report, so that the warning names the value in force: a configured 3
        // is reported as 5, and 5 itself passes unreported.
        mInterval = kMinHostMonitorInterval;
        DefaultParamWithWarning(*mContext,
                                sName,
                                "uint param Interval is smaller than" + std::to_string(kMinHostMonitorInterval),
                                mInterval);
    }
    bool enableCPU = true;
    if (!GetOptionalBoolParam(config, "EnableCPU", enableCPU, errorMsg)) {
        return AbortOnParamError(*mContext, sName, errorMsg);
    }
    // Emptied first so that a repeated Init does not list the collector twice. With "EnableCPU"
    // false the list stays empty, and Start still calls the runner with it.
    mCollectors.clear();
    if (enableCPU) {
        mCollectors.push_back(CPUCollector::sName);
    }
    return true;
}

bool InputHostMonitor::Start() {
    HostMonitorInputRunner* runner = HostMonitorInputRunner::GetInstance();
    runner->Init();
    runner->UpdateCollector(mCollectors, {mInterval}, mContext->GetProcessQueueKey(), mIndex);
    return true;
}

bool InputHostMonitor::Stop(bool) {
    HostMonitorInputRunner::GetInstance()->RemoveCollector(mCollectors);
    return true;
}

} // namespace ferrow
