/*
 * Forwards the timer's two questions to the runner, adding the event's own due time and config;
 * Execute returns true even when the runner skips the collection, since the runner itself
 * schedules the successor.
 */
#include "host_monitor/HostMonitorTimerEvent.h"

#include "host_monitor/HostMonitorInputRunner.h"

namespace ferrow {

HostMonitorTimerEvent::HostMonitorTimerEvent(std::chrono::steady_clock::time_point execTime,
                                             const CollectConfig& config,
                                             HostMonitorInputRunner* runner)
    : TimerEvent(execTime), mConfig(config), mRunner(runner) {
}

bool HostMonitorTimerEvent::IsValid() const {
    return mRunner->IsCollectorValid(GetExecTime(), mConfig.mCollectorName, mConfig.mGeneration);
}

bool HostMonitorTimerEvent::Execute() {
    mRunner->ScheduleOnce(GetExecTime(), mConfig);
    return true;
}

} // namespace ferrow
