// What the processors share when they report a line they could not handle: how much
// of the raw line a report may quote (QuotedRecord: a LogExcerpt, none in a pipeline
// that masks its records), the alarm
// labelled with the pipeline's region, project, configuration and logstore, and the
// report of the matches that gave up on their work budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "common/LogExcerpt.h"
#include "models/StringView.h"
#include "monitor/AlarmManager.h"
#include "monitor/metric_models/MetricTypes.h"

namespace ferrow {

// What a report of `line` quotes: its LogExcerpt, or in a pipeline that masks its
// records nothing of it (the log and the alarms would hold what the masking is for).
inline StringView QuotedRecord(const CollectionPipelineContext& context, StringView line) {
    if (context.MasksRecords()) {
        return StringView("(not quoted: the pipeline masks its records)");
    }
    return LogExcerpt(line);
}

inline void SendPipelineAlarm(const CollectionPipelineContext& context, AlarmType type, const std::string& message) {
    context.GetAlarm().SendAlarm(
        type, message, context.GetRegion(), context.GetProjectName(), context.GetConfigName(), context.GetLogstoreName());
}

// The `count` matches of the plug-in's patterns that gave up in one group, once per
// group: added to its "regex_give_up_total" counter, raised as one REGEX_MATCH_ALARM and
// logged as a WARNING within the low-level budget, saying what became of them
// (`outcome`). Nothing when `count` is 0.
void ReportRegexGiveUps(const CollectionPipelineContext& context,
                        const std::string& plugin,
                        const CounterPtr& counter,
                        uint64_t count,
                        const char* outcome = "counted as no match");

} // namespace ferrow
