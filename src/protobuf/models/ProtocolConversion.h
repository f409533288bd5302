// Conversion between in-memory event groups and their protocol-buffer form
// (package ferrow.models). Events and group tags cross; group metadata does not, and
// raw events have no message form. Every string is copied, so neither side refers to
// the other afterwards. Failures come back as false with a fixed text in `errMsg`;
// nothing is logged.
#pragma once

#include <string>

namespace ferrow {

class LogEvent;
class MetricEvent;
class PipelineEventGroup;
class SpanEvent;

namespace models {
class LogEvent;
class MetricEvent;
class PipelineEventGroup;
class SpanEvent;
} // namespace models

// Appends the group's events to the message's list of their kind (replacing a list
// of another kind) and inserts the group tags. On failure the message keeps what was
// converted before the failing event.
bool TransferPipelineEventGroupToPB(const PipelineEventGroup& src, models::PipelineEventGroup& dst, std::string& errMsg);
// Appends the message's events to the group and sets its tags, copying every string
// into the group's buffer. On failure the group's events and tags are as they were.
bool TransferPBToPipelineEventGroup(const models::PipelineEventGroup& src, PipelineEventGroup& dst, std::string& errMsg);

bool TransferLogEventToPB(const LogEvent& src, models::LogEvent& dst);
bool TransferPBToLogEvent(const models::LogEvent& src, LogEvent& dst);
// Only single values convert; named values and a missing value are refused.
bool TransferMetricEventToPB(const MetricEvent& src, models::MetricEvent& dst, std::string& errMsg);
bool TransferPBToMetricEvent(const models::MetricEvent& src, MetricEvent& dst, std::string& errMsg);
bool TransferSpanEventToPB(const SpanEvent& src, models::SpanEvent& dst);
bool TransferPBToSpanEvent(const models::SpanEvent& src, SpanEvent& dst);

} // namespace ferrow
