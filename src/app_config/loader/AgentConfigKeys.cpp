/*
 * Checks the keys and values of an agent configuration document and reports those that the agent
 * would not take. A constant table lists the known keys with their kinds, default texts and
 * descriptions; the registered command-line flags are the second source of known names. The check
 * walks the document recursively and tries each member as a flag, then as a top-level table key,
 * then as an object to descend into, and otherwise calls it unknown. The findings are returned as
 * a list, and a second entry point turns each of them into a log warning and an alarm. The
 * document itself is not changed.
 */
#include "app_config/loader/AgentConfigKeys.h"

#include <gflags/gflags.h>
#include <json/value.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "common/EditDistance.h"
#include "logger/Logger.h"
#include "monitor/AlarmManager.h"

namespace ferrow {

namespace {

using K = ParamKind;

// Read by the loaders (strictly of the kind named: a value of another kind leaves the
// setting at its default), by the remote configuration providers and by the start-up.
constexpr ParamSpec kAgentConfigKeys[] = {
    Optional("ferrow_sys_conf_dir", K::kString, "(the executable's directory)", "compatibility layout: the configuration directory, whose config/local holds the pipelines; relative to the executable's directory"),
    Optional("include_config_path", K::kString, "config.d", "directory of the fragments merged into this document, in the order of their names"),
    Optional("cpu_usage_limit", K::kDouble, "(flag cpu_usage_up_limit)", "cores the agent may use; above it for cpu_limit_num monitor cycles it ends with status 1"),
    Optional("scaled_cpu_usage_limit", K::kDouble, "(flag cpu_usage_up_limit)", "with resource_auto_scale, the limit the agent scales up to"),
    Optional("mem_usage_limit", K::kInt, "(flag memory_usage_up_limit)", "MiB of resident memory the agent may use; above it for mem_limit_num cycles, or at once over five times it, it ends with status 1"),
    Optional("resource_auto_scale", K::kBool, "(flag default_resource_auto_scale)", "raise the CPU limit while the host's CPU is idle"),
    Optional("machine_cpu_usage_threshold", K::kDouble, "(flag default_machine_cpu_usage_threshold)", "host CPU usage under which resource_auto_scale raises the limit"),
    Optional("input_flow_control", K::kBool, "(flag default_input_flow_control)", "slow the inputs down while the agent is over its CPU limit"),
    Optional("max_bytes_per_sec", K::kInt, "26214400", "bytes a second all flushers may send together"),
    Optional("bytes_per_sec", K::kInt, "(flag default_send_byte_per_sec)", "bytes a second the disk buffer is sent with"),
    Optional("buffer_file_num", K::kInt, "(flag default_buffer_file_num)", "disk-buffer files kept at most"),
    Optional("buffer_file_size", K::kInt, "(flag default_local_file_size)", "bytes of one disk-buffer file"),
    Optional("buffer_file_path", K::kString, "(flag buffer_file_path)", "directory of the disk buffer"),
    Optional("buffer_map_size", K::kInt, "(flag max_holded_data_size)", "bytes of unsent data held in memory"),
    Optional("buffer_map_num", K::kInt, "(flag max_buffer_num)", "groups of unsent data held in memory"),
    Optional("send_request_concurrency", K::kInt, "(flag send_request_concurrency)", "requests in flight, 15 to 80"),
    Optional("process_thread_count", K::kInt, "(flag process_thread_count)", "processing threads, at least 1"),
    Optional("batch_send_interval", K::kInt, "(flag batch_send_interval)", "seconds a batch waits at most"),
    Optional("batch_send_metric_size", K::kInt, "(flag batch_send_metric_size)", "bytes of a batch"),
    Optional("logreader_max_rotate_queue_size", K::kInt, "(flag logreader_max_rotate_queue_size)", "rotated files of one log still read at most"),
    Optional("logreader_filedeleted_remove_interval", K::kInt, "(flag logreader_filedeleted_remove_interval)", "seconds a deleted file's reader is kept"),
    Optional("check_handler_timeout_interval", K::kInt, "(flag check_handler_timeout_interval)", "seconds between looks for directories that went quiet"),
    Optional("reader_close_unused_file_time", K::kInt, "(flag reader_close_unused_file_time)", "seconds after which an unchanged file is closed"),
    Optional("check_point_filename", K::kString, "(checkpoint/ferrow_check_point)", "the file inputs' checkpoint file; relative to the executable's directory"),
    Optional("check_point_file_path", K::kString, "", "the checkpoint file, when check_point_filename is not set"),
    Optional("check_point_dump_interval", K::kInt, "(flag check_point_dump_interval)", "seconds between checkpoint writes"),
    Optional("truncate_pos_skip_bytes", K::kInt, "(flag truncate_pos_skip_bytes)", "bytes skipped after a truncation"),
    Optional("ignore_dir_inode_changed", K::kBool, "false", "keep reading a directory whose inode changed"),
    Optional("discard_old_data", K::kBool, "(flag quenlo_discard_old_data)", "drop lines older than the discard interval"),
    Optional("working_ip", K::kString, "", "the IP address the agent reports"),
    Optional("working_hostname", K::kString, "", "the host name the agent reports"),
    Optional("product_version", K::kString, "", "product version tag"),
    Optional("product_name", K::kString, "", "product name tag"),
    Optional("system_boot_time", K::kInt, "", "the host's boot time in seconds, for checkpoints"),
    Optional("docker_file_cache_path", K::kString, "", "the container path file"),
    Optional("max_docker_config_update_times", K::kInt, "(flag max_docker_config_update_times)", "container path updates at most per interval"),
    Optional("docker_config_update_interval", K::kInt, "(flag docker_config_update_interval)", "seconds of that interval"),
    Optional("no_inotify", K::kBool, "false", "find file changes by polling only"),
    Optional("inotify_black_list", K::kStringList, "", "directories never watched with inotify"),
    Optional("data_server_port", K::kInt, "443", "port of the log service"),
    Optional("tolvare_unix_socket", K::kBool, "false", "accept local writers on the agent's socket"),
    Optional("default_tail_limit_kb", K::kInt, "(flag default_tail_limit_kb)", "KiB read from the end of a file found at the start"),
    Optional("read_local_event_interval", K::kInt, "(flag read_local_event_interval)", "seconds between reads of the local event file"),
    Optional("check_profile_region", K::kBool, "false", "check the region of the profile destinations"),
    Optional("enable_host_ip_replace", K::kBool, "false", "replace the host IP address in records"),
    Optional("enable_response_verification", K::kBool, "true", "verify the log service's answers"),
    Optional("bind_interface", K::kString, "", "network interface the agent sends from"),
    Optional("quorl_connect_timeout", K::kInt, "(flag default_quorl_connect_timeout)", "seconds, at least the flag's"),
    Optional("quorl_request_timeout", K::kInt, "(flag default_quorl_request_timeout)", "seconds, at least the flag's"),
    Optional("force_quit_read_timeout", K::kInt, "7200", "seconds a file input's event thread may hang before the agent ends; at least 600"),
    Optional("max_read_buffer_size", K::kInt, "", "bytes of one read"),
    Optional("dynamic_plugins", K::kStringList, "", "processor libraries to load from the plugins directory"),
    Optional("enable_checkpoint_sync_write", K::kBool, "false", "write checkpoints synchronously"),
    Optional("enable_log_time_auto_adjust", K::kBool, "false", "correct record times by the log service's clock"),
    Optional("search_checkpoint_default_dir_depth", K::kInt, "(flag search_checkpoint_default_dir_depth)", "directory depth searched for a moved file's checkpoint"),
    Optional("checkpoint_find_max_file_count", K::kInt, "(flag checkpoint_find_max_file_count)", "files looked at in that search"),
    Optional("enable_polling_discovery", K::kBool, "(flag enable_polling_discovery)", "find files by polling too"),
    Optional("polling_dirfile_check_interval_ms", K::kInt, "(flag dirfile_check_interval_ms)", "milliseconds between discovery polls"),
    Optional("polling_dir_first_watch_timeout", K::kInt, "(flag polling_dir_first_watch_timeout)", "seconds a new directory is polled for"),
    Optional("polling_file_first_watch_timeout", K::kInt, "(flag polling_file_first_watch_timeout)", "seconds a new file is polled for"),
    Optional("polling_modify_check_interval", K::kInt, "(flag modify_check_interval)", "milliseconds between modification polls"),
    Optional("polling_ignore_file_modify_timeout", K::kInt, "(flag ignore_file_modify_timeout)", "seconds after which an unchanged file is no longer polled"),
    Optional("accept_multi_config", K::kBool, "false", "let several pipelines read one file"),
    Optional("max_multi_config", K::kInt, "(flag max_multi_config_size)", "pipelines that may read one file"),
    Optional("log_parse_error", K::kBool, "false", "raise an alarm for each line that does not parse"),
    Optional("config_server_list", K::kObjectList, "", "config servers of protocol version 2: the first element's endpoint_list"),
    Optional("quenlo_configserver_address", K::kStringList, "", "config servers of protocol version 1, each \"host:port\""),
    Optional("quenlo_tags", K::kStringMap, "", "tags sent with every heartbeat"),
    Optional("data_server_list", K::kAny, "", "kept for older files; not read"),
    Optional("data_servers", K::kAny, "", "kept for older files; not read"),
    Optional("config_server_address_list", K::kAny, "", "older config server list, set as its flag's JSON text"),
    Optional("config_servers", K::kAny, "", "older config server list, set as its flag's JSON text"),
};

// The lookup of a key, the search for the nearest name and AgentConfigParams share this one table,
// so an entry added to kAgentConfigKeys is known to all three.
constexpr ParamTable kAgentConfigTable{kAgentConfigKeys, {}};

// Names what was found for the "but ..." part of a warning. Signed and unsigned integers share one
// word, because JsonCpp's choice between them depends on the value and not on anything the
// operator wrote as a type.
const char* JsonKindName(const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue:
            return "null";
        case Json::intValue:
        case Json::uintValue:
            return "integer";
        case Json::realValue:
            return "number";
        case Json::stringValue:
            return "string";
        case Json::booleanValue:
            return "bool";
        case Json::arrayValue:
            return "list";
        case Json::objectValue:
            return "object";
    }
    // Reached for a type outside the listed ones. The switch has no default branch, which lets a
    // compiler warn when JsonCpp's enumeration has a value not handled here.
    return "value";
}

// Tests the JSON value itself, without the conversion from text that FlagTakes allows: the string
// "5" is no kInt here, though an int32 flag would take it.
bool IsOfKind(const Json::Value& value, ParamKind kind) {
    switch (kind) {
        case K::kBool:
            return value.isBool();
        case K::kInt:
            // The second test bounds the range: 9223372036854775807 passes, one more does not,
            // though it still fits kUInt.
            return value.isIntegral() && value.isInt64();
        case K::kUInt:
            // A negative number fails isUInt64, so -1 is refused.
            return value.isIntegral() && value.isUInt64();
        case K::kDouble:
            // A whole number such as 2 is accepted for a double. The explicit bool test keeps true
            // out however isNumeric treats it.
            return value.isNumeric() && !value.isBool();
        case K::kString:
            return value.isString();
        case K::kStringList:
        case K::kUIntList:
        case K::kObjectList:
            // Only the container is tested, not its elements: [1, "a"] passes as a kStringList.
            return value.isArray();
        case K::kStringMap:
        case K::kObject:
            return value.isObject();
        case K::kAny:
            return true;
    }
    return true;
}

// False for lists, maps, objects and kAny, whose values FindProblems therefore accepts unchecked
// once the key is known.
bool IsScalarKind(ParamKind kind) {
    return kind == K::kBool || kind == K::kInt || kind == K::kUInt || kind == K::kDouble || kind == K::kString;
}

// Whether the flag library takes the text the loader makes of `value` for a flag of
// `type` (what ParseJsonToFlags hands it).
bool FlagTakes(const std::string& type, const Json::Value& value) {
    // Lists and objects have no text form and asString would throw on them, so they are refused
    // first. Null does convert in JsonCpp, to an empty text, and needs its own test.
    if (!value.isConvertibleTo(Json::stringValue) || value.isNull()) {
        return false;
    }
    const std::string text = value.asString();
    // Any text will do for a string flag, so the numbers and bools that got this far pass as well.
    if (type == "string") {
        return true;
    }
    if (type == "bool") {
        // The words gflags accepts for a bool, compared without regard to case: JSON true, 1 and
        // "Yes" pass, "on" and 2 do not.
        static constexpr std::string_view kWords[] = {"true", "false", "1", "0", "yes", "no", "t", "f", "y", "n"};
        std::string lower;
        for (char c : text) {
            // The cast is needed because tolower is undefined for a negative char, which a
            // non-ASCII byte can be.
            lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
        for (std::string_view word : kWords) {
            if (lower == word) {
                return true;
            }
        }
        return false;
    }
    // Without this test an empty text would pass as a number: the strto functions would consume
    // nothing, leave end at the terminator and errno at 0.
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    // The strto functions set errno on a range error but do not clear it on success, so a stale
    // value would make a good number look bad.
    errno = 0;
    if (type == "double") {
        (void)strtod(text.c_str(), &end);
        // The whole text has to be consumed: "1.5" and "1e3" pass, "1.5s" stops at the s. A number
        // too large for a double, such as 1e999, sets errno.
        return errno == 0 && *end == '\0';
    }
    if (type == "uint32" || type == "uint64") {
        // strtoull accepts a minus sign and wraps the result, so "-1" would otherwise come out as
        // the largest 64-bit value and pass for uint64.
        if (text[0] == '-') {
            return false;
        }
        // Base 0 also lets hexadecimal text such as "0x10" through. The number is parsed in 64
        // bits and then narrowed by the flag's type: 4294967295 passes for uint32, 4294967296 only
        // for uint64.
        const unsigned long long number = strtoull(text.c_str(), &end, 0);
        return errno == 0 && *end == '\0'
            && (type == "uint64" || number <= std::numeric_limits<uint32_t>::max());
    }
    // The remaining types are parsed as signed 64-bit integers, with the narrower range applied to
    // int32: 2147483648 is refused for int32 and taken for int64. A fraction such as 5.5 stops at
    // the point and is refused.
    const long long number = strtoll(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0'
        && (type != "int32"
            || (number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()));
}

// Names the expected kind for a warning, without the width: int32 and int64 both give "int",
// uint32 and uint64 both give "uint". A range error therefore reads as a type problem, for example
// 3000000000 for an int32 flag is reported as "int" expected and "integer" found.
std::string FlagKindName(const std::string& type) {
    if (type == "bool") {
        return "bool";
    }
    if (type == "double") {
        return "number";
    }
    if (type == "string") {
        return "string";
    }
    return type.compare(0, 4, "uint") == 0 ? "uint" : "int";
}

// The known key nearest to `name`, among the table's and the flags'.
std::string NearestKnownKey(const std::string& name, const std::vector<gflags::CommandLineFlagInfo>& flags) {
    // The table is asked first. If it has nothing near, best is empty and the distance starts at
    // the maximum, so the first flag within the allowed slip is taken. The result stays empty when
    // neither source has a near name.
    std::string best = NearestParam(kAgentConfigTable, name);
    size_t bestDistance = best.empty() ? std::numeric_limits<size_t>::max() : EditDistance(name, best);
    for (const gflags::CommandLineFlagInfo& flag : flags) {
        // The difference in length is the least an edit distance can be, since one insertion or
        // deletion changes the length by one. Flags that cannot qualify or beat the best are
        // skipped before the costlier EditDistance. The larger size comes first in each
        // subtraction because size_t would wrap.
        const size_t gap = flag.name.size() > name.size() ? flag.name.size() - name.size() : name.size() - flag.name.size();
        if (gap > AllowedSlip(name.size()) || gap >= bestDistance) {
            continue;
        }
        const size_t distance = EditDistance(name, flag.name);
        // The comparison with the best is strict, so on a tie the table's key stays ahead of a
        // flag, and an earlier flag ahead of a later one.
        if (distance <= AllowedSlip(name.size()) && distance < bestDistance) {
            best = flag.name;
            bestDistance = distance;
        }
    }
    return best;
}

// Appends to problems and recurses into nested objects; document must be an object, which both
// callers test. Two prefixes run side by side: prefix joins names with "_" for the lookup,
// pathPrefix joins them with "." for the message. For {"a":{"b":1}} the inner member is looked up
// as a_b and reported as a.b.
void FindProblems(const Json::Value& document,
                  const std::string& prefix,
                  const std::string& pathPrefix,
                  const std::vector<gflags::CommandLineFlagInfo>& flags,
                  std::vector<AgentConfigKeyProblem>& problems) {
    for (auto it = document.begin(); it != document.end(); ++it) {
        const std::string name = it.name();
        // The loaders read a nested member as the flag of the joined name ("a": {"b"} is a_b).
        const std::string fullName = prefix.empty() ? name : prefix + "_" + name;
        const std::string path = pathPrefix.empty() ? name : pathPrefix + "." + name;
        // A flag takes the value's text, also where a loader reads the key strictly too.
        gflags::CommandLineFlagInfo flag;
        // A flag of that name settles the member whether or not its value fits, so the table is
        // not asked and an object under a flag's name is not descended into: it is reported as an
        // "object" of the wrong type.
        if (gflags::GetCommandLineFlagInfo(fullName.c_str(), &flag)) {
            if (!FlagTakes(flag.type, *it)) {
                problems.push_back({path, false, {}, FlagKindName(flag.type), JsonKindName(*it)});
            }
            continue;
        }
        // Table keys count at the top level only; a nested member whose joined name equals a table
        // key is not matched here.
        if (const ParamSpec* spec = prefix.empty() ? FindParam(kAgentConfigTable, name) : nullptr) {
            // A list or an object of the wrong kind is an error its reader names
            // (GetAgentConfigMember): only the scalars are the checker's.
            if (IsScalarKind(spec->kind) && !IsOfKind(*it, spec->kind)) {
                problems.push_back({path, false, {}, std::string(ParamKindName(spec->kind)), JsonKindName(*it)});
            }
            // Leaving here also keeps the members of a known object, such as the free names under
            // quenlo_tags, from being reported as unknown keys.
            continue;
        }
        // The object's own name is not reported; its members are judged one by one under the
        // joined name. An empty object has no member to judge, so it falls through and is reported
        // itself.
        if (it->isObject() && !it->empty()) {
            FindProblems(*it, fullName, path, flags, problems);
            continue;
        }
        // The nearest name is searched with the joined name, the form in which flags are
        // registered, so for a.b the suggestion can read a_c. The expected and found kinds stay
        // empty for an unknown key.
        problems.push_back({path, true, NearestKnownKey(fullName, flags), {}, {}});
    }
}

} // namespace

// The reference is to a constant with static storage, so a caller may keep it.
const ParamTable& AgentConfigParams() {
    return kAgentConfigTable;
}

// A document that is not an object, null included, gives an empty list, so an empty result does
// not show that the document has the right form.
std::vector<AgentConfigKeyProblem> FindAgentConfigKeyProblems(const Json::Value& document) {
    std::vector<AgentConfigKeyProblem> problems;
    if (!document.isObject()) {
        return problems;
    }
    // The flags are fetched once here and handed down by reference, because GetAllFlags builds a
    // full list of copies. That list serves the search for the nearest name; the exact lookup in
    // FindProblems asks gflags directly.
    std::vector<gflags::CommandLineFlagInfo> flags;
    gflags::GetAllFlags(&flags);
    FindProblems(document, "", "", flags, problems);
    return problems;
}

// Reports each problem twice, as a structured log line and as one alarm text. A document with no
// problems produces neither.
void WarnAgentConfigKeyProblems(const Json::Value& document, const std::string& file) {
    for (const AgentConfigKeyProblem& problem : FindAgentConfigKeyProblems(document)) {
        std::string text;
        // The unknown flag tells which fields are filled: nearest for an unknown key, expected and
        // found for a wrong type.
        if (problem.unknown) {
            text = "unknown agent config key " + problem.path;
            // The alarm text leaves the hint out when no known key is near; the log line below
            // keeps its field, then empty.
            if (!problem.nearest.empty()) {
                text += " (nearest known key: " + problem.nearest + ")";
            }
            LOG_WARNING(sLogger,
                        ("unknown agent config key", problem.path)("nearest known key", problem.nearest)("file", file)(
                            "action", "ignore the key"));
        } else {
            // For a string under an int32 flag this gives, for example, "agent config key a.b is
            // not of type int but string".
            text = "agent config key " + problem.path + " is not of type " + problem.expected + " but "
                + problem.found;
            LOG_WARNING(sLogger,
                        ("agent config key has the wrong type", problem.path)("expected", problem.expected)(
                            "found", problem.found)("file", file)("action", "keep the default of the setting"));
        }
        // The file is added to the text because an alarm, having no separate fields here, would
        // otherwise not tell which document holds the key.
        AlarmManager::GetInstance()->SendAlarm(FERROW_CONFIG_ALARM, text + ": " + file + ": ignore the key");
    }
}

} // namespace ferrow
