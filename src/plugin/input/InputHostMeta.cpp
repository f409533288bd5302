/*
 * Settles the collection interval in Init and turns it into a registration of the process entity
 * collector in Start. Only the interval passes from Init to Start; the queue key and the input
 * index come from the context and the plug-in at start time. Start and Stop both reach the runner
 * through Runner(), so a runner set with SetRunner receives the registration as well as the
 * removal.
 */
#include "plugin/input/InputHostMeta.h"

#include <json/json.h>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/ParamExtractor.h"
#include "host_monitor/HostMonitorInputRunner.h"
#include "host_monitor/collector/ProcessEntityCollector.h"
#include "logger/Logger.h"

namespace ferrow {

const std::string InputHostMeta::sName = "input_host_meta";

namespace {
constexpr uint32_t kDefaultInterval = 15;
constexpr uint32_t kMinInterval = 5;
constexpr ParamSpec kHostMetaKeys[] = {
    Optional("Interval", ParamKind::kUInt, "15", "seconds between collections, at least 5"),
};

} // namespace

const ParamTable InputHostMeta::sParams{kHostMetaKeys, {}};

bool InputHostMeta::Init(const Json::Value& config, Json::Value&) {
    std::string errorMsg;
    mInterval = kDefaultInterval;
    if (!GetOptionalUIntParam(config, "Interval", mInterval, errorMsg)) {
        // Assigned again so that the warning and the runner see 15 whatever the failed read left
        // behind.
        mInterval = kDefaultInterval;
        DefaultParamWithWarning(*mContext, sName, errorMsg, mInterval);
    }
    // A small value is an operator's choice, not a mistake: a log line, no alarm.
    if (mInterval < kMinInterval) {
        // Logged before the assignment below, so that a configured 3 still shows up as the
        // original beside the new 5.
        LOG_WARNING(sLogger, ("input host meta", "interval is too small, set to min interval")(
                                 "original interval", mInterval)("new interval", kMinInterval));
        mInterval = kMinInterval;
    }
    return true;
}

HostMonitorInputRunner* InputHostMeta::Runner() const {
    return mRunner != nullptr ? mRunner : HostMonitorInputRunner::GetInstance();
}

bool InputHostMeta::Start() {
    HostMonitorInputRunner* runner = Runner();
    runner->Init();
    runner->UpdateCollector({ProcessEntityCollector::sName}, {mInterval}, mContext->GetProcessQueueKey(), mIndex);
    return true;
}

bool InputHostMeta::Stop(bool) {
    Runner()->RemoveCollector({ProcessEntityCollector::sName});
    return true;
}

} // namespace ferrow
