/*
 * Binds the pipeline's context and this input's index to the self-monitor server on Start, and
 * withdraws the binding by context on removal or destruction.
 */
#include "plugin/input/InputInternalAlarms.h"

#include "common/ParamTable.h"
#include "monitor/self_monitor/SelfMonitorServer.h"

namespace ferrow {

const std::string InputInternalAlarms::sName = "input_internal_alarms";
const ParamTable InputInternalAlarms::sParams{};

InputInternalAlarms::~InputInternalAlarms() {
    // Covers an input that was stopped without removal, where Stop left the binding in place.
    SelfMonitorServer::GetInstance()->RemoveAlarmPipeline(mContext);
}

bool InputInternalAlarms::Start() {
    SelfMonitorServer::GetInstance()->UpdateAlarmPipeline(mContext, mIndex);
    return true;
}

bool InputInternalAlarms::Stop(bool isPipelineRemoving) {
    if (isPipelineRemoving) {
        SelfMonitorServer::GetInstance()->RemoveAlarmPipeline(mContext);
    }
    return true;
}

} // namespace ferrow
