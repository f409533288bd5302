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
inline constexpr char METRIC_LABEL_VALUE_COMPONENT_NAME_SERIALIZER[] = "serializer";
inline constexpr char METRIC_LABEL_VALUE_COMPONENT_NAME_ROUTER[] = "router";

// A pipeline's own record; "logstore" and "pipeline_name" also label every plug-in record.
inline constexpr char METRIC_LABEL_KEY_LOGSTORE[] = "logstore";
inline constexpr char METRIC_PIPELINE_PROCESSORS_IN_EVENTS_TOTAL[] = "processor_in_events_total";
inline constexpr char METRIC_PIPELINE_PROCESSORS_IN_EVENT_GROUPS_TOTAL[] = "processor_in_event_groups_total";
inline constexpr char METRIC_PIPELINE_PROCESSORS_IN_SIZE_BYTES[] = "processor_in_size_bytes";
inline constexpr char METRIC_PIPELINE_PROCESSORS_TOTAL_PROCESS_TIME_MS[] = "processor_total_process_time_ms";
inline constexpr char METRIC_PIPELINE_FLUSHERS_IN_EVENTS_TOTAL[] = "flusher_in_events_total";
inline constexpr char METRIC_PIPELINE_FLUSHERS_IN_EVENT_GROUPS_TOTAL[] = "flusher_in_event_groups_total";
inline constexpr char METRIC_PIPELINE_FLUSHERS_IN_SIZE_BYTES[] = "flusher_in_size_bytes";
inline constexpr char METRIC_PIPELINE_FLUSHERS_TOTAL_PACKAGE_TIME_MS[] = "flusher_total_package_time_ms";
// A pipeline metric, unlike the agent's label of the same text.
inline constexpr char METRIC_PIPELINE_START_TIME[] = "start_time";

// Plug-in records: their labels.
inline constexpr char METRIC_LABEL_KEY_PLUGIN_ID[] = "plugin_id";
inline constexpr char METRIC_LABEL_KEY_PLUGIN_TYPE[] = "plugin_type";

// File reading (the log file reader and the file inputs).
inline constexpr char METRIC_LABEL_KEY_FILE_DEV[] = "file_dev";
inline constexpr char METRIC_LABEL_KEY_FILE_INODE[] = "file_inode";
inline constexpr char METRIC_LABEL_KEY_FILE_NAME[] = "file_name";
inline constexpr char METRIC_PLUGIN_MONITOR_FILE_TOTAL[] = "monitor_file_total";
inline constexpr char METRIC_PLUGIN_SOURCE_READ_OFFSET_BYTES[] = "read_offset_bytes";
inline constexpr char METRIC_PLUGIN_SOURCE_SIZE_BYTES[] = "size_bytes";

// Prometheus scraping ("status" also of the relabel processor).
inline constexpr char METRIC_LABEL_KEY_JOB[] = "job";
inline constexpr char METRIC_LABEL_KEY_POD_NAME[] = "pod_name";
inline constexpr char METRIC_LABEL_KEY_SERVICE_HOST[] = "service_host";
inline constexpr char METRIC_LABEL_KEY_SERVICE_PORT[] = "service_port";
inline constexpr char METRIC_LABEL_KEY_STATUS[] = "status";
inline constexpr char METRIC_LABEL_KEY_INSTANCE[] = "instance";
inline constexpr char METRIC_PLUGIN_PROM_SUBSCRIBE_TARGETS[] = "prom_subscribe_targets";
inline constexpr char METRIC_PLUGIN_PROM_SUBSCRIBE_TOTAL[] = "prom_subscribe_total";
inline constexpr char METRIC_PLUGIN_PROM_SUBSCRIBE_TIME_MS[] = "prom_subscribe_time_ms";
inline constexpr char METRIC_PLUGIN_PROM_SCRAPE_TIME_MS[] = "prom_scrape_time_ms";
inline constexpr char METRIC_PLUGIN_PROM_SCRAPE_DELAY_TOTAL[] = "prom_scrape_delay_total";
// Scrapes and target-list requests not sent: their next turn came while they waited.
inline constexpr char METRIC_PLUGIN_PROM_SCRAPE_SKIPPED_TOTAL[] = "prom_scrape_skipped_total";
inline constexpr char METRIC_PLUGIN_PROM_SUBSCRIBE_SKIPPED_TOTAL[] = "prom_subscribe_skipped_total";

