// What the processors share when they report a line they could not handle: how much
// of the raw line a report may quote (the agent's own log and its alarms carry at most
// the first kMaxLogExcerpt bytes, so one huge bad line cannot flood either), and the
// alarm labelled with the pipeline's region, project, configuration and logstore.
#pragma once

#include <cstddef>
#include <string>

#include "collection_pipeline/CollectionPipelineContext.h"
#include "models/StringView.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

inline constexpr size_t kMaxLogExcerpt = 1024;

// The first kMaxLogExcerpt bytes of `line` (all of it when shorter); a view, no copy.
inline StringView LogExcerpt(StringView line) {
    return line.substr(0, kMaxLogExcerpt);
}

inline void SendPipelineAlarm(const CollectionPipelineContext& context, AlarmType type, const std::string& message) {
    context.GetAlarm().SendAlarm(
        type, message, context.GetRegion(), context.GetProjectName(), context.GetConfigName(), context.GetLogstoreName());
}

} // namespace ferrow
