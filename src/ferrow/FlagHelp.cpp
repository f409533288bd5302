/*
 * Sorts the registered command line flags into parts by the source path each comes from and writes
 * them as the agent's own help, with an operator's flags at the top. The tables hold what the flag
 * library cannot tell: the parts, the owners of the common flags, and texts that replace or extend
 * the registered ones. GroupOf places a flag; EffectiveDefault and Description word it. Requests
 * for help are read from the flags' current values, so the command line must be parsed before.
 * Secret values are overwritten in the flags themselves, which has to happen before the flag
 * library prints a listing.
 */
#include "ferrow/FlagHelp.h"

#include <gflags/gflags.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string_view>
#include <vector>

#include "common/SecretSettings.h"
#include "ferrow/StartUp.h"

namespace ferrow {

namespace {

// One row of the part table. Several rows may share an order and then form one part of the help:
// WriteAgentHelp collects flags by order alone, so rows of one order must carry the same title, or
// the title of the last flag collected would head them all.
struct Group {
    const char* prefix; // of the source path below src/
    // Place in the help, lowest first, except that 1 is moved to kCommonServicesOrder when the
    // help is written. Rows have to stay clear of 0, which belongs to the operator flags, and
    // below 100.
    int order;
    const char* title;
};

// The longest prefix names the part; the order is the agent's own, from the bottom up.
constexpr Group kGroups[] = {
    {"common/", 1, "Common services: HTTP client, DNS cache, buffer-file encryption, host identity"},
    {"application/", 2, "Start-up, main loop and agent configuration"},
    {"app_config/", 2, "Start-up, main loop and agent configuration"},
    {"ferrow/", 2, "Start-up, main loop and agent configuration"},
    {"logger/", 2, "Start-up, main loop and agent configuration"},
    {"monitor/", 3, "Self-monitoring: metrics, alarms, resource limits"},
    {"models/", 4, "Event model"},
    {"config/", 6, "Pipeline configurations"},
    {"collection_pipeline/", 7, "Pipelines and plug-ins"},
    {"go_pipeline/", 7, "Pipelines and plug-ins"},
    {"task_pipeline/", 7, "Pipelines and plug-ins"},
    {"collection_pipeline/queue/", 8, "Queues, processing and sending"},
    {"collection_pipeline/serializer/", 8, "Queues, processing and sending"},
    {"runner/", 8, "Queues, processing and sending"},
    {"file_server/", 9, "File discovery"},
    {"file_server/event_handler/", 10, "File reading and polling"},
    {"file_server/reader/", 10, "File reading and polling"},
    {"file_server/polling/", 10, "File reading and polling"},
    {"checkpoint/", 11, "Checkpoints"},
    {"plugin/input/", 12, "Input plug-ins"},
    {"plugin/processor/", 13, "Processor plug-ins"},
    {"plugin/flusher/", 14, "Log service, file and other flushers, disk buffer"},
    {"collection_pipeline/batch/", 14, "Log service, file and other flushers, disk buffer"},
    {"container_manager/", 15, "Containers and Kubernetes metadata"},
    {"metadata/", 15, "Containers and Kubernetes metadata"},
    {"prometheus/", 16, "Prometheus scraping"},
    {"ebpf/", 17, "eBPF inputs"},
    {"host_monitor/", 18, "Host inputs"},
    {"config/common_provider/", 20, "Config servers and running status"},
    {"config/provider/", 20, "Config servers and running status"},
    {"monitor/querrel/", 20, "Config servers and running status"},
    {"jex/", 21, "Device inputs and flushers"},
};

// The common flags serve the parts that read them.
struct Owner {
    // Compared by whole name, and only for flags registered in common/FerrowCommonFlags.cpp; the
    // same name from another file is placed by that file's path.
    const char* flag;
    // Takes the place of the source path in GroupOf's prefix search, so a value that no row of
    // kGroups matches would leave the flag without a part and out of the help.
    const char* prefix; // a part's prefix in kGroups
};
// A flag of the common file without a row here keeps its path below common/ and lands among the
// common services at the end of the help.
constexpr Owner kCommonFlagOwners[] = {
    {"conf_dir", "app_config/"},
    {"logs_dir", "app_config/"},
    {"data_dir", "app_config/"},
    {"run_dir", "app_config/"},
    {"third_party_dir", "app_config/"},
    {"quenlo_config", "app_config/"},
    {"quenlo_epoll_time_out", "app_config/"},
    {"quenlo_epoll_wait_events", "app_config/"},
    {"quenlo_max_epoll_events", "app_config/"},
    {"cpu_limit_num", "monitor/"},
    {"mem_limit_num", "monitor/"},
    {"cpu_usage_up_limit", "monitor/"},
    {"memory_usage_up_limit", "monitor/"},
    {"monitor_interval", "monitor/"},
    {"enable_full_drain_mode", "runner/"},
    {"enable_root_path_collection", "file_server/"},
    {"timeout_interval", "file_server/"},
    {"quenlo_discard_old_data", "file_server/reader/"},
    {"quenlo_discard_interval", "file_server/reader/"},
    {"zaq_client_send_compress", "plugin/flusher/"},
    {"default_region_name", "plugin/flusher/"},
    {"ferrow_profile_tessuid", "plugin/flusher/"},
    {"default_container_host_path", "container_manager/"},
};

// Listed first, in this order, under kOperatorTitle rather than their part: what an
// operator sets to run the agent. The part the common services hold (HTTP, buffer-file
// encryption internals) comes last.
constexpr const char* kOperatorFlags[] = {
    "ferrow_mode",   "conf_dir", "logs_dir",    "data_dir",         "run_dir",
    "quenlo_config", "default_access_key_id",   "default_access_key", "default_region_name",
    "file_encryption_key",      "cpu_usage_up_limit",   "memory_usage_up_limit", "process_thread_count",
};
// Replaces the part's title in WriteAgentHelp only; FlagGroupOf still answers with the title of
// the flag's own part.
constexpr char kOperatorTitle[] = "What an operator sets first: layout, directories, credentials, limits";
// Key in WriteAgentHelp's ordered map, below each order in kGroups, so this part is printed first.
constexpr int kOperatorOrder = 0;
// Has to stay above the largest order in kGroups, which is 21, for the common services to be
// printed last.
constexpr int kCommonServicesOrder = 100;

// Index of the name in kOperatorFlags, or -1 when it is not there. The index is also the sort key:
// ferrow_mode has 0 and conf_dir 1, so moving a name in the table moves it in the help. As 0 is a
// valid rank, callers must test for >= 0, not for a nonzero value.
int OperatorRank(const std::string& name) {
    for (size_t i = 0; i < std::size(kOperatorFlags); ++i) {
        if (name == kOperatorFlags[i]) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Registered texts that name the agent by an internal name or say nothing an operator
// can act on: shown in place of them.
const std::map<std::string_view, std::string_view>& Rewordings() {
    // Built at the first call and kept until the process ends. Keys and texts are views, valid
    // because they refer to string literals; a text put together at run time would need an owner
    // that lives as long as the map.
    static const std::map<std::string_view, std::string_view> sTexts = {
        {"conf_dir", "directory of the agent's configuration, pipeline files below it; relative to the executable's "
                     "directory"},
        {"logs_dir", "directory of the agent's own log; relative to the executable's directory"},
        {"data_dir", "directory of the checkpoints and the disk buffer; relative to the executable's directory"},
        {"run_dir", "directory of the agent's run-time files; relative to the executable's directory"},
        {"third_party_dir", "directory of external components (the plug-in host's files); relative to the "
                            "executable's directory"},
        {"operator_service", "address of the operator service that gives the Prometheus targets and the "
                             "Kubernetes metadata"},
        {"operator_service_port", "port of the operator service for the Prometheus targets"},
        {"k8s_meta_service_port", "port of the operator service for the Kubernetes metadata"},
        {"ferrow_mode", "compatibility layout: configuration, log and state beside the executable, the agent "
                        "configuration from quenlo_config.json"},
        {"file_encryption_magic_number", "first bytes of a disk-buffer file"},
        {"quenlo_config", "the agent configuration file (access keys, config servers, limits, disk buffer), read "
                          "in the compatibility layout only (--ferrow_mode=true), relative to the executable's "
                          "directory; the default layout takes the same keys from the JSON files of "
                          "conf/instance_config/local/"},
        {"default_region_name", "region of the log-service flushers that name none"},
        {"cpu_usage_up_limit", "cores the agent may use (agent configuration key \"cpu_usage_limit\"); above "
                               "it for cpu_limit_num monitor cycles the agent ends with status 1, for its supervisor "
                               "to restart it"},
        {"memory_usage_up_limit", "MB the agent may hold resident (agent configuration key \"mem_usage_limit\"); "
                                  "above it for mem_limit_num monitor cycles, or above five times it once, the agent "
                                  "ends with status 1, for its supervisor to restart it"},
        {"metrics_report_method", "how the agent's metrics are reported; empty: not at all"},
        {"ferrow_dump_monitor_info", "append the agent's CPU and memory figures to a file in its log directory, "
                                     "once a monitor cycle"},
        {"ferrow_low_level_alarm_speed", "alarms per second the parsing processors raise at most"},
        {"buffer_check_period", "seconds between two looks for disk-buffer files to resend"},
        {"profile_project_name", "project of the running-status records"},
    };
    return sTexts;
}

// The part of a flag, or null when no prefix fits its path. The path is cut to what follows the
// last /src/, swapped for the owner's prefix if the flag is a listed common one, and then matched
// against the table. The result points into kGroups, so it stays valid for the whole run.
const Group* GroupOf(const std::string& name, const std::string& file) {
    // Source paths are recorded below src/, or whole when the build kept them so.
    const size_t src = file.rfind("/src/");
    // 5 is the length of "/src/": /build/src/runner/A.cpp becomes runner/A.cpp. Since the last
    // /src/ counts, a source tree that itself lies below some src directory gives the same path.
    // The view refers to the caller's string, not to a copy.
    std::string_view path = src == std::string::npos ? std::string_view(file) : std::string_view(file).substr(src + 5);
    if (path == "common/FerrowCommonFlags.cpp") {
        // The loop needs no break: the names in the table are distinct, so at most one row
        // matches, and changing path does not affect the comparison by name.
        for (const Owner& owner : kCommonFlagOwners) {
            if (name == owner.flag) {
                path = owner.prefix;
            }
        }
    }
    const Group* best = nullptr;
    for (const Group& group : kGroups) {
        const std::string_view prefix(group.prefix);
        if (path.substr(0, prefix.size()) == prefix
            && (best == nullptr || prefix.size() > std::string_view(best->prefix).size())) {
            best = &group;
        }
    }
    return best;
}

// What the registered help texts leave unsaid: none at all, only a unit, or a word the
// operator cannot act on. The registered text, when there is one, comes first.
const std::map<std::string_view, std::string_view>& Descriptions() {
    // Consulted only for flags that Rewordings does not name. A text here is printed after the
    // registered one and a dash, or alone when the registered one is empty, so it has to read well
    // both ways.
    static const std::map<std::string_view, std::string_view> sTexts = {
        {"adhoc_check_point_file_dir", "compatibility layout: directory of the per-job checkpoints"},
        {"adhoc_checkpoint_dump_thread_wait_interval", "in fact the least seconds between two saves of the per-job "
                                                       "checkpoints"},
        {"agent_host_id", "host id reported when the cloud metadata service gives none"},
        {"app_info_file", "compatibility layout: name of the application information file"},
        {"bounded_process_queue_capacity", "event groups a pipeline's process queue holds; below two thirds of it "
                                           "the queue takes more again"},
        {"check_base_dir_interval", "time between two checks that the directories of the file inputs are watched"},
        {"check_block_event_interval", "time between two looks at file events held back by a full queue"},
        {"check_handler_timeout_interval", "time between two clean-ups of directory handlers without events"},
        {"check_point_check_interval", "registered; nothing reads it"},
        {"check_point_dump_interval", "in fact seconds between two saves of the file checkpoints"},
        {"check_point_filename", "compatibility layout: the file checkpoint file"},
        {"check_profile_region", "set by the agent configuration key of the same name; nothing reads it"},
        {"check_symbolic_link_interval", "time between two checks of the watched symbolic links"},
        {"check_timeout_interval", "time between two time-out checks of readers and directories"},
        {"checkpoint_find_max_cache_size", "most files remembered while rotated files are searched for their "
                                           "checkpoints"},
        {"checkpoint_find_max_file_count", "most directory entries examined when a rotated file is looked for by its "
                                           "device and inode"},
        {"clear_config_match_interval", "time between two clearings of the cache that maps files to configurations"},
        {"config_match_max_cache_size", "entries of the cache that maps files to configurations before it is "
                                        "emptied"},
        {"config_scan_interval", "time between two scans of the pipeline configuration directories"},
        {"config_update_interval", "seconds between two heartbeats of the version-1 config-server provider"},
        {"data_server_port", "port of the log service"},
        {"debug_zaq_serializer", "parse every serialized log group back to check it (costly)"},
        {"default_accept_multi_config", "a log file may be collected by more than one pipeline (agent configuration "
                                        "key \"accept_multi_config\")"},
        {"default_access_key", "access key secret of the log service; set it in the agent configuration file, "
                               "readable by the agent's user only"},
        {"default_access_key_id", "access key id of the log service"},
        {"default_buffer_file_path", "disk-buffer directory when neither the agent configuration key "
                                     "\"buffer_file_path\" nor the flag buffer_file_path gives one"},
        {"default_container_host_path", "where the host's root directory is mounted when the agent runs in a "
                                        "container"},
        {"default_http_request_max_try_cnt", "attempts of an HTTP request before it fails"},
        {"default_http_request_timeout_sec", "seconds an HTTP request may take to connect, or stay silent"},
        {"default_include_config_path", "directory of the agent configuration fragments (*.json) merged into it, "
                                        "below the system configuration directory"},
        {"default_input_flow_control", "slow file reading down by the agent's CPU use (agent configuration key "
                                       "\"input_flow_control\")"},
        {"default_machine_cpu_usage_threshold", "share of the host's CPU in use from which the auto-scaled CPU limit "
                                                "of the agent is lowered"},
        {"default_plugin_log_queue_size", "queue size handed to the plug-in host's pipelines"},
        {"default_reader_flush_timeout", "seconds after which a last line without its line end is sent as it is"},
        {"default_resource_auto_scale", "raise the agent's CPU limit while the host has CPU to spare (agent "
                                        "configuration key \"resource_auto_scale\")"},
        {"dns_cache_ttl_sec", "seconds a resolved address of a destination is kept"},
        {"dump_inotify_watcher_interval", "time between two dumps of the watched directories"},
        {"enable_full_drain_mode", "at exit, keep sending queued data instead of writing it to the disk buffer"},
        {"enable_polling_discovery", "also find and check log files by polling, beside inotify"},
        {"enable_processor_tovask", "registered; nothing reads it"},
        {"enable_root_path_collection", "let wildcard paths match files directly below \"/\" (set by a file input's "
                                        "\"AllowingCollectingFilesInRootDir\")"},
        {"event_pool_gc_interval_sec", "seconds between two releases of pooled events that were not used since"},
        {"exit_flushout_duration", "registered; nothing reads it"},
        {"ferrow_async_logger_enable", "write the agent's log on a thread of its own"},
        {"ferrow_async_logger_queue_size", "lines the log thread's queue holds; when it is full the oldest is "
                                           "dropped and counted"},
        {"ferrow_async_logger_thread_num", "threads that write the agent's log"},
        {"ferrow_checkpoint_check_gc_interval_sec", "pause of the exactly-once checkpoint clean-up before each pass"},
        {"ferrow_checkpoint_expired_threshold_sec", "seconds after which an exactly-once checkpoint without a live "
                                                    "range is deleted"},
        {"ferrow_checkpoint_gc_threshold_sec", "seconds an exactly-once checkpoint stays marked before it is deleted"},
        {"ferrow_checkpoint_max_gc_count_ratio_per_round", "share of the marked exactly-once checkpoints one pass "
                                                           "deletes"},
        {"ferrow_checkpoint_max_used_time_per_round_in_msec", "milliseconds one clean-up pass of the exactly-once "
                                                              "checkpoints may take"},
        {"ferrow_profile_snapshot", "registered; nothing reads it"},
        {"ferrow_queue_gc_threshold_sec", "seconds an unused exactly-once queue stays marked before it is deleted"},
        {"ferrow_queue_max_used_time_per_round_in_msec", "milliseconds one clean-up of exactly-once queues may take"},
        {"ferrow_sys_conf_dir", "in fact, in the compatibility layout, the system configuration directory: its "
                                "config/local/ holds the pipeline files"},
        {"file_check_point_time_out", "age beyond which a loaded directory checkpoint is dropped"},
        {"file_tags_update_interval", "seconds between two reloads of the file tags"},
        {"flusher_runner_exit_timeout_sec", "seconds the exit waits for the flusher runner"},
        {"fs_events_inotify_enable", "take file events from inotify; false: only polling finds changes"},
        {"heartbeat_interval", "seconds between two heartbeats to the version-2 config server"},
        {"http_sink_exit_timeout_sec", "seconds the exit waits for the HTTP sink"},
        {"ignore_file_modify_timeout", "a polled file not written for this many seconds is no longer checked for changes"},
        {"inotify_watcher_dirs_dump_filename", "compatibility layout: name of the dump of watched directories"},
        {"log_expire_time", "seconds after which a disk-buffer record is no longer resent"},
        {"log_input_thread_wait_interval", "longest idle wait of the file event loop"},
        {"logreader_max_rotate_queue_size", "most readers (rotated files not read to their end) one file name may "
                                            "hold"},
        {"max_buffer_num", "default of the agent configuration key \"buffer_map_num\""},
        {"max_exactly_once_concurrency", "largest accepted \"EnableExactlyOnce\" of a file input"},
        {"max_file_not_exist_times", "a polled file is taken as deleted after this many failed looks"},
        {"max_fix_pos_bytes", "bytes looked through from a checkpoint for the start of the next line"},
        {"max_send_log_group_size", "most bytes of one serialized log group"},
        {"max_watch_dir_count", "most directories watched for log files"},
        {"mem_check_point_time_out", "registered; nothing reads it"},
        {"modify_cache_make_space_interval", "seconds between two trims of the modification-polling cache"},
        {"multi_config_alarm_interval", "seconds a file's match that raised a multiple-configuration alarm is reused"},
        {"polling_check_timeout_interval", "seconds between two clean-ups of the polling caches"},
        {"polling_dir_first_watch_timeout", "a directory first found by polling whose last change is older than this "
                                            "many seconds raises no event"},
        {"polling_file_first_watch_timeout", "a file first found by polling whose last change is older than this many "
                                             "seconds raises no event"},
        {"process_thread_count", "number of processing threads"},
        {"processor_runner_exit_timeout_sec", "seconds the exit waits for each processing thread"},
        {"queue_check_gc_interval_sec", "seconds between two clean-ups of unused queues"},
        {"quenlo_config_env_name", "in fact the name of the environment variable that, when set, names the agent "
                                   "configuration file (compatibility layout)"},
        {"quenlo_epoll_time_out", "registered; nothing reads it"},
        {"read_file_time_slice", "time a reader may read before the next file's turn"},
        {"read_fs_events_interval", "shortest spacing of two inotify reads"},
        {"read_local_event_interval", "time between two reads of the local event file"},
        {"reader_close_unused_file_time", "seconds a reader keeps its file open without new data"},
        {"rotate_overflow_error_interval", "seconds between two reports of a file name holding too many readers"},
        {"secondary_buffer_count_limit", "items waiting for the disk-buffer writer beyond which a hand-over waits"},
        {"send_check_real_ip_interval", "registered; nothing reads it"},
        {"send_running_status", "send the running-status record; nothing in the agent produces one"},
        {"sender_queue_capacity", "items a flusher's sender queue holds"},
        {"sender_queue_gc_threshold_sec", "seconds an unused sender queue stays marked before it is deleted"},
        {"skip_first_modify_time", "a reader restored from a checkpoint older than this many seconds skips its first change event"},
        {"unauthorized_wait_interval", "first wait of a disk-buffer resend after a refused key (\"Unauthorized\", "
                                       "\"InvalidAccessKeyId\", \"SignatureNotMatch\"), in seconds, doubling"},
        {"wildcard_max_sub_dir_count", "most sub-directories examined per directory when a wildcard path is "
                                       "expanded"},
        {"zaq_serialize_size_expansion_ratio", "growth of a batch when serialized: the batch limit is "
                                               "max_send_log_group_size divided by it"},
    };
    return sTexts;
}

// Picks the help text in three steps: a rewording replaces the registered text; failing that, a
// description is added to it; failing that, the registered text stands alone, even if empty. A
// name entered in both tables would show its rewording only.
std::string Description(const gflags::CommandLineFlagInfo& flag) {
    if (const auto reworded = Rewordings().find(flag.name); reworded != Rewordings().end()) {
        return std::string(reworded->second);
    }
    // Cuts trailing spaces, so that a text of nothing but spaces counts as empty below. In that
    // case find_last_not_of gives npos, npos + 1 wraps to 0, and substr returns an empty string.
    // For "sec  " it gives 2, so 3 characters are kept.
    const std::string registered = flag.description.substr(0, flag.description.find_last_not_of(' ') + 1);
    const auto it = Descriptions().find(flag.name);
    if (it == Descriptions().end()) {
        return registered;
    }
    // The dash is written only when something stands before it: a registered "seconds" gives
    // "seconds - " and the description, an empty one just the description.
    return registered.empty() ? std::string(it->second) : registered + " - " + std::string(it->second);
}

// A string quoted, its bytes that do not print as \xNN; a double in its shortest form.
std::string Shown(const gflags::CommandLineFlagInfo& flag, const std::string& value) {
    if (flag.type == "double") {
        char text[32];
        // Parsing and writing the number again drops digits that carry nothing:
        // 0.10000000000000001 is the same double as 0.1 and comes out as 0.1. The shortest form of
        // a double takes at most 24 characters, so the buffer of 32 is large enough.
        const auto [end, error] = std::to_chars(text, text + sizeof(text), std::strtod(value.c_str(), nullptr));
        // to_chars writes no terminating zero, hence the string is built from the range up to end.
        // If it fails, the text from the flag library is shown unchanged.
        return error == std::errc() ? std::string(text, end) : value;
    }
    // Numbers without a fraction and booleans are readable as the library gives them; only strings
    // need quotes and escapes.
    if (flag.type != "string") {
        return value;
    }
    std::string shown = "\"";
    // The unsigned type matters: where char is signed, a byte from 0x80 up would be negative, and
    // c >> 4 would then index kHex outside its bounds.
    for (const unsigned char c : value) {
        if (c < 0x20 || c >= 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            // The high half comes first: byte 0x1f takes kHex[1] and kHex[15] and is shown as
            // \x1f. Two digits are written even for small values, so 0x0a is \x0a.
            shown.append("\\x").push_back(kHex[c >> 4]);
            shown.push_back(kHex[c & 0xf]);
        } else {
            shown.push_back(static_cast<char>(c));
        }
    }
    return shown + "\"";
}

// Searches by exact name; the first match wins, and null means that the list does not hold the
// flag. The pointer leads into the array behind the span and is good only as long as that array
// exists.
const ForcedFlag* Find(std::span<const ForcedFlag> flags, const std::string& name) {
    for (const ForcedFlag& flag : flags) {
        if (name == flag.name) {
            return &flag;
        }
    }
    return nullptr;
}

// The registered default, unless the start-up sets the flag whatever it holds.
std::string EffectiveDefault(const gflags::CommandLineFlagInfo& flag) {
    // Asked first, and it ends the function: a flag found here shows the forced value alone,
    // neither its registered default nor a compatibility-layout value, even if it is in both
    // lists.
    if (const ForcedFlag* forced = Find(AlwaysForcedFlags(), flag.name)) {
        return "default " + Shown(flag, forced->value) + ", set at every start";
    }
    // Takes default_value and not current_value, so the help shows the same default whatever this
    // command line gave, and a value given there is not printed back.
    std::string text = "default " + Shown(flag, flag.default_value);
    // Both values are shown, as which one applies depends on the layout: a registered 5 with a
    // layout value of 9 reads "default 5; 9 with --ferrow_mode".
    if (const ForcedFlag* forced = Find(CompatibilityLayoutFlags(), flag.name)) {
        text += "; " + Shown(flag, forced->value) + " with --ferrow_mode";
    }
    return text;
}

// For boolean flags, whose value the library gives as the word true or false. GetCommandLineOption
// returns false for a name it does not know, so a flag that is not registered counts as not set.
bool IsSet(const char* name) {
    std::string value;
    return gflags::GetCommandLineOption(name, &value) && value == "true";
}

} // namespace

// Reports which help the command line asked for. helpfull is tested first and wins when several
// are given; help and helpshort both mean the agent's own help. The library's other listing flags,
// such as helpxml, give kNone here, although HideSecretFlagValuesFromListings does react to them.
HelpRequest RequestedHelp() {
    if (IsSet("helpfull")) {
        return HelpRequest::kFull;
    }
    return IsSet("help") || IsSet("helpshort") ? HelpRequest::kAgent : HelpRequest::kNone;
}

// Returns whether any listing was asked for, and if so replaces the secret values first. The
// replacement is made in the live flags: after a return of true they no longer hold the secrets
// that were given, so the process must not go on to work with them. Without a listing the flags
// stay untouched.
bool HideSecretFlagValuesFromListings() {
    bool listing = false;
    // These are booleans, while the two flags in the next loop take a text, and any text that is
    // not empty asks for a listing. Either kind is enough.
    for (const char* name : {"help", "helpfull", "helpshort", "helppackage", "helpxml"}) {
        listing = listing || IsSet(name);
    }
    for (const char* name : {"helpon", "helpmatch"}) {
        std::string value;
        listing = listing || (gflags::GetCommandLineOption(name, &value) && !value.empty());
    }
    if (!listing) {
        return false;
    }
    // The flag library's listings show each flag's current value: a secret given on
    // the command line would be printed back. The process ends after the listing.
    std::vector<gflags::CommandLineFlagInfo> flags;
    // A snapshot: each entry holds its own copies of the strings, so setting flags inside the loop
    // changes neither the list nor the values compared.
    gflags::GetAllFlags(&flags);
    for (const gflags::CommandLineFlagInfo& flag : flags) {
        // A secret flag that still holds its default is left alone: the listing shows the default
        // in any case, and nothing the user gave is in it.
        if (IsSecretSettingName(flag.name) && flag.current_value != flag.default_value) {
            gflags::SetCommandLineOption(flag.name.c_str(),
                                         RedactSettingValue(flag.name, flag.current_value).c_str());
        }
    }
    return true;
}

// Title of the flag's part, or an empty string when it has none. Operator flags get their part's
// title as well: conf_dir from the common flags file gives the start-up part, though the help
// prints it under kOperatorTitle.
std::string FlagGroupOf(const std::string& name, const std::string& file) {
    const Group* group = GroupOf(name, file);
    return group != nullptr ? group->title : "";
}

// Works in two passes: first the flags are gathered by order in a map, whose key order becomes the
// order of the printed parts, then each part is sorted and written. A part that no flag falls into
// has no entry in the map and therefore no heading.
void WriteAgentHelp(std::ostream& out) {
    std::vector<gflags::CommandLineFlagInfo> flags;
    gflags::GetAllFlags(&flags);
    // The lists hold pointers into the vector above, which must not be changed or resized until
    // the help is written.
    std::map<int, std::pair<std::string, std::vector<const gflags::CommandLineFlagInfo*>>> groups;
    for (const gflags::CommandLineFlagInfo& flag : flags) {
        const Group* group = GroupOf(flag.name, flag.filename);
        // Leaves out flags from files outside the agent's parts, such as the flag library's own.
        // The test comes before the one for operator flags, so a name in kOperatorFlags is printed
        // only if its file or its owner row gives it a part.
        if (group == nullptr) {
            continue;
        }
        // Only the common/ row has order 1, so this moves that part alone from the first place to
        // the last; its title stays the same.
        int order = group->order == 1 ? kCommonServicesOrder : group->order;
        std::string title = group->title;
        // Placed after the move of the common services, so that an operator flag among those goes
        // to the top as well instead of to the end.
        if (OperatorRank(flag.name) >= 0) {
            order = kOperatorOrder;
            title = kOperatorTitle;
        }
        // The first flag of an order creates the entry. Later ones write the title again, which
        // changes nothing as long as the rows of one order agree on it.
        auto& [groupTitle, members] = groups[order];
        groupTitle = title;
        members.push_back(&flag);
    }
    out << "\nFlags are given as --name=value; the agent configuration file sets any of them by its name.\n"
        << "Pipelines are configured in files, not flags: docs/configuration.md lists their keys.\n"
        << "The flag library's own options (--flagfile, --fromenv...): --helpfull.\n";
    for (auto& [order, group] : groups) {
        out << "\n" << group.first << ":\n";
        if (order == kOperatorOrder) {
            // Each name has its own rank, so the result follows kOperatorFlags exactly, whatever
            // order the library listed the flags in.
            std::sort(group.second.begin(), group.second.end(), [](const auto* a, const auto* b) {
                return OperatorRank(a->name) < OperatorRank(b->name);
            });
        } else {
            // The library's list is not relied on for order; within a part the flags go by name,
            // which is unique among registered flags, so the output is the same from run to run.
            std::sort(group.second.begin(), group.second.end(), [](const auto* a, const auto* b) {
                return a->name < b->name;
            });
        }
        for (const gflags::CommandLineFlagInfo* flag : group.second) {
            // Two lines for each flag: name, type and default on the first, the text on the
            // second. The second is written even when Description returns nothing, and is then
            // only the indent.
            out << "  --" << flag->name << " (" << flag->type << ", " << EffectiveDefault(*flag) << ")\n"
                << "      " << Description(*flag) << "\n";
        }
    }
    // The text has left the stream's buffer when the function returns, even if the process then
    // ends without flushing the stream itself.
    out.flush();
}

} // namespace ferrow