// eBPF self-monitoring: label keys, label values and metrics.
inline constexpr char METRIC_LABEL_KEY_RECV_EVENT_STAGE[] = "recv_event_stage";
inline constexpr char METRIC_LABEL_KEY_EVENT_TYPE[] = "event_type";
inline constexpr char METRIC_LABEL_KEY_PARSER_PROTOCOL[] = "parser_protocol";
inline constexpr char METRIC_LABEL_KEY_PARSE_STATUS[] = "parser_status";
inline constexpr char METRIC_LABEL_VALUE_RECV_EVENT_STAGE_POLL_KERNEL[] = "poll_kernel";
inline constexpr char METRIC_LABEL_VALUE_RECV_EVENT_STAGE_AFTER_PERF_WORKER[] = "after_perf_worker";
inline constexpr char METRIC_LABEL_VALUE_RECV_EVENT_STAGE_REPORT_TO_HVN[] = "report_to_hvn";
inline constexpr char METRIC_LABEL_VALUE_EVENT_TYPE_CONN_STATS[] = "conn_stats";
inline constexpr char METRIC_LABEL_VALUE_EVENT_TYPE_DATA_EVENT[] = "data_event";
inline constexpr char METRIC_LABEL_VALUE_EVENT_TYPE_CTRL_EVENT[] = "ctrl_event";
inline constexpr char METRIC_LABEL_VALUE_EVENT_TYPE_LOG[] = "log";
inline constexpr char METRIC_LABEL_VALUE_EVENT_TYPE_METRIC[] = "metric";
inline constexpr char METRIC_LABEL_VALUE_EVENT_TYPE_TRACE[] = "trace";
inline constexpr char METRIC_LABEL_VALUE_PARSER_PROTOCOL_HTTP[] = "http";
inline constexpr char METRIC_LABEL_VALUE_PARSE_SUCCESS[] = "success";
inline constexpr char METRIC_LABEL_VALUE_PARSE_FAILED[] = "failed";
inline constexpr char METRIC_PLUGIN_EBPF_LOSS_KERNEL_EVENTS_TOTAL[] = "ebpf_loss_kernel_events_total";
inline constexpr char METRIC_PLUGIN_EBPF_NETWORK_OBSERVER_CONNTRACKER_NUM[] = "conntracker_num";
inline constexpr char METRIC_PLUGIN_EBPF_NETWORK_OBSERVER_WORKER_HANDLE_EVENTS_TOTAL[] = "handle_events_total";
inline constexpr char METRIC_PLUGIN_EBPF_NETWORK_OBSERVER_PROTOCOL_PARSE_RECORDS_TOTAL[] = "parse_records_total";
inline constexpr char METRIC_PLUGIN_EBPF_NETWORK_OBSERVER_AGGREGATE_KEY_NUM[] = "aggregate_key_num";
inline constexpr char METRIC_PLUGIN_EBPF_PROCESS_CACHE_ENTRIES_NUM[] = "process_cache_entries_num";
inline constexpr char METRIC_PLUGIN_EBPF_PROCESS_CACHE_MISS_TOTAL[] = "process_cache_miss_total";

// Parsing processors.
inline constexpr char METRIC_PLUGIN_OUT_FAILED_EVENTS_TOTAL[] = "out_failed_events_total";
inline constexpr char METRIC_PLUGIN_OUT_KEY_NOT_FOUND_EVENTS_TOTAL[] = "out_key_not_found_events_total";
inline constexpr char METRIC_PLUGIN_OUT_SUCCESSFUL_EVENTS_TOTAL[] = "out_successful_events_total";
inline constexpr char METRIC_PLUGIN_HISTORY_FAILURE_TOTAL[] = "history_failure_total";

// Plug-ins and file readers that run users' regular expressions over log text: the
// matches that gave up on their work budget.
inline constexpr char METRIC_PLUGIN_REGEX_GIVE_UP_TOTAL[] = "regex_give_up_total";

// Multiline split and merge processors.
inline constexpr char METRIC_PLUGIN_MATCHED_EVENTS_TOTAL[] = "matched_events_total";
inline constexpr char METRIC_PLUGIN_MATCHED_LINES_TOTAL[] = "matched_lines_total";
inline constexpr char METRIC_PLUGIN_UNMATCHED_LINES_TOTAL[] = "unmatched_lines_total";
inline constexpr char METRIC_PLUGIN_MERGED_EVENTS_TOTAL[] = "merged_events_total";
inline constexpr char METRIC_PLUGIN_UNMATCHED_EVENTS_TOTAL[] = "unmatched_events_total";

// Container-log processor.
inline constexpr char METRIC_PLUGIN_PARSE_STDERR_TOTAL[] = "parse_stderr_total";
inline constexpr char METRIC_PLUGIN_PARSE_STDOUT_TOTAL[] = "parse_stdout_total";

// Flusher instances and flushers. "exprired" is the reported name as it stands.
inline constexpr char METRIC_PLUGIN_FLUSHER_TOTAL_PACKAGE_TIME_MS[] = "total_package_time_ms";
inline constexpr char METRIC_PLUGIN_FLUSHER_SEND_TOTAL[] = "send_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_SEND_DONE_TOTAL[] = "send_done_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_SUCCESS_TOTAL[] = "success_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_DISCARD_TOTAL[] = "discard_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_SERVER_ERROR_TOTAL[] = "server_error_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_NETWORK_ERROR_TOTAL[] = "network_error_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_UNAUTH_ERROR_TOTAL[] = "unauth_error_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_PARAMS_ERROR_TOTAL[] = "params_error_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_OTHER_ERROR_TOTAL[] = "other_error_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_SHARD_WRITE_QUOTA_ERROR_TOTAL[] = "shard_write_quota_error_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_PROJECT_QUOTA_ERROR_TOTAL[] = "project_quota_error_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_SEQUENCE_ID_ERROR_TOTAL[] = "sequence_id_error_total";
inline constexpr char METRIC_PLUGIN_FLUSHER_REQUEST_EXPRIRED_ERROR_TOTAL[] = "request_exprired_error_total";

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
