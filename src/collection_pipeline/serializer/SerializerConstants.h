// The content keys under which the serializers write the fields of metric, span and
// raw events, and the separators of a metric's labels text. The group tags that become
// log-group fields use the reserved keys of collection_pipeline/TagConstants.h.
#pragma once

namespace ferrow {

inline constexpr char METRIC_RESERVED_KEY_NAME[] = "__name__";
inline constexpr char METRIC_RESERVED_KEY_LABELS[] = "__labels__";
inline constexpr char METRIC_RESERVED_KEY_VALUE[] = "__value__";
inline constexpr char METRIC_RESERVED_KEY_TIME_NANO[] = "__time_nano__";
// Between a tag's key and value, and between two tags, in "__labels__".
inline constexpr char METRIC_LABELS_KEY_VALUE_SEPARATOR[] = "#$#";
inline constexpr char METRIC_LABELS_SEPARATOR[] = "|";

inline constexpr char DEFAULT_TRACE_TAG_TRACE_ID[] = "traceId";
inline constexpr char DEFAULT_TRACE_TAG_SPAN_ID[] = "spanId";
inline constexpr char DEFAULT_TRACE_TAG_PARENT_ID[] = "parentSpanId";
inline constexpr char DEFAULT_TRACE_TAG_SPAN_NAME[] = "spanName";
inline constexpr char DEFAULT_TRACE_TAG_START_TIME_NANO[] = "startTime";
inline constexpr char DEFAULT_TRACE_TAG_END_TIME_NANO[] = "endTime";
inline constexpr char DEFAULT_TRACE_TAG_DURATION[] = "duration";
inline constexpr char DEFAULT_TRACE_TAG_ATTRIBUTES[] = "attributes";
inline constexpr char DEFAULT_TRACE_TAG_LINKS[] = "links";
inline constexpr char DEFAULT_TRACE_TAG_EVENTS[] = "events";
inline constexpr char DEFAULT_TRACE_TAG_STATUS_CODE[] = "statusCode";
inline constexpr char DEFAULT_TRACE_TAG_SPAN_KIND[] = "kind";
inline constexpr char DEFAULT_TRACE_TAG_TRACE_STATE[] = "traceState";

inline constexpr char RAW_EVENT_CONTENT_KEY[] = "content";

} // namespace ferrow
