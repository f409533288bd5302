// Names shared by the components that report metrics: record categories, metric and
// label names, and the markers of self-monitor event groups. Character arrays, so that
// they can be used from any static initialiser.
#pragma once

namespace ferrow {

// Record categories; the self-monitor chooses its send rule by them.
inline constexpr char METRIC_CATEGORY_UNKNOWN[] = "unknown";
inline constexpr char METRIC_CATEGORY_AGENT[] = "agent";
inline constexpr char METRIC_CATEGORY_RUNNER[] = "runner";
inline constexpr char METRIC_CATEGORY_PIPELINE[] = "pipeline";
inline constexpr char METRIC_CATEGORY_COMPONENT[] = "component";
inline constexpr char METRIC_CATEGORY_PLUGIN[] = "plugin";
inline constexpr char METRIC_CATEGORY_PLUGIN_SOURCE[] = "plugin_source";

// Metric names used by many components.
inline constexpr char METRIC_IN_EVENTS_TOTAL[] = "in_events_total";
inline constexpr char METRIC_IN_EVENT_GROUPS_TOTAL[] = "in_event_groups_total";
inline constexpr char METRIC_IN_ITEMS_TOTAL[] = "in_items_total";
inline constexpr char METRIC_IN_SIZE_BYTES[] = "in_size_bytes";
inline constexpr char METRIC_OUT_EVENTS_TOTAL[] = "out_events_total";
inline constexpr char METRIC_OUT_EVENT_GROUPS_TOTAL[] = "out_event_groups_total";
inline constexpr char METRIC_OUT_ITEMS_TOTAL[] = "out_items_total";
inline constexpr char METRIC_OUT_SIZE_BYTES[] = "out_size_bytes";
inline constexpr char METRIC_DISCARDED_EVENTS_TOTAL[] = "discarded_events_total";
inline constexpr char METRIC_DISCARDED_ITEMS_TOTAL[] = "discarded_items_total";
inline constexpr char METRIC_DISCARDED_SIZE_BYTES[] = "discarded_size_bytes";
inline constexpr char METRIC_TOTAL_DELAY_MS[] = "total_delay_ms";
inline constexpr char METRIC_TOTAL_PROCESS_TIME_MS[] = "total_process_time_ms";

// Label keys and values used by many components.
inline constexpr char METRIC_LABEL_KEY_PROJECT[] = "project";
inline constexpr char METRIC_LABEL_KEY_PIPELINE_NAME[] = "pipeline_name";
inline constexpr char METRIC_LABEL_KEY_COMPONENT_NAME[] = "component_name";
inline constexpr char METRIC_LABEL_KEY_FLUSHER_PLUGIN_ID[] = "flusher_plugin_id";
inline constexpr char METRIC_LABEL_KEY_RUNNER_NAME[] = "runner_name";
inline constexpr char METRIC_LABEL_VALUE_COMPONENT_NAME_COMPRESSOR[] = "compressor";

// The agent's own record: its labels and gauges.
inline constexpr char METRIC_LABEL_KEY_INSTANCE_ID[] = "instance_id";
inline constexpr char METRIC_LABEL_KEY_START_TIME[] = "start_time";
inline constexpr char METRIC_LABEL_KEY_HOSTNAME[] = "hostname";
inline constexpr char METRIC_LABEL_KEY_OS[] = "os";
inline constexpr char METRIC_LABEL_KEY_OS_DETAIL[] = "os_detail";
inline constexpr char METRIC_LABEL_KEY_UUID[] = "uuid";
inline constexpr char METRIC_LABEL_KEY_VERSION[] = "version";
inline constexpr char METRIC_AGENT_CPU[] = "cpu";
inline constexpr char METRIC_AGENT_MEMORY[] = "memory_used_mb";
inline constexpr char METRIC_AGENT_MEMORY_GO[] = "go_memory_used_mb";
inline constexpr char METRIC_AGENT_GO_ROUTINES_TOTAL[] = "go_routines_total";
inline constexpr char METRIC_AGENT_OPEN_FD_TOTAL[] = "open_fd_total";
inline constexpr char METRIC_AGENT_PIPELINE_CONFIG_TOTAL[] = "pipeline_config_total";

// Markers stored under the group metadata key of the self-monitor data type.
inline constexpr char INNER_METRIC_DATA_TYPE[] = "__metric__";
inline constexpr char INNER_ALARM_DATA_TYPE[] = "__alarm__";
// Tag carrying the agent's host address on self-monitor groups.
inline constexpr char INNER_SOURCE_TAG_KEY[] = "__source__";

// Metric kinds asked of the plug-in host.
inline constexpr char PLUGIN_HOST_METRIC_KIND_DIRECT[] = "direct";
inline constexpr char PLUGIN_HOST_METRIC_KIND_CPP_PROVIDED[] = "cpp_provided";

} // namespace ferrow
