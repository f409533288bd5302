// Takes every alarm raised so far out of the alarm manager, so a test can assert the
// alarms a component raised (type name, message, target and count). Header-only: only
// tests that already link `monitor` include it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"
#include "monitor/AlarmManager.h"

namespace ferrow::test {

struct RaisedAlarm {
    std::string type;
    std::string message;
    std::string region;
    std::string project;
    std::string config;
    std::string logstore;
    int count = 1;

    bool operator==(const RaisedAlarm&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const RaisedAlarm& alarm) {
    return out << alarm.type << " x" << alarm.count << " [" << alarm.region << "/" << alarm.project << "/"
               << alarm.logstore << "/" << alarm.config << "] " << alarm.message;
}

// Flushes the alarm manager at once; each merged item comes back once, with its count.
inline std::vector<RaisedAlarm> TakeAlarms() {
    AlarmManager* manager = AlarmManager::GetInstance();
    manager->ForceToSend();
    std::vector<PipelineEventGroup> groups;
    manager->FlushAlarms(groups);
    std::vector<RaisedAlarm> alarms;
    for (const PipelineEventGroup& group : groups) {
        std::string region(group.GetMetadata(EventGroupMetaKey::INTERNAL_DATA_TARGET_REGION));
        for (const auto& event : group.GetEvents()) {
            const LogEvent& log = event.Cast<LogEvent>();
            alarms.push_back({std::string(log.GetContent("alarm_type")),
                              std::string(log.GetContent("alarm_message")),
                              region,
                              std::string(log.GetContent("project_name")),
                              std::string(log.GetContent("config")),
                              std::string(log.GetContent("category")),
                              std::stoi(std::string(log.GetContent("alarm_count")))});
        }
    }
    return alarms;
}

// The one alarm a processor of the test pipeline (ProcessorHarness) raises for a group in
// which `count` matches of its patterns gave up on their work budget, with `outcome`.
inline RaisedAlarm RegexGiveUpAlarm(uint64_t count,
                                    const std::string& module,
                                    const std::string& outcome = "counted as no match") {
    return {"REGEX_MATCH_ALARM",
            "regex match gave up: " + std::to_string(count) + " matches ran out of their work budget and " + outcome
                + ", module: " + module + ", config: test_config",
            "test_region",
            "test_project",
            "test_config",
            "test_logstore"};
}

} // namespace ferrow::test
