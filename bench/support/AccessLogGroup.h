// A group as a parser leaves it for a web access log: `events` log events with three
// contents each (method, path, status) and timestamps one second apart. Shared by the
// benchmarks that hand groups through the pipeline framework.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "models/LogEvent.h"
#include "models/PipelineEventGroup.h"

namespace ferrow::bench {

inline PipelineEventGroup MakeAccessLogGroup(size_t events) {
    PipelineEventGroup group(std::make_shared<SourceBuffer>());
    for (size_t i = 0; i < events; ++i) {
        LogEvent* event = group.AddLogEvent();
        event->SetTimestamp(1700000000 + static_cast<int64_t>(i));
        event->SetContent("method", "GET");
        event->SetContent("path", "/api/v1/items?id=1234567");
        event->SetContent("status", "200");
    }
    return group;
}

} // namespace ferrow::bench
